// Notices on macOS: osascript is given the texts as arguments of a fixed script, so that no text,
// however it is written, becomes part of the script.
#include <gtest/gtest.h>

#include "app/macos/notifier.h"

namespace velmo {
namespace {

TEST(NoticeCommand, PassesTheTextsAsArgumentsOfAFixedScript) {
    const std::vector<std::string> script = {
        "/usr/bin/osascript",
        "-e",
        "on run argv",
        "-e",
        "display notification (item 3 of argv) with title (item 1 of argv) subtitle (item 2 of "
        "argv)",
        "-e",
        "end run",
        "Velmo",
    };
    const struct {
        const char* summary;
        const char* body;
    } cases[] = {
        {"Velmo could not open the web app", "Starting /usr/bin/open failed: No such file."},
        {"quote \" and backslash \\", "\" & (do shell script \"touch /tmp/x\") & \""},
        {"-e", "--"},
        {"new\nline", "end run\non run argv"},
        {"Ünïcødé", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        auto expected = script;
        expected.push_back(c.summary);
        expected.push_back(c.body);
        EXPECT_EQ(notice_command(c.summary, c.body), expected);
    }
}

}  // namespace
}  // namespace velmo
