#include "server/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "adb/adb_link.h"
#include "base/bridge_status.h"
#include "base/notifier.h"
#include "base/task_failure.h"
#include "base/web_app_opener.h"
#include "server/accept.h"
#include "server/detect_session.h"
#include "server/routes.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr unsigned SERVER_WORKER_THREADS = 10;
// Loopback only: nothing but programs on this computer may reach the bridge.
const tcp::endpoint BRIDGE_LISTEN_ADDRESS{asio::ip::make_address_v4("127.0.0.1"), 15037};
constexpr int LISTEN_BACKLOG = 128;
// After an accept error other than a peer's reset (too many open files, say), give the system time
// to recover instead of spinning on the same error.
constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};

std::expected<tcp::acceptor, boost::system::error_code> open_listener(asio::io_context& io) {
    tcp::acceptor acceptor(io);
    auto ec = open_acceptor(acceptor, BRIDGE_LISTEN_ADDRESS.protocol());
    if (!ec) {
        acceptor.bind(BRIDGE_LISTEN_ADDRESS, ec);
    }
    if (!ec) {
        acceptor.listen(LISTEN_BACKLOG, ec);
    }
    if (ec) {
        return std::unexpected(ec);
    }
    return acceptor;
}

// The summary of a notice that the server did not start.
constexpr const char* BRIDGE_NOT_RUNNING = "Velmo bridge is not running";

// The body of the notice that the server cannot listen. A port in use is the usual cause, and the
// one a user can do something about.
std::string describe_bind_failure(const std::string& address, const boost::system::error_code& ec) {
    const std::string consequence = "so web pages cannot reach Android devices through Velmo.";
    if (ec == asio::error::address_in_use) {
        return "Another program, or an older copy of Velmo, holds " + address + " (" +
               ec.message() + "), " + consequence + " Quit that program, then start Velmo again.";
    }
    return "Velmo cannot listen on " + address + " (" + ec.message() + "), " + consequence;
}

bool is_peer_abort(const boost::system::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

// The runtime's workers, each with an event loop of its own. A connection, and the relay session or
// proxied exchanges it leads to, stays on the worker that accepted it: its steps never hand over
// between threads, which on a small machine costs more than the steps themselves. New connections
// go to the workers in turn, but only to as many as there are processors: more busy loops than
// processors only take turns on them, each waking for fewer events, so that every event costs more
// switching (relay round trips on 2 processors: about a quarter more with 2 busy loops than with
// 10). The other workers stay idle until a larger machine runs the program.
struct Runtime {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::size_t next = 0;
    std::size_t busy =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, SERVER_WORKER_THREADS);

    asio::io_context& pick() { return *loops[next++ % std::min(busy, loops.size())]; }
};

asio::awaitable<void> accept_loop(tcp::acceptor acceptor,
                                  std::shared_ptr<const BridgeRoutes> routes, Runtime& runtime) {
    asio::steady_timer pause(acceptor.get_executor());
    if (const auto ec = prepare_for_accepting(acceptor)) {
        std::fprintf(stderr, "listening failed: %s\n", ec.message().c_str());
        report_serving(Serving::cannot_listen);
        co_return;
    }
    report_serving(Serving::serving);
    while (true) {
        auto& loop = runtime.pick();
        auto socket = co_await accept_connection(acceptor, loop);
        if (!socket) {
            if (!is_peer_abort(socket.error())) {
                pause.expires_after(ACCEPT_ERROR_PAUSE);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        // The connection's proxied exchanges run on its own loop too.
        asio::co_spawn(loop, serve_connection(std::move(*socket), routes, loop),
                       task_failure_reporter("http connection"));
    }
}

// Runs `loop` until it is stopped. Tasks catch what they throw; a handler outside any task (a
// library's callback, say) that throws anyway loses only its own work, and the loop goes on serving
// every other connection.
void run_worker(asio::io_context& loop) {
    while (true) {
        try {
            loop.run();
            return;
        } catch (...) {
            report_task_failure("server worker", std::current_exception());
        }
    }
}

// Start-up in order, then serving. Runs on the server thread's own loop; connections run on the
// runtime.
asio::awaitable<void> serve_bridge(asio::io_context& server_loop, Runtime& runtime) {
    auto policy = build_origin_policy(configured_origins());
    if (!policy) {
        std::fprintf(stderr, "building the origin policy failed: %s\n", policy.error().c_str());
        report_serving(Serving::origins_unreadable);
        notify_user(UserNotice::origin_configuration_unreadable, BRIDGE_NOT_RUNNING,
                    "The web-app origin configuration cannot be read: " + policy.error() +
                        ". Check VELMO_WEB_APP_ORIGIN and VELMO_BETA_ORIGIN, then start Velmo "
                        "again.");
        co_return;
    }
    auto routes = std::make_shared<const BridgeRoutes>(
        BridgeRoutes{std::make_shared<const OriginPolicy>(std::move(*policy))});

    auto acceptor = open_listener(server_loop);
    if (!acceptor) {
        const std::string address = BRIDGE_LISTEN_ADDRESS.address().to_string() + ":" +
                                    std::to_string(BRIDGE_LISTEN_ADDRESS.port());
        std::fprintf(stderr, "error binding to %s: %s\n", address.c_str(),
                     acceptor.error().message().c_str());
        report_serving(acceptor.error() == asio::error::address_in_use ? Serving::port_in_use
                                                                       : Serving::cannot_listen);
        notify_user(UserNotice::bridge_not_listening, BRIDGE_NOT_RUNNING,
                    describe_bind_failure(address, acceptor.error()));
        co_return;
    }

    // Only a bridge that serves needs an ADB server; one that does not start ends its runtime,
    // which would cut a probe short at any step. Started before the browser opens, the probe still
    // has the page's loading time to make sure a server listens before the first page needs one.
    asio::co_spawn(runtime.pick(), adb_startup_probe(), task_failure_reporter("adb startup probe"));

    // The listener is bound, so the page finds the bridge however soon it loads. A browser that
    // cannot be opened is reported to the user and leaves the bridge serving all the same.
    startup_browser_open();

    co_await accept_loop(std::move(*acceptor), std::move(routes), runtime);
}

}  // namespace

void run_bridge_server() {
    Runtime runtime;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> workers;
    const auto stop = [&] {
        for (auto& loop : runtime.loops) {
            loop->stop();
        }
        for (auto& worker : workers) {
            worker.join();
        }
    };
    try {
        for (unsigned i = 0; i < SERVER_WORKER_THREADS; ++i) {
            auto& loop = *runtime.loops.emplace_back(std::make_unique<asio::io_context>(1));
            keep_running.push_back(asio::make_work_guard(loop));
            workers.emplace_back([&loop] { run_worker(loop); });
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "building the server runtime failed: %s\n", error.what());
        stop();
        return;
    }

    // The accept loop runs on this thread, as the server's top-level procedure; everything it
    // starts runs on the runtime's workers.
    asio::io_context server_loop;
    asio::co_spawn(server_loop, serve_bridge(server_loop, runtime),
                   task_failure_reporter("bridge server"));
    run_worker(server_loop);
    stop();
}

}  // namespace velmo
