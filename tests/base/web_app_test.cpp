#include <gtest/gtest.h>

#include "base/web_app.h"

namespace velmo {
namespace {

TEST(ShouldOpenAtStartup, OnlyTheExactFlagAnywhereSuppressesTheOpen) {
    const struct {
        std::vector<std::string> arguments;
        bool opens;
    } cases[] = {
        {{"/usr/bin/velmo"}, true},
        {{"/usr/bin/velmo", "--auto-run"}, false},
        {{"/usr/bin/velmo", "x", "--auto-run", "y"}, false},
        {{"--auto-run"}, false},
        {{"/usr/bin/velmo", "--auto-run=1"}, true},
        {{"/usr/bin/velmo", "--AUTO-RUN"}, true},
        {{"/usr/bin/velmo", "-auto-run"}, true},
        {{"/usr/bin/velmo", "--auto-run "}, true},
        {{}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_open_at_startup(c.arguments), c.opens)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(ProcessArguments, ReadsThisProcesssArgumentList) {
    const auto arguments = process_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments.front().find("web_app_test"), std::string::npos);
}

}  // namespace
}  // namespace velmo
