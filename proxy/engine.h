// The engine: one curl multi handle, driven by the runtime's sockets and timers, that serves one
// transfer at a time and keeps its origin connection alive between transfers.
#pragma once

#include <curl/curl.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "proxy/proxy.h"
#include "proxy/watched_socket.h"

namespace velmo::proxy_detail {

namespace asio = boost::asio;

// A connection to the origin that has been idle this long is closed instead of reused, unless
// set_idle_connection_limit says otherwise.
constexpr std::chrono::seconds IDLE_CONNECTION_LIMIT{90};

// The limit in force.
std::chrono::seconds idle_connection_limit();

class ProxyClient;
struct Transfer;
struct NextHop;

// A socket that curl uses, as the event loop sees it. The loop watches a duplicate of curl's
// descriptor that only the engine closes: curl closes its own number when it likes, and not always
// through the close-socket callback (curl 7.88 to 8.1 close a connection that is dropped before it
// was made without calling it, and the resolver's wake-up sockets are curl's own), after which the
// number may belong to another socket of the process at once. Sockets that the engine opened for
// curl are watched until curl closes them, so that a kept connection is not registered anew for
// every request; a socket that curl made itself is watched only between curl's first mention of it
// and its removal. The duplicate is registered with the event loop of the transfer that last wanted
// the socket watched, and is replaced by a new one when a transfer of another loop reuses the
// connection.
struct SocketWatch {
    SocketWatch(curl_socket_t fd, SocketIdentity identity, bool owned)
        : fd(fd), identity(std::move(identity)), owned(owned) {}

    // The loop's duplicate, once curl has asked for the socket to be watched.
    std::optional<WatchedSocket> descriptor;
    asio::io_context* loop = nullptr;
    // curl's number, and what tells whether the number still refers to the socket.
    curl_socket_t fd;
    SocketIdentity identity;
    bool owned;
    int wanted = CURL_POLL_NONE;
    bool read_waiting = false;
    bool write_waiting = false;
    bool closed = false;
    // Counts the descriptor's moves between loops: a wait started before a move is recognised by
    // its older number when it completes, and ignored.
    std::uint64_t round = 0;
};

// An answer to hand to the HTTP layer once the engine's lock is released.
using PendingAnswer = std::pair<std::function<void(ProxyResult)>, ProxyResult>;

// One transfer at a time with its own curl multi handle and the origin connection that it keeps
// alive. The client lends idle engines to requests, so a kept connection serves whichever worker
// asks next, and a transfer's work runs on the thread of the request it serves: the request is sent
// from there and the engine's sockets are watched on that request's loop, with no hand-over to
// another thread. Every curl call on the engine's handles is made under `mutex_`, since curl lets a
// handle move between threads but never be used by two at once; the lock is hardly ever contended
// (by a late wake-up from a loop that the engine served before, say).
//
// An engine that its client keeps idle rests: its kept connection is watched for bytes, which on an
// idle connection mean that the origin closed it (or sent what no request asked for), and a timer
// ends the rest after idle_connection_limit(). Either makes the engine leave the pool and
// close its connection, so that no idle engine holds descriptors for a connection that is gone or
// stale, and an idle program with an empty pool has nothing to wake up for.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    Engine(ProxyClient& owner, CURLSH* share, asio::io_context& loop);

    ~Engine() { close_handles(); }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the engine's rest in the client's pool: watches its kept connection and starts the
    // timer that ends the rest. Called by the client, with its pool locked and the engine not.
    // Throws when the runtime cannot take the waits.
    void rest();

    // Ends the rest: the engine is lent to a transfer. Called by the client, with its pool locked.
    // A pending wait of the rest timer is left to end by itself, at most once.
    void wake() noexcept;

    // Closes the engine's connection and handles and ends its waits, so that its descriptors are
    // free at once and nothing of it wakes the runtime again. For an engine that no pool keeps
    // and no transfer uses.
    void leave() noexcept;

    // The easy handle for the engine's next transfer, reset to curl's defaults: the previous
    // transfer's handle, or a new one. Null when curl cannot make one. Called
    // while the engine is lent to no running transfer.
    CURL* take_easy();

    // Hands a built transfer to curl, which sends the request from here when the kept connection
    // can take it. Any thread.
    void start(const std::shared_ptr<Transfer>& transfer);

    // Drops a transfer that the browser no longer waits for. Any thread.
    void abandon(const std::shared_ptr<Transfer>& transfer);

    // Takes the browser's next body chunk, or the end or failure of the body, and lets the paused
    // transfer go on. Outside any curl call.
    void take_chunk(Transfer& transfer, std::error_code ec, std::string_view bytes);

  private:
    // Runs `work` under the lock, then calls the answer it produced and gives the engine back to
    // the client once its transfer has ended, or takes it out of the pool when its rest ended, so
    // that none of this runs while the engine is locked. An exception from `work` ends the
    // transfer in progress; none leaves.
    template <class Work>
    void locked(Work&& work) noexcept;

    // The rest timer runs on the loop of the engine's last transfer. Under the lock.
    void wait_for_rest_deadline();

    // Closes the kept connection (through on_close_socket, while the watches still exist) and the
    // handles. Under the lock, or from the destructor.
    void close_handles() noexcept;

    // Ends the transfer in progress after a failure on this side, with one diagnostic line.
    void fail(Transfer& transfer, const char* what) noexcept;

    // Every socket of the process is close-on-exec, so that none leaks into the programs it starts.
    // Runs inside a curl call, so under the lock.
    static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address);

    static int on_close_socket(void* clientp, curl_socket_t fd);

    // curl's socket callback: which socket to watch for what. Runs inside curl calls, so under the
    // lock; it makes no curl calls itself. A socket that cannot be watched breaks the engine: curl
    // gives up on the multi handle, and the transfer ends once the curl call has returned.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* clientp, void*);

    void note_broken(const char* what) noexcept;

    void follow_socket(curl_socket_t fd, int what);

    // Registers a duplicate of the socket with the current transfer's loop unless one is
    // registered there already.
    void place(SocketWatch& socket);

    // Stops watching a socket: closes the loop's duplicate, never curl's number.
    void forget(
        std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>::iterator it) noexcept;

    // Forgets the sockets that no transfer uses any more: curl's own, and connections whose number
    // curl closed without the close-socket callback. Called once a transfer has left curl.
    void forget_closed_sockets() noexcept;

    // curl's timer callback: when to call curl_multi_socket_action with CURL_SOCKET_TIMEOUT next.
    // -1 deletes the timer. 0 asks for a call as soon as possible: curl may not be re-entered from
    // here, so the call is made right after the curl call that is running returns (every curl call
    // is made by after_curl_call's callers, under the lock). curl moves its timer for nearly every
    // request, mostly to far-off times; the runtime's timer is only moved when the new time is
    // earlier than the pending wait, and a wait that ends before curl's time merely starts the next
    // one.
    static int on_timer(CURLM*, long timeout_ms, void* clientp);

    void follow_timer(long timeout_ms);

    // The timer runs on the current transfer's loop; a wait started for an earlier loop is left to
    // end as cancelled.
    void wait_for_deadline();

    // Waits for each readiness that curl wants and that no wait covers yet.
    void watch(const std::shared_ptr<SocketWatch>& socket);

    // Watches the kept connection of a resting engine for anything the origin sends. Under the
    // lock.
    void watch_idle(const std::shared_ptr<SocketWatch>& socket);

    // A wait that curl no longer asked for by the time it completes is dropped.
    void on_ready(const std::shared_ptr<SocketWatch>& socket, std::uint64_t round,
                  boost::system::error_code ec, int poll, int event);

    void act(curl_socket_t fd, int events);

    // Runs what a curl call left to do: the "as soon as possible" timeout it may have asked for,
    // and the answer of the transfer it finished.
    void after_curl_call();

    void complete(Transfer& transfer, CURLcode result);

    // Sends the request again for the next hop of a redirect within the origin.
    void follow(Transfer& transfer, const NextHop& hop);

    void finish(Transfer& transfer, ProxyResult result) noexcept;

    // Takes the transfer out of curl and keeps its handle for the engine's next transfer. Its
    // connection stays kept when the exchange had ended; an abandoned exchange's connection is
    // closed.
    void release(Transfer& transfer) noexcept;

    ProxyClient* owner_;
    CURLSH* share_ = nullptr;
    std::mutex mutex_;
    CURLM* multi_ = nullptr;
    // The transfer that the engine serves, and the loop it serves it on.
    std::shared_ptr<Transfer> current_;
    asio::io_context* loop_ = nullptr;
    // The previous transfer's handle, kept for the next one.
    CURL* easy_ = nullptr;
    // curl's timer: the runtime's timer on the loop it was made for, when curl wants to be called
    // next, and whether the runtime's timer has a wait pending.
    std::optional<asio::steady_timer> timer_;
    asio::io_context* timer_loop_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::uint64_t timer_generation_ = 0;
    bool timer_waiting_ = false;
    bool timeout_due_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    // The answer of the transfer that ended, for the HTTP layer.
    std::optional<PendingAnswer> answer_;
    // Set when the transfer ended: the client that the engine goes back to once it is unlocked.
    std::shared_ptr<ProxyClient> returning_;
    // Set when a socket or the timer could not be followed: what went wrong. Such an engine is not
    // used again.
    std::array<char, 128> broken_{};
    // In the client's pool, until the deadline, on the rest timer.
    bool resting_ = false;
    std::chrono::steady_clock::time_point rest_deadline_;
    std::optional<asio::steady_timer> rest_timer_;
    asio::io_context* rest_timer_loop_ = nullptr;
    std::uint64_t rest_timer_generation_ = 0;
    bool rest_timer_waiting_ = false;
    // Set when the rest ended by the origin or by the timer: the engine leaves the pool once it is
    // unlocked.
    bool leave_requested_ = false;
};

}  // namespace velmo::proxy_detail
