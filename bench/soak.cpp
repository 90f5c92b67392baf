// Soak run: mixed traffic against the built program for a long while (ten minutes by default),
// watching whether its resident memory and open descriptors stay flat. Several clients at once,
// each picking at random: pings; proxied requests (small, with a body, and large) to a local
// web-app stand-in; relay sessions opened, used for one round trip and closed; bulk transfers
// through the relay to a stand-in ADB server that echoes what it gets; HTTP/2 requests; and clients
// that vanish (closing or resetting) at random points of all of these. Every 10 seconds VmRSS and
// the descriptor count are sampled and printed; at the end, after the load has stopped and the
// program has had a moment of quiet, the curve's start and end.
//
// Usage: soak [seconds]. Binds 127.0.0.1:5037, 15037 and 18093: run it through bench/soak.sh, which
// gives it network and process namespaces of its own.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/peers.h"
#include "support/accepting_listener.h"
#include "support/http_client.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace {

using namespace velmo::testing;
using Clock = std::chrono::steady_clock;

constexpr unsigned short ORIGIN_PORT = 18093;
constexpr auto DEFAULT_DURATION = std::chrono::seconds(600);
constexpr auto SAMPLE_INTERVAL = std::chrono::seconds(10);
// Clients at once: enough to keep both processors of the build machine busy with the program.
constexpr int CLIENTS = 6;
// After the load stops: time for the program to let go of what the last clients held.
constexpr auto QUIET_TIME = std::chrono::seconds(3);
constexpr std::size_t MiB = 1024 * 1024;
// A bulk transfer: this much up through the relay, echoed back down, in messages of a relay read.
constexpr std::size_t BULK_BYTES = 4 * MiB;
constexpr std::size_t BULK_MESSAGE = MiB;
constexpr std::size_t LARGE_REPLY = MiB;

std::string status_field(pid_t pid, const std::string& name) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(name + ":");
    if (at == std::string::npos) {
        return "?";
    }
    const auto end = status.find('\n', at);
    auto value = status.substr(at + name.size() + 1, end - at - name.size() - 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value.substr(0, value.find(' '));
}

// The descriptors by kind ("tcp ESTABLISHED 2, unix socket 8, anon_inode:[eventpoll] 3, ..."), from
// the table the black-box tests print.
std::string descriptor_kinds(pid_t pid) {
    std::map<std::string, std::size_t> kinds;
    std::istringstream table(descriptor_table(pid));
    for (std::string line; std::getline(table, line);) {
        auto target = line.substr(line.find("-> ") + 3);
        if (const auto tcp = target.find(" tcp "); tcp != std::string::npos) {
            target = "tcp " + target.substr(target.rfind(' ') + 1);
        } else if (target.ends_with(" unix socket")) {
            target = "unix socket";
        } else if (target.starts_with("/")) {
            target = "file";
        } else if (target.starts_with("pipe:")) {
            target = "pipe";
        }
        ++kinds[target];
    }
    std::string text;
    for (const auto& [kind, count] : kinds) {
        text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    return text;
}

// A stand-in ADB server that writes back everything it reads, one thread per connection, and
// closes a connection once its client has ended its side.
class EchoAdbServer {
  public:
    EchoAdbServer() : listener_([](int peer) { std::thread(echo, peer).detach(); }, 5037) {
        if (!listener_.ready()) {
            throw std::runtime_error("the stand-in cannot listen on 127.0.0.1:5037");
        }
    }

  private:
    static void echo(int peer) {
        std::vector<char> buffer(256 * 1024);
        while (true) {
            const auto n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            std::size_t sent = 0;
            while (sent < static_cast<std::size_t>(n)) {
                const auto m = ::send(peer, buffer.data() + sent, n - sent, MSG_NOSIGNAL);
                if (m <= 0) {
                    ::close(peer);
                    return;
                }
                sent += static_cast<std::size_t>(m);
            }
        }
        ::close(peer);
    }

    AcceptingListener listener_;
};

// One client's activities; each returns whether it went as it should.
struct Activities {
    std::mt19937_64 random;
    asio::io_context io;

    bool proxied_small() {
        // The origin's /digest answers the length of the body it received first.
        const auto response = http_request("POST", "/digest", {}, pattern_bytes(4096, 7));
        return response && response->status == 200 && response->body.starts_with("4096 ");
    }

    bool proxied_large() {
        const auto response =
            http_request("GET", "/big/" + std::to_string(LARGE_REPLY), {}, {}, 15037);
        return response && response->status == 200 && response->body.size() == LARGE_REPLY;
    }

    bool relay_round_trip() {
        BridgePage page(io);
        if (page.open()) {
            return false;
        }
        if (page.send_binary("000chost:version")) {
            return false;
        }
        const auto echo = page.receive();
        const bool ok = !echo.ec && echo.payload == "000chost:version";
        return !page.close() && ok;
    }

    bool relay_bulk() {
        BridgePage page(io);
        if (page.open()) {
            return false;
        }
        const auto message = pattern_bytes(BULK_MESSAGE, static_cast<unsigned>(random()));
        std::size_t received = 0;
        for (std::size_t sent = 0; sent < BULK_BYTES; sent += BULK_MESSAGE) {
            if (page.send_binary(message)) {
                return false;
            }
            for (const auto& echo : page.receive_bytes(BULK_MESSAGE)) {
                if (echo.ec) {
                    return false;
                }
                received += echo.payload.size();
            }
        }
        return !page.close() && received == BULK_BYTES;
    }

    bool http2_requests() {
        Client client;
        std::string frames = h2::client_start();
        frames += h2::request(1, "GET", "/bridge/ping", true);
        frames += h2::request(3, "GET", "/app/page", true);
        if (!client.send(frames)) {
            return false;
        }
        // Both answers' HEADERS and the body of the proxied one fit in the first few reads.
        std::string received;
        const auto deadline = Clock::now() + 5s;
        while (received.find("ok GET /app/page") == std::string::npos && Clock::now() < deadline) {
            received += client.receive_some(1s);
        }
        client.leave(Departure::fin);
        return received.find("ok GET /app/page") != std::string::npos;
    }

    // A client that leaves at a random point of a random exchange; nothing is expected of it.
    bool vanish() {
        const auto departure = random() % 2 == 0 ? Departure::fin : Departure::rst;
        switch (random() % 8) {
            case 0: {
                Client client;
                client.leave(departure);
                break;
            }
            case 1: {
                Client client;
                client.send("GET /bridge/ping HTTP/1.1\r\nHost: x\r\nOrig");
                client.leave(departure);
                break;
            }
            case 2: {
                Client client;
                client.send(
                    "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                    std::string(20000, 'u'));
                std::this_thread::sleep_for(5ms);
                client.leave(departure);
                break;
            }
            case 3: {
                Client client;
                client.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
                std::this_thread::sleep_for(20ms);
                client.leave(departure);
                break;
            }
            case 4: {
                Client client(15037, 16 * 1024);
                client.send("GET /big/" + std::to_string(4 * MiB) + " HTTP/1.1\r\nHost: x\r\n\r\n");
                client.readable(5s);
                client.leave(departure);
                break;
            }
            case 5: {
                Client client;
                client.send(websocket_handshake());
                read_until_head_end(client);
                const auto frame = websocket_frame(0x82, std::string(5000, 'w'));
                client.send(frame.substr(0, random() % frame.size()));
                client.leave(departure);
                break;
            }
            case 6: {
                // A page that sends a bulk message and leaves before reading the echo.
                Client client;
                client.send(websocket_handshake());
                read_until_head_end(client);
                client.send(websocket_frame(0x82, std::string(BULK_MESSAGE, 'e')));
                std::this_thread::sleep_for(10ms);
                client.leave(departure);
                break;
            }
            default: {
                Client client;
                std::string frames = h2::client_start();
                for (std::uint32_t stream : {1, 3, 5}) {
                    frames += h2::request(stream, "GET", "/hold", true);
                }
                client.send(frames);
                std::this_thread::sleep_for(20ms);
                client.leave(departure);
                break;
            }
        }
        return true;
    }
};

struct Tally {
    std::mutex mutex;
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;  // done, failed

    void add(const std::string& name, bool ok) {
        std::lock_guard lock(mutex);
        auto& [done, failed] = counts[name];
        ++done;
        failed += !ok;
    }
    std::size_t total() {
        std::lock_guard lock(mutex);
        std::size_t sum = 0;
        for (const auto& [name, count] : counts) {
            sum += count.first;
        }
        return sum;
    }
};

void run_client(unsigned seed, Clock::time_point end, Tally& tally) {
    Activities activities{.random = std::mt19937_64(seed)};
    // Weights: mostly cheap exchanges, a bulk transfer now and then.
    const std::vector<std::pair<const char*, std::function<bool()>>> kinds = {
        {"ping", [] { return ping_answered(); }},
        {"ping", [] { return ping_answered(); }},
        {"proxied request", [&] { return activities.proxied_small(); }},
        {"proxied request", [&] { return activities.proxied_small(); }},
        {"proxied large reply", [&] { return activities.proxied_large(); }},
        {"relay round trip", [&] { return activities.relay_round_trip(); }},
        {"relay round trip", [&] { return activities.relay_round_trip(); }},
        {"relay bulk transfer", [&] { return activities.relay_bulk(); }},
        {"http2 requests", [&] { return activities.http2_requests(); }},
        {"vanishing client", [&] { return activities.vanish(); }},
        {"vanishing client", [&] { return activities.vanish(); }},
        {"vanishing client", [&] { return activities.vanish(); }},
    };
    while (Clock::now() < end) {
        const auto& [name, activity] = kinds[activities.random() % kinds.size()];
        bool ok = false;
        try {
            ok = activity();
        } catch (const std::exception&) {
            // A step that did not finish in time, or a refused connection.
        }
        tally.add(name, ok);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto duration = argc > 1 ? std::chrono::seconds(std::atol(argv[1])) : DEFAULT_DURATION;
    // Nothing is recorded: a long run would fill the disk with its bodies.
    OriginOptions options = counted_origin(ORIGIN_PORT);
    options.recorded = false;
    const Origin origin(options);
    EchoAdbServer adb;
    if (!origin.ready()) {
        std::fprintf(stderr, "soak: the web-app stand-in did not start\n");
        return 1;
    }
    VelmoProcess velmo{{.arguments = {"--auto-run"},
                        .environment = {{"VELMO_WEB_APP_ORIGIN", origin.http_url()}}}};
    if (!velmo.wait_for_port()) {
        std::fprintf(stderr, "soak: velmo did not start: %s\n", velmo.standard_error().c_str());
        return 1;
    }
    const auto pid = velmo.pid();
    const auto sample = [&](const char* label) {
        const auto rss = status_field(pid, "VmRSS");
        const auto fds = open_descriptors(pid);
        std::printf("%-12s VmRSS %8s KiB   descriptors %5zu\n", label, rss.c_str(), fds);
        std::fflush(stdout);
        return std::pair{rss, fds};
    };

    std::printf("soak: %lld s of mixed traffic, %d clients at once, a sample every %lld s\n",
                static_cast<long long>(duration.count()), CLIENTS,
                static_cast<long long>(SAMPLE_INTERVAL.count()));
    const auto idle_before = sample("idle before");
    const auto kinds_before = descriptor_kinds(pid);
    Tally tally;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::jthread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back(run_client, 1000 + i, end, std::ref(tally));
    }
    std::vector<std::pair<std::string, std::size_t>> curve;
    for (auto next = start + SAMPLE_INTERVAL; next <= end; next += SAMPLE_INTERVAL) {
        std::this_thread::sleep_until(next);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next - start).count();
        const auto label = "t=" + std::to_string(seconds) + " s";
        std::printf("%-12s operations %8zu   ", label.c_str(), tally.total());
        curve.push_back(sample(""));
        if (!velmo.running()) {
            std::printf("soak: velmo has ended\n");
            return 1;
        }
    }
    clients.clear();
    std::this_thread::sleep_for(QUIET_TIME);
    const auto idle_after = sample("idle after");
    const auto kinds_after = descriptor_kinds(pid);

    std::printf("\n%-22s %10s %10s\n", "operation", "done", "failed");
    for (const auto& [name, count] : tally.counts) {
        std::printf("%-22s %10zu %10zu\n", name.c_str(), count.first, count.second);
    }
    if (!curve.empty()) {
        std::printf(
            "\nunder load, first sample: VmRSS %s KiB, %zu descriptors; last sample: VmRSS "
            "%s KiB, %zu descriptors\n",
            curve.front().first.c_str(), curve.front().second, curve.back().first.c_str(),
            curve.back().second);
    }
    std::printf(
        "idle, before the load: VmRSS %s KiB, %zu descriptors; %lld s after it: VmRSS %s "
        "KiB, %zu descriptors\n",
        idle_before.first.c_str(), idle_before.second, static_cast<long long>(QUIET_TIME.count()),
        idle_after.first.c_str(), idle_after.second);
    std::printf("descriptors before: %s\ndescriptors after:  %s\n", kinds_before.c_str(),
                kinds_after.c_str());
    return velmo.running() ? 0 : 1;
}
