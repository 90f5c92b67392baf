// Start-up as the user sees it: the browser opens once the server is bound, unless the program was
// started at login, the opener is started detached and never left behind, and a browser that
// cannot be opened leaves the bridge serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

const std::string URL = "http://127.0.0.1:9/?desktop=true";
const std::string OPENER_MISSING =
    "opening the web app failed: xdg-open (looked for on PATH: /nonexistent): No such file or "
    "directory; the bridge keeps running";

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

// A browser that cannot be opened is a convenience lost: the bridge serves all the same, and the
// failure is one line. (Its notice is shown by tests/app/tray_test.cpp, on a desktop.)
TEST(StartupBrowserOpen, MissingOpenerLeavesTheBridgeServing) {
    VelmoProcess velmo{{.environment = {{"PATH", "/nonexistent"}}}};
    ASSERT_TRUE(velmo.wait_for_port());
    EXPECT_TRUE(velmo.wait_for_error(OPENER_MISSING)) << velmo.standard_error();
    const auto ping = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200u);
    std::this_thread::sleep_for(300ms);
    const auto lines = split(velmo.diagnostics(), '\n');
    EXPECT_EQ(std::ranges::count(lines, OPENER_MISSING), 1) << velmo.diagnostics();
    EXPECT_TRUE(velmo.running());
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
