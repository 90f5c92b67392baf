// The bridge's state at a glance: what the tray says for each state, when it asks for attention,
// and when observers hear of a change.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bridge_status.h"

namespace velmo {
namespace {

TEST(DescribeBridgeStatus, SaysWhatServesWhatAnswersAndHowManyPages) {
    const struct {
        const char* name;
        BridgeStatus status;
        bool attention;
        std::string description;
    } cases[] = {
        {"at start",
         {},
         false,
         "Starting on 127.0.0.1:15037\nADB server: checking\nPages connected: 0"},
        {"serving, ADB server answering",
         {Serving::serving, AdbServer::answering, 0},
         false,
         "Serving on 127.0.0.1:15037\nADB server: answering\nPages connected: 0"},
        {"serving before the first ADB result",
         {Serving::serving, AdbServer::checking, 0},
         false,
         "Serving on 127.0.0.1:15037\nADB server: checking\nPages connected: 0"},
        {"pages connected",
         {Serving::serving, AdbServer::answering, 12},
         false,
         "Serving on 127.0.0.1:15037\nADB server: answering\nPages connected: 12"},
        {"no ADB server",
         {Serving::serving, AdbServer::unavailable, 0},
         true,
         "Serving on 127.0.0.1:15037\nADB server: none could be started\nPages connected: 0"},
        {"port in use",
         {Serving::port_in_use, AdbServer::answering, 0},
         true,
         "Not serving: 127.0.0.1:15037 is in use\nADB server: answering\nPages connected: 0"},
        // A server that does not start checks for no ADB server.
        {"cannot listen",
         {Serving::cannot_listen, AdbServer::checking, 0},
         true,
         "Not serving: cannot listen on 127.0.0.1:15037\nADB server: not checked\nPages connected: "
         "0"},
        {"port in use before any ADB result",
         {Serving::port_in_use, AdbServer::checking, 0},
         true,
         "Not serving: 127.0.0.1:15037 is in use\nADB server: not checked\nPages connected: 0"},
        {"origins unreadable",
         {Serving::origins_unreadable, AdbServer::answering, 0},
         true,
         "Not serving: the web-app origin configuration cannot be read\nADB server: "
         "answering\nPages connected: 0"},
        {"not serving, and an ADB server found unavailable before",
         {Serving::cannot_listen, AdbServer::unavailable, 0},
         true,
         "Not serving: cannot listen on 127.0.0.1:15037\nADB server: none could be started\nPages "
         "connected: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_bridge_status(c.status), c.description);
        EXPECT_EQ(needs_attention(c.status), c.attention);
        // Tooltips may be read as markup.
        EXPECT_EQ(c.description.find_first_of("<>&"), std::string::npos);
    }
}

// The state is the process's own, so the steps run in order in one test.
TEST(BridgeStatusObserver, HearsOfEachChangeAndOfNothingElse) {
    int calls = 0;
    set_bridge_status_observer([](void* data) { ++*static_cast<int*>(data); }, &calls);
    const BridgeStatus start = bridge_status();
    EXPECT_EQ(start, BridgeStatus{});

    std::optional<ConnectedPage> first;
    std::optional<ConnectedPage> second;
    const struct {
        const char* name;
        void (*step)(std::optional<ConnectedPage>&, std::optional<ConnectedPage>&);
        BridgeStatus after;
        int calls;
    } steps[] = {
        {"serving",
         [](auto&, auto&) { report_serving(Serving::serving); },
         {Serving::serving, AdbServer::checking, 0},
         1},
        {"serving again",
         [](auto&, auto&) { report_serving(Serving::serving); },
         {Serving::serving, AdbServer::checking, 0},
         1},
        {"no ADB server",
         [](auto&, auto&) { report_adb_server(false); },
         {Serving::serving, AdbServer::unavailable, 0},
         2},
        {"a page",
         [](auto& a, auto&) { a.emplace(); },
         {Serving::serving, AdbServer::unavailable, 1},
         3},
        {"an ADB server",
         [](auto&, auto&) { report_adb_server(true); },
         {Serving::serving, AdbServer::answering, 1},
         4},
        {"answering again",
         [](auto&, auto&) { report_adb_server(true); },
         {Serving::serving, AdbServer::answering, 1},
         4},
        {"a second page",
         [](auto&, auto& b) { b.emplace(); },
         {Serving::serving, AdbServer::answering, 2},
         5},
        {"the first page gone",
         [](auto& a, auto&) { a.reset(); },
         {Serving::serving, AdbServer::answering, 1},
         6},
        {"the second page gone",
         [](auto&, auto& b) { b.reset(); },
         {Serving::serving, AdbServer::answering, 0},
         7},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.step(first, second);
        EXPECT_EQ(bridge_status(), s.after);
        EXPECT_EQ(calls, s.calls);
    }

    // Pages from many threads at once all count, and all leave.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < 1000; ++n) {
                const ConnectedPage page;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bridge_status().pages, 0u);
    EXPECT_EQ(calls, 7 + 8 * 1000 * 2);

    set_bridge_status_observer(nullptr, nullptr);
    report_serving(Serving::port_in_use);
    EXPECT_EQ(calls, 7 + 8 * 1000 * 2);
    EXPECT_EQ(bridge_status().serving, Serving::port_in_use);
}

}  // namespace
}  // namespace velmo
