// Start-up failures as a user sees them: the program on a private session bus with a real
// notification daemon (dunst, drawing on Xvfb), whose history is read back with its own control
// command.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop.h"
#include "support/http_client.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* HEADLESS_NOTICE =
    "session bus: DBUS_SESSION_BUS_ADDRESS is not set; running without a tray icon";
// How long a program is given, after what a case waits for, to show a notification it should not.
constexpr auto SETTLE = 500ms;

std::string item_name(const VelmoProcess& velmo) {
    return "org.kde.StatusNotifierItem-" + std::to_string(velmo.pid()) + "-1";
}

bool is_registered(const Desktop& desktop, const VelmoProcess& velmo) {
    const auto items = desktop.registered_items();
    return std::find(items.begin(), items.end(), item_name(velmo)) != items.end();
}

// Where the program looks for an "adb" of its own: beside itself, which in the build tree is the
// build's directory "adb".
fs::path adb_beside_program() {
    return fs::canonical(VELMO_BINARY).parent_path() / "adb";
}

// Stands for the program's private home directory in expected texts, which is known only once the
// program runs.
constexpr std::string_view HOME_MARK = "{home}";

// What the start-up probe says with PATH leading nowhere, the build's directory "adb" beside the
// program, no SDK variable set and no SDK in the program's home.
const std::string NO_ADB_EXPLAINED =
    "no ADB server is running and none could be started: \"adb\" not found on PATH; no \"adb\" "
    "beside the program (" +
    adb_beside_program().string() +
    " is a directory); no \"adb\" in $ANDROID_HOME (it is not set); no \"adb\" in "
    "$ANDROID_SDK_ROOT (it is not set); no \"adb\" in ~/Android/Sdk (in " +
    std::string(HOME_MARK) + "/Android/Sdk/platform-tools)";

std::string with_home(std::string text, const fs::path& home) {
    if (const auto mark = text.find(HOME_MARK); mark != std::string::npos) {
        text.replace(mark, HOME_MARK.size(), home.string());
    }
    return text;
}

TEST(FailureNotification, EachStartUpFailureIsShownOnceWithItsCauseAndANormalStartShowsNone) {
    ASSERT_TRUE(fs::is_directory(adb_beside_program()));
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        bool bridge_port_taken;
        bool adb_server_listening;
        std::string diagnostic;
        std::optional<Notification> shown;
    } cases[] = {
        {"a normal start", {}, false, true, "", std::nullopt},
        {"the port held by another program",
         {},
         true,
         true,
         "error binding to 127.0.0.1:15037: Address already in use\n",
         Notification{"Velmo", "Velmo bridge is not running",
                      "Another program, or an older copy of Velmo, holds 127.0.0.1:15037 (Address "
                      "already in use), so web pages cannot reach Android devices through Velmo. "
                      "Quit that program, then start Velmo again."}},
        {"no adb on PATH nor beside the program",
         {{"PATH", "/nonexistent"}},
         false,
         false,
         "adb startup probe: " + NO_ADB_EXPLAINED + "\n",
         Notification{"Velmo", "Velmo cannot reach an ADB server",
                      "N" + NO_ADB_EXPLAINED.substr(1) +
                          ". Relaying web pages to Android devices will not work until one runs; "
                          "the adb package provides it."}},
        {"an unreadable web-app origin",
         {{"VELMO_WEB_APP_ORIGIN", "app.velmo.dev"}},
         false,
         true,
         "building the origin policy failed: not a readable origin: \"app.velmo.dev\"\n",
         Notification{"Velmo", "Velmo bridge is not running",
                      "The web-app origin configuration cannot be read: not a readable origin: "
                      "\"app.velmo.dev\". Check VELMO_WEB_APP_ORIGIN and VELMO_BETA_ORIGIN, then "
                      "start Velmo again."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop({.activatable_services = false});
        NotificationDaemon daemon(desktop);
        // A listener that never accepts still completes connections: the start-up probe finds its
        // server at once.
        const int adb_server = c.adb_server_listening ? listen_on_loopback(5037) : -1;
        const int other_program = c.bridge_port_taken ? listen_on_loopback(15037) : -1;
        auto environment = c.environment;
        environment["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
        VelmoProcess velmo{{.arguments = {"--auto-run"}, .environment = environment}};

        // The tray is there whatever failed.
        ASSERT_TRUE(eventually([&] { return is_registered(desktop, velmo); }))
            << velmo.standard_error();
        if (c.shown) {
            ASSERT_TRUE(eventually([&] { return !daemon.received().empty(); }, 10s))
                << velmo.standard_error();
        } else {
            ASSERT_TRUE(velmo.wait_for_port());
        }
        std::this_thread::sleep_for(SETTLE);
        auto expected = c.shown ? std::vector<Notification>{*c.shown} : std::vector<Notification>{};
        for (auto& notification : expected) {
            notification.body = with_home(notification.body, velmo.home());
        }
        EXPECT_EQ(daemon.received(), expected);
        EXPECT_EQ(velmo.standard_error(), with_home(c.diagnostic, velmo.home()));
        EXPECT_TRUE(velmo.running());
        EXPECT_TRUE(is_registered(desktop, velmo));
        for (const int descriptor : {adb_server, other_program}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    }
}

// A second launch hands its request to the running instance and ends: the port it cannot bind is
// the running instance's own, which is no failure to tell the user about.
TEST(FailureNotification, ASecondLaunchShowsNone) {
    Desktop desktop({.activatable_services = false});
    NotificationDaemon daemon(desktop);
    const int adb_server = listen_on_loopback(5037);
    const std::map<std::string, std::optional<std::string>> environment{
        {"DBUS_SESSION_BUS_ADDRESS", desktop.address()}};
    VelmoProcess first{{.arguments = {"--auto-run"}, .environment = environment}};
    ASSERT_TRUE(first.wait_for_port());
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, first); }));

    VelmoProcess second{{.environment = environment}};
    EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
    // The running instance opened the web app for it.
    EXPECT_TRUE(eventually([&] { return first.opener_calls().size() == 1; }));
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(daemon.received(), std::vector<Notification>{});
    EXPECT_TRUE(first.running());
    ::close(adb_server);
}

// Without a notification service, or without a session bus, the program behaves as it did before
// it had notifications: the diagnostic line, nothing more, and the bridge serving.
TEST(FailureNotification, WithoutANotificationServiceTheProgramRunsAsBefore) {
    Desktop desktop({.activatable_services = false});
    const struct {
        const char* name;
        std::optional<std::string> bus;
        std::vector<std::string> other_lines;
    } cases[] = {
        {"a session bus without a notification service", desktop.address(), {}},
        {"no session bus", std::nullopt, {HEADLESS_NOTICE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoProcess velmo{
            {.arguments = {"--auto-run"},
             .environment = {{"PATH", "/nonexistent"}, {"DBUS_SESSION_BUS_ADDRESS", c.bus}}}};
        ASSERT_TRUE(velmo.wait_for_port());
        ASSERT_TRUE(velmo.wait_for_error("adb startup probe: ")) << velmo.standard_error();
        std::this_thread::sleep_for(SETTLE);
        // The two lines come from two threads, in either order.
        auto lines = split(velmo.standard_error(), '\n');
        std::ranges::sort(lines);
        auto expected = c.other_lines;
        expected.push_back(with_home("adb startup probe: " + NO_ADB_EXPLAINED, velmo.home()));
        std::ranges::sort(expected);
        EXPECT_EQ(lines, expected);
        const auto ping = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200u);
        EXPECT_TRUE(velmo.running());
    }
}

}  // namespace
}  // namespace velmo::testing
