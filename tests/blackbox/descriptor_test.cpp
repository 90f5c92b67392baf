// The built program's descriptors, watched from outside through /proc: every way a client can
// leave, at every point of every protocol the bridge speaks, gives back what its connection held;
// and once the system runs out of descriptors and gets them back, the bridge serves again by
// itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "peers.h"
#include "support/command.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

constexpr unsigned short ORIGIN_PORT = 18091;
// A connection is released as soon as the program learns that its client has left, which takes a
// few milliseconds; a relay that waits for an ADB server to start learns it only when its attempts
// run out, about half a second after the launch. What leaks never comes back, so the bound only
// needs to be well above that, with room for a busy machine.
constexpr auto RELEASE_TIME = 2000ms;
// How long requests may take to reach the origin: under the sanitizers a burst of HTTP/2 streams
// can take seconds.
constexpr auto ORIGIN_WAIT = 15000ms;
// Lets the program read what a case sent, so that it is in the state the case names when the
// client leaves (otherwise a reset could overtake the bytes).
constexpr auto SETTLE_TIME = 50ms;
// An "adb" that is slow to bring up a server and never gets one listening: the relay keeps
// retrying for about half a second, then gives up.
constexpr const char* SLOW_ADB = "#!/bin/sh\nexec sleep 0.3\n";
// More than any case keeps in the proxy at once (three streams).
constexpr int CONCURRENT_PROXIED_WARM_UP = 4;
// A reply far larger than what the kernel buffers of both ends hold together, with the client's
// receive buffer kept small: the program is still writing it when the client leaves.
constexpr std::size_t LARGE_REPLY_SIZE = 8 * 1024 * 1024;
constexpr int SMALL_RECEIVE_BUFFER = 16 * 1024;

// The slow "adb", first on the search path from the program's start, so that neither its start-up
// probe nor a relay ever launches a real ADB server (which would outlive the program and hold
// 5037). Under wine, the stand-in adb.exe told to linger the same way.
struct SlowAdb {
    SlowAdb() {
        if (under_wine()) {
            std::filesystem::copy_file(windows_stand_in_adb(), dir.path() / "adb.exe");
        } else {
            dir.write_executable("adb", SLOW_ADB);
        }
    }
    std::string search_path() const { return dir.path().string() + ":" + std::getenv("PATH"); }

    TempDir dir;
};

// The stable descriptor count (under wine, of the connections the program holds): two readings a
// little apart agree.
std::size_t settled_count(pid_t pid) {
    std::size_t count = open_resources(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto again = open_resources(pid);
        if (again == count) {
            break;
        }
        count = again;
    }
    return count;
}

// The cases reach into the fixture's peers, so its members are public.
class LeaveTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(origin.ready());
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();

        ASSERT_TRUE(warm_up(CONCURRENT_PROXIED_WARM_UP));
        // The start-up probe's launch of the slow "adb" has ended too once the count settles.
        baseline = settled_count(velmo.pid());
    }

    // Sends `request` and waits until the origin has received `count` more heads of `method`
    // `target` (generously: under the sanitizers a burst of streams can take seconds to reach the
    // origin).
    bool send_to_origin(Client& client, const std::string& request, std::string_view method,
                        std::string_view target, std::size_t count = 1) {
        const auto received = [&] { return origin.count("head", method, target); };
        const auto before = received();
        if (!client.send(request)) {
            ADD_FAILURE() << "sending the request failed";
            return false;
        }
        if (!eventually([&] { return received() >= before + count; }, ORIGIN_WAIT)) {
            // What the program did with them, should this ever fail again.
            ADD_FAILURE() << "the origin received " << received() - before << " of " << count
                          << " \"" << method << " " << target << "\"; the program's log:\n"
                          << velmo.standard_output() << "its diagnostics:\n"
                          << velmo.diagnostics() << "the origin's requests:\n"
                          << origin.summary() << "sockets:\n"
                          << run_command("ss -tanpoi").output;
            return false;
        }
        return true;
    }

    bool open_websocket(Client& client) {
        return client.send(websocket_handshake()) &&
               is_switching_protocols(read_until_head_end(client));
    }

    Origin origin{counted_origin(ORIGIN_PORT)};
    SlowAdb slow_adb;
    VelmoProcess velmo{{.arguments = {"--auto-run"},
                        .environment = {{"VELMO_WEB_APP_ORIGIN", origin.http_url()},
                                        {"PATH", slow_adb.search_path()},
                                        {"VELMO_STAND_IN_ADB", "linger"}}}};
    // Present only for the cases that need an ADB server: without one, the relay launches the slow
    // "adb".
    std::optional<DrainingAdbServer> adb;
    std::size_t baseline = 0;
};

TEST_F(LeaveTest, EveryWayOfLeavingGivesTheDescriptorsBack) {
    const std::string body_start = std::string(64 * 1024, 'b');
    const struct Case {
        const char* name;
        // Brings the connection to the point where the client leaves; false when that failed.
        std::function<bool(LeaveTest&, Client&)> prepare;
        int receive_buffer = 0;
    } cases[] = {
        {"before its first byte", [](LeaveTest&, Client&) { return true; }},
        {"after a partial HTTP/2 preface",
         [](LeaveTest&, Client& client) { return client.send("PRI * HTTP/2.0\r\n"); }},
        {"during the request head",
         [](LeaveTest&, Client& client) {
             return client.send("GET /bridge/ping HTTP/1.1\r\nHost: x\r\nOrigin: http://lo");
         }},
        {"during a body the server discards",
         [&](LeaveTest&, Client& client) {
             return client.send(
                 "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                 body_start);
         }},
        {"during a proxied body of known length",
         [&](LeaveTest& test, Client& client) {
             return test.send_to_origin(
                 client,
                 "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + body_start,
                 "POST", "/upload");
         }},
        {"during a proxied chunked body",
         [&](LeaveTest& test, Client& client) {
             return test.send_to_origin(
                 client,
                 "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "100000\r\n" +
                     body_start,
                 "POST", "/upload");
         }},
        {"while the proxy waits for the origin",
         [](LeaveTest& test, Client& client) {
             return test.send_to_origin(client, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                                        "/hold");
         }},
        {"while the proxy sends a reply the client does not read",
         [](LeaveTest&, Client& client) {
             return client.send("GET /big/" + std::to_string(LARGE_REPLY_SIZE) +
                                " HTTP/1.1\r\nHost: x\r\n\r\n") &&
                    client.readable(10s);
         },
         SMALL_RECEIVE_BUFFER},
        {"during a WebSocket frame",
         [](LeaveTest& test, Client& client) {
             test.adb.emplace();
             if (!test.open_websocket(client) ||
                 !eventually([&] { return test.adb->accepted() == 1; })) {
                 return false;
             }
             const auto frame = websocket_frame(0x82, std::string(1000, 'w'));
             return client.send(frame.substr(0, frame.size() / 2));
         }},
        {"while the relay waits for the ADB server to start",
         [](LeaveTest& test, Client& client) { return test.open_websocket(client); }},
        {"during an HTTP/2 frame",
         [](LeaveTest&, Client& client) {
             const auto request = h2::request(1, "GET", "/bridge/ping", true);
             return client.send(h2::client_start() + request.substr(0, request.size() / 2));
         }},
        {"with HTTP/2 streams waiting for the origin",
         [](LeaveTest& test, Client& client) {
             std::string requests = h2::client_start();
             for (std::uint32_t stream : {1, 3, 5}) {
                 requests += h2::request(stream, "GET", "/hold", true);
             }
             return test.send_to_origin(client, requests, "GET", "/hold", 3);
         }},
    };

    for (const auto& c : cases) {
        for (const auto departure : {Departure::fin, Departure::rst}) {
            SCOPED_TRACE(std::string(c.name) + ", " + departure_name(departure));
            const auto before = descriptor_table(velmo.pid());
            {
                Client client(15037, c.receive_buffer);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(c.prepare(*this, client));
                std::this_thread::sleep_for(SETTLE_TIME);
                client.leave(departure);
            }
            // At most the baseline: the proxy may drop an idle engine of its own meanwhile.
            const bool released =
                eventually([&] { return open_resources(velmo.pid()) <= baseline; }, RELEASE_TIME);
            EXPECT_TRUE(released) << "baseline " << baseline << ", before the case:\n"
                                  << before << "now:\n"
                                  << descriptor_table(velmo.pid());
            adb.reset();
            if (under_wine()) {
                // What the program's descriptors would show on Linux, its serving shows here.
                EXPECT_TRUE(ping_answered());
            }
            if (!released) {
                // What this case kept is kept for good: the cases after it are measured from here.
                baseline = settled_count(velmo.pid());
            }
        }
    }
    EXPECT_TRUE(velmo.running());
    EXPECT_TRUE(ping_answered());
}

// The program's open-file limit is lowered while it runs, and more clients connect than it can
// take; once they have all reset their connections, the accept loop (which pauses after an accept
// error such as EMFILE) serves pings and relays again.
TEST(DescriptorExhaustion, ServesAgainOnceTheDescriptorsAreBack) {
    if (under_wine()) {
        GTEST_SKIP() << "lowers the program's open-file limit, a Linux resource limit";
    }
    // Far below the limit the program sets for itself, and far above what it uses when idle.
    constexpr int LOWERED_LIMIT = 64;
    // More than the limit, but fewer than twice what the program can take: the connections still
    // waiting in the listen backlog when the clients reset are accepted after the pause, and were
    // they more than the descriptors then free, the table would fill again and (as it should) the
    // accept loop would pause once more.
    constexpr int CLIENTS = 80;
    // The accept loop's pause after an error, and time to serve a ping and open a relay after it.
    constexpr auto RECOVERY_TIME = 2s;

    StandInAdbServer adb;
    VelmoProcess velmo{{.arguments = {"--auto-run"}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
    auto probe = adb.accept();
    ASSERT_TRUE(probe.has_value());
    probe.reset();

    const auto limit = std::to_string(LOWERED_LIMIT);
    ASSERT_TRUE(run_command("prlimit --pid " + std::to_string(velmo.pid()) + " --nofile=" + limit +
                            ":" + limit)
                    .succeeded());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    EXPECT_TRUE(eventually([&] {
        return open_descriptors(velmo.pid()) >= static_cast<std::size_t>(LOWERED_LIMIT);
    })) << "the program never ran out of descriptors ("
        << open_descriptors(velmo.pid()) << "):\n"
        << descriptor_table(velmo.pid());
    for (auto& client : clients) {
        client->leave(Departure::rst);
    }
    const auto left = std::chrono::steady_clock::now();

    EXPECT_TRUE(ping_answered());
    asio::io_context io;
    BridgePage page(io);
    ASSERT_FALSE(page.open());
    auto peer = adb.accept();
    ASSERT_TRUE(peer.has_value());
    ASSERT_FALSE(page.send_binary("000chost:version"));
    EXPECT_EQ(peer->read(16), "000chost:version");
    ASSERT_TRUE(peer->write("OKAY"));
    const auto reply = page.receive();
    EXPECT_FALSE(reply.ec) << reply.ec.message();
    EXPECT_EQ(reply.payload, "OKAY");
    const auto recovery = std::chrono::steady_clock::now() - left;
    std::printf("serving again %lld ms after the clients left\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()));
    EXPECT_LE(recovery, RECOVERY_TIME);
    EXPECT_TRUE(velmo.running());
}

}  // namespace
}  // namespace velmo::testing
