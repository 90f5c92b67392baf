// Start-up as the user sees it: the browser opens once the server is bound, unless the program was
// started at login, and the opener is started detached and never left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

const std::string URL = "http://127.0.0.1:9/?desktop=true";

// Children of `parent` that have ended and not been reaped.
std::vector<int> zombies_of(pid_t parent) {
    std::vector<int> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        // pid (comm) state ppid ...; comm may hold blanks, so read from the last ')'.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == 'Z') {
            zombies.push_back(std::stoi(entry.path().filename()));
        }
    }
    return zombies;
}

TEST(StartupBrowserOpen, OpensOnceAfterTheServerIsBoundUnlessStartedAtLogin) {
    const struct {
        std::vector<std::string> arguments;
        bool opens;
    } cases[] = {
        {{}, true},
        {{"--auto-run"}, false},
        {{"first", "--auto-run", "last"}, false},
        {{"--auto-run=1"}, true},
        {{"--AUTO-RUN"}, true},
        {{"-auto-run"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        VelmoProcess velmo{{.arguments = c.arguments}};
        ASSERT_TRUE(velmo.wait_for_port());
        if (c.opens) {
            ASSERT_TRUE(eventually([&] { return !velmo.opener_calls().empty(); }));
        }
        std::this_thread::sleep_for(300ms);
        const auto expected =
            c.opens ? std::vector<std::string>{URL + " bound"} : std::vector<std::string>{};
        EXPECT_EQ(velmo.opener_calls(), expected);
        EXPECT_TRUE(zombies_of(velmo.pid()).empty());
        EXPECT_TRUE(velmo.running());
        EXPECT_EQ(velmo.diagnostics(), "");
    }
}

TEST(StartupBrowserOpen, MissingOpenerEndsOnlyTheServer) {
    VelmoProcess velmo{{.environment = {{"PATH", "/nonexistent"}}}};
    EXPECT_TRUE(velmo.wait_for_error("No such file or directory")) << velmo.standard_error();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(velmo.running());
    EXPECT_FALSE(port_open(15037));
}

TEST(StartupBrowserOpen, OpenerThatOutlivesTheCallIsNotWaitedFor) {
    // An opener that stays as long as a browser would: the server serves meanwhile, and nothing is
    // left for the program to reap.
    VelmoProcess velmo{{.opener_script = "#!/bin/sh\nsleep 30\n"}};
    ASSERT_TRUE(velmo.wait_for_port());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(velmo.running());
    EXPECT_TRUE(zombies_of(velmo.pid()).empty());
    EXPECT_EQ(velmo.diagnostics(), "");
}

}  // namespace
}  // namespace velmo::testing
