#include "proxy/proxy.h"

#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/config.h"

namespace velmo {
namespace {

namespace asio = boost::asio;

// A longer chain of redirects is a send error.
constexpr long MAX_REDIRECTS = 10;
// A connection to the origin that has been idle this long is closed instead of reused.
constexpr long IDLE_CONNECTION_LIMIT_SECONDS = 90;
// No connect time-out: curl reads 0 as "its default of 300 s", so the largest value it takes stands
// for none.
constexpr long NO_CONNECT_TIMEOUT_MS = LONG_MAX;
// curl's timer can ask for waits (from the connect "time-out" above) that overflow the clock's
// arithmetic. A shorter wait only makes curl look at its transfers early, which it tolerates.
constexpr std::chrono::hours LONGEST_TIMER_WAIT{24};

// Idle connections kept for reuse, each with its engine. Keeping only a few per transfer in
// progress, as curl does by default, closed most of the connections that a burst of requests opened
// once a lull followed, and the next burst opened them anew.
constexpr std::size_t IDLE_CONNECTION_POOL_SIZE = 512;
// An idle engine holds three descriptors: its kept connection and the wake-up socket pair that curl
// makes for every multi handle.
constexpr std::size_t DESCRIPTORS_PER_IDLE_ENGINE = 3;
// Idle engines hold at most this fraction (one part in so many) of the descriptor limit, which is
// read when an engine comes back, since it may be raised while the program runs. The rest is for
// the listener, the browsers' connections, the relays and the transfers in progress: a pool that
// grew to the size of a burst once starved the listener until the next proxied request came.
constexpr std::size_t IDLE_DESCRIPTOR_SHARE = 4;

// curl's buffer for the reply: each readiness of the origin's socket is followed by one read of at
// most this much, so curl's default of 16 KiB made a large reply cost a round through the runtime
// per 16 KiB.
constexpr long DOWNLOAD_BUFFER_SIZE = 256 * 1024;

// Reply bodies are allocated and freed on every worker thread, each with its own malloc arena.
// glibc's default trims an arena's free top back to the system once it exceeds twice the largest
// block recently freed, so that each few large replies the next one faulted in every page of its
// body anew (a 1 MiB reply cost more in page faults than in copying). Bodies up to
// REPLY_HEAP_LIMIT come from the arenas, and an arena keeps up to ARENA_KEEP_LIMIT of free top:
// enough for a few dozen 1 MiB replies at once on one worker, which a smaller limit turned back
// into page faults.
constexpr int REPLY_HEAP_LIMIT = 4 * 1024 * 1024;
constexpr int ARENA_KEEP_LIMIT = 32 * 1024 * 1024;

// The most room made for a reply body ahead of its arrival, on the strength of its declared length.
constexpr curl_off_t REPLY_RESERVE_LIMIT = 64 * 1024 * 1024;

// Freed bodies stay with the arenas (see REPLY_HEAP_LIMIT): a few hundred large replies held for
// slow clients left hundreds of MiB with the allocator after the clients had gone. Releasing a body
// of at least TRIM_WORTHY_BODY_SIZE (below it, bodies came from the arenas under the allocator's
// defaults too) arms one trim of every arena. The trim waits for TRIM_QUIET_TIME without such a
// release, so that a steady flow of large replies goes on reusing its memory instead of faulting it
// in anew, but for at most TRIM_LONGEST_DELAY, so that a trickle does not keep an earlier burst's
// memory for ever.
constexpr std::size_t TRIM_WORTHY_BODY_SIZE = 128 * 1024;
constexpr std::chrono::seconds TRIM_QUIET_TIME{1};
constexpr std::chrono::seconds TRIM_LONGEST_DELAY{10};

// curl's buffer for the request body: large enough to take a whole piece of the browser's body in
// one call.
constexpr long UPLOAD_BUFFER_SIZE = 256 * 1024;

// A diagnostic line shows at most this much of a request's path, which may be very long.
constexpr std::size_t LOGGED_PATH_LIMIT = 200;

// The methods that go to the origin. CONNECT and extension methods are declined.
constexpr std::string_view FORWARDED_METHODS[] = {"OPTIONS", "GET",  "POST",  "PUT",
                                                  "DELETE",  "HEAD", "TRACE", "PATCH"};

// Writes one log line, made of `parts` and a newline, to standard output in one system call, so
// that the line is out (flushed) at once. Lines that fit the pipe's atomic size go out side by side
// under a shared lock; a longer one, which a pipe may take in pieces, takes the lock alone, so that
// no line is ever split by another.
void write_log_line(std::initializer_list<std::string_view> parts) {
    static std::shared_mutex log_lock;
    std::array<iovec, 8> pieces;
    std::size_t count = 0;
    std::size_t length = 0;
    for (const auto part : parts) {
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
        length += part.size();
    }
    pieces[count++] = {const_cast<char*>("\n"), 1};
    length += 1;
    const auto write_all = [&] {
        std::size_t first = 0;
        while (first < count) {
            const ssize_t n =
                ::writev(STDOUT_FILENO, &pieces[first], static_cast<int>(count - first));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // A partial write: skip what went out and write the rest.
            auto left = static_cast<std::size_t>(n);
            while (first < count && left >= pieces[first].iov_len) {
                left -= pieces[first++].iov_len;
            }
            if (first < count) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
    };
    if (length <= PIPE_BUF) {
        std::shared_lock lock(log_lock);
        write_all();
    } else {
        std::unique_lock lock(log_lock);
        write_all();
    }
}

std::string error_description(std::string_view kind, const std::string& url) {
    std::string text(kind);
    if (!url.empty()) {
        text.append(" for url (").append(url).append(")");
    }
    return text;
}

std::string lower_case(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return std::tolower(c); });
    return lowered;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Gives the memory that freed reply bodies left in the arenas back to the system, once per lull.
// Runs on a thread of its own, which sleeps until a trim is armed: a trim walks every arena and
// can take a while after a burst, which a worker would spend away from its connections, and the
// thread depends on no connection's event loop, which may be gone when the last body is freed.
class MemoryTrimmer {
  public:
    MemoryTrimmer() {
        std::thread([this] { run(); }).detach();
    }

    void note_release() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        last_release_ = now;
        if (!armed_) {
            armed_ = true;
            armed_at_ = now;
            changed_.notify_one();
        }
    }

  private:
    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return armed_; });
            const auto due =
                std::min(last_release_ + TRIM_QUIET_TIME, armed_at_ + TRIM_LONGEST_DELAY);
            if (std::chrono::steady_clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            armed_ = false;
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    std::chrono::steady_clock::time_point armed_at_;
    std::chrono::steady_clock::time_point last_release_;
};

// Notes that a body of `size` bytes is being freed.
void note_body_release(std::size_t size) noexcept {
    if (size < TRIM_WORTHY_BODY_SIZE) {
        return;
    }
    try {
        // Never destroyed: bodies may be freed while the process exits.
        static auto* const trimmer = new MemoryTrimmer;
        trimmer->note_release();
    } catch (const std::exception& e) {
        // Without its thread the memory stays with the allocator, which reuses it.
        std::fprintf(stderr, "proxy: giving memory back is not possible: %s\n", e.what());
    }
}

// Settings read from the environment once, when the client is made.
struct ClientSettings {
    // libcurl reads only the lower-case http_proxy (a guard against CGI's HTTP_PROXY request
    // header), but the environment of a desktop program may carry the upper-case spelling.
    std::optional<std::string> upper_case_http_proxy;
    // OpenSSL-based programs honour these in place of the system's trusted roots; libcurl does not
    // read them.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

ClientSettings read_client_settings() {
    ClientSettings settings;
    if (!environment("http_proxy")) {
        settings.upper_case_http_proxy = environment("HTTP_PROXY");
    }
    settings.ca_file = environment("SSL_CERT_FILE");
    settings.ca_dir = environment("SSL_CERT_DIR");
    return settings;
}

class ProxyClient;
class Engine;

// The origin's header fields as they arrived: lower-case names, trimmed values.
using ReceivedFields = std::vector<std::pair<std::string, std::string>>;

// The fields grouped by name: each name at its first place, followed by its later values in their
// order. Most replies repeat no name and pass unchanged.
ReceivedFields group_by_name(ReceivedFields fields) {
    const auto repeats = [&] {
        for (std::size_t i = 1; i < fields.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (fields[i].first == fields[j].first) {
                    return true;
                }
            }
        }
        return false;
    };
    if (!repeats()) {
        return fields;
    }
    ReceivedFields grouped;
    grouped.reserve(fields.size());
    std::vector<bool> taken(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (taken[i]) {
            continue;
        }
        for (std::size_t j = i; j < fields.size(); ++j) {
            if (!taken[j] && fields[j].first == fields[i].first) {
                taken[j] = true;
                grouped.push_back(std::move(fields[j]));
            }
        }
    }
    return grouped;
}

// One exchange with the origin. Built on the calling thread; from the moment it is started, touched
// only under its engine's lock.
struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer();

    std::shared_ptr<ProxyClient> client;
    std::shared_ptr<Engine> engine;
    // The event loop of the connection that asked: the exchange's sockets are watched there, so
    // that its work runs on the thread that waits for its answer.
    asio::io_context* loop = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_fields = nullptr;
    std::string url;
    std::function<void(ProxyResult)> done;
    // Answered or abandoned: nothing more may happen to the exchange.
    bool finished = false;
    // Set once `done` has been called; read by the browser's side, which need not abandon such an
    // exchange.
    std::atomic<bool> answered = false;

    // The browser's body: the chunk being sent (owned by the HTTP layer until the next read) and
    // how the stream stands.
    std::shared_ptr<RequestBody> body;
    std::string_view chunk;
    bool chunk_requested = false;
    bool body_ended = false;
    bool body_failed = false;

    // The reply being received. A new status line (an interim answer, the next hop of a redirect, a
    // proxy's CONNECT answer) starts it afresh; lines after the end of a head and before the next
    // status line are trailers, which are not part of the reply.
    ReceivedFields fields;
    std::string reply_body;
    bool head_complete = false;
    bool final_head_complete = false;
    int head_status = 0;

    // Set once the engine has taken the transfer; until then the engine is the transfer's to give
    // back.
    bool started = false;
    // What went wrong inside one of curl's callbacks, which cannot end the exchange themselves:
    // they make curl end it, and its end reports this. Empty when nothing did.
    std::array<char, 128> failure{};
};

// Keeps what went wrong in a callback for the exchange's end. Never throws.
void note_failure(Transfer& transfer, const char* what) noexcept {
    std::snprintf(transfer.failure.data(), transfer.failure.size(), "%s", what);
}

// A socket that curl wants watched, as curl's socket callback last described it. Sockets that the
// engine opened for curl stay registered until curl closes them, so that a kept connection is not
// registered anew for every request; a socket that curl made itself (its resolver's wake-up pair)
// is watched only between curl's first mention of it and its removal. The descriptor is registered
// with the event loop of the transfer that last wanted the socket watched, and moves when a
// transfer of another loop reuses the connection.
struct SocketWatch {
    SocketWatch(curl_socket_t fd, bool owned) : fd(fd), owned(owned) {}

    std::optional<asio::posix::stream_descriptor> descriptor;
    asio::io_context* loop = nullptr;
    curl_socket_t fd;
    bool owned;
    int wanted = CURL_POLL_NONE;
    bool read_waiting = false;
    bool write_waiting = false;
    bool closed = false;
    // Counts the descriptor's moves between loops: a wait started before a move is recognised by
    // its older number when it completes, and ignored.
    std::uint64_t round = 0;
};

// Ends a timer's pending wait, if any. A failure there leaves the wait to end by itself, which the
// waits here tolerate.
void cancel_quietly(std::optional<asio::steady_timer>& timer) noexcept {
    try {
        if (timer) {
            timer->cancel();
        }
    } catch (const std::exception&) {
    }
}

// An answer to hand to the HTTP layer once the engine's lock is released.
using PendingAnswer = std::pair<std::function<void(ProxyResult)>, ProxyResult>;

// The answer to an exchange that failed on this side: a 502 once the origin's reply had begun (the
// browser learns that the gateway failed), otherwise none.
ProxyResult failed_exchange(const Transfer& transfer) {
    if (transfer.final_head_complete) {
        return ProxyReply{.status = 502};
    }
    return std::nullopt;
}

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
// ends the rest after IDLE_CONNECTION_LIMIT_SECONDS. Either makes the engine leave the pool and
// close its connection, so that no idle engine holds descriptors for a connection that is gone or
// stale, and an idle program with an empty pool has nothing to wake up for.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    Engine(ProxyClient& owner, CURLSH* share, asio::io_context& loop)
        : owner_(&owner), share_(share), loop_(&loop) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // The client keeps idle engines, each with its connection; a transfer that needs another
        // connection (a redirect to another host) keeps the newest one.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    }

    ~Engine() { close_handles(); }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the engine's rest in the client's pool: watches its kept connection and starts the
    // timer that ends the rest. Called by the client, with its pool locked and the engine not.
    // Throws when the runtime cannot take the waits.
    void rest() {
        std::lock_guard lock(mutex_);
        resting_ = true;
        rest_deadline_ =
            std::chrono::steady_clock::now() + std::chrono::seconds(IDLE_CONNECTION_LIMIT_SECONDS);
        // A wait that a rest before this one started stays: it ends before the new deadline and
        // then waits for the rest of the time, which spares moving the timer at every request.
        if (!rest_timer_waiting_ || rest_timer_loop_ != loop_) {
            wait_for_rest_deadline();
        }
        for (const auto& [fd, socket] : sockets_) {
            // A read wait that the last transfer left pending serves as the watch.
            if (socket->owned && !socket->closed && socket->descriptor && !socket->read_waiting) {
                socket->read_waiting = true;
                socket->descriptor->async_wait(
                    asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this(), socket,
                     round = socket->round](boost::system::error_code ec) {
                        self->on_ready(socket, round, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                    });
            }
        }
    }

    // Ends the rest: the engine is lent to a transfer. Called by the client, with its pool locked.
    // A pending wait of the rest timer is left to end by itself, at most once.
    void wake() noexcept {
        std::lock_guard lock(mutex_);
        resting_ = false;
    }

    // Closes the engine's connection and handles and ends its waits, so that its descriptors are
    // free at once and nothing of it wakes the runtime again. For an engine that no pool keeps
    // and no transfer uses.
    void leave() noexcept {
        std::lock_guard lock(mutex_);
        resting_ = false;
        cancel_quietly(rest_timer_);
        deadline_.reset();
        cancel_quietly(timer_);
        close_handles();
    }

    // The easy handle for the engine's next transfer, reset to curl's defaults: the previous
    // transfer's handle, or a new one. Null when curl cannot make one. Called
    // while the engine is lent to no running transfer.
    CURL* take_easy() {
        CURL* easy = std::exchange(easy_, nullptr);
        if (easy != nullptr) {
            // A reset keeps the handle's share.
            curl_easy_reset(easy);
        } else if ((easy = curl_easy_init()) != nullptr) {
            curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        }
        if (easy != nullptr) {
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        }
        return easy;
    }

    // Hands a built transfer to curl, which sends the request from here when the kept connection
    // can take it. Any thread.
    void start(const std::shared_ptr<Transfer>& transfer) {
        locked([&] {
            if (transfer->finished) {
                return;
            }
            transfer->started = true;
            loop_ = transfer->loop;
            current_ = transfer;
            if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy);
                rc != CURLM_OK) {
                current_ = nullptr;
                std::fprintf(stderr, "proxy: starting the request failed: %s\n",
                             curl_multi_strerror(rc));
                finish(*transfer, std::nullopt);
                return;
            }
            after_curl_call();
        });
    }

    // Drops a transfer that the browser no longer waits for. Any thread.
    void abandon(const std::shared_ptr<Transfer>& transfer) {
        locked([&] {
            if (transfer->finished) {
                return;
            }
            transfer->finished = true;
            transfer->done = nullptr;
            release(*transfer);
            after_curl_call();
        });
    }

    // Takes the browser's next body chunk, or the end or failure of the body, and lets the paused
    // transfer go on. Outside any curl call.
    void take_chunk(Transfer& transfer, std::error_code ec, std::string_view bytes) {
        locked([&] {
            transfer.chunk_requested = false;
            if (ec) {
                transfer.body_failed = true;
            } else if (bytes.empty()) {
                transfer.body_ended = true;
            } else {
                transfer.chunk = bytes;
            }
            if (!transfer.finished) {
                curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
                after_curl_call();
            }
        });
    }

  private:
    // Runs `work` under the lock, then calls the answer it produced and gives the engine back to
    // the client once its transfer has ended, or takes it out of the pool when its rest ended, so
    // that none of this runs while the engine is locked. An exception from `work` ends the
    // transfer in progress; none leaves.
    template <class Work>
    void locked(Work&& work) noexcept;

    // The rest timer runs on the loop of the engine's last transfer. Under the lock.
    void wait_for_rest_deadline() {
        if (rest_timer_loop_ != loop_) {
            rest_timer_.emplace(*loop_);
            rest_timer_loop_ = loop_;
        }
        rest_timer_->expires_at(rest_deadline_);
        rest_timer_waiting_ = true;
        const auto generation = ++rest_timer_generation_;
        rest_timer_->async_wait(
            [self = shared_from_this(), generation](boost::system::error_code ec) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                self->locked([&] {
                    if (generation != self->rest_timer_generation_) {
                        return;
                    }
                    self->rest_timer_waiting_ = false;
                    if (!self->resting_) {
                        return;
                    }
                    if (self->rest_deadline_ > std::chrono::steady_clock::now()) {
                        try {
                            self->wait_for_rest_deadline();
                            return;
                        } catch (const std::exception&) {
                            // Without its timer the engine would rest for ever: it leaves now.
                        }
                    }
                    self->leave_requested_ = true;
                });
            });
    }

    // Closes the kept connection (through on_close_socket, while the watches still exist) and the
    // handles. Under the lock, or from the destructor.
    void close_handles() noexcept {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
            easy_ = nullptr;
        }
        // Sockets that curl did not close: its own (which it closes itself) stop being watched,
        // ours are closed.
        for (const auto& [fd, socket] : sockets_) {
            socket->closed = true;
            boost::system::error_code ignored;
            if (!socket->owned) {
                if (socket->descriptor) {
                    socket->descriptor->release();
                }
            } else if (socket->descriptor) {
                socket->descriptor->close(ignored);
            } else {
                ::close(fd);
            }
        }
        sockets_.clear();
    }

    // Ends the transfer in progress after a failure on this side, with one diagnostic line.
    void fail(Transfer& transfer, const char* what) noexcept {
        std::fprintf(stderr, "proxy: the exchange with %s failed: %s\n", transfer.url.c_str(),
                     what);
        if (!transfer.finished) {
            finish(transfer, failed_exchange(transfer));
        }
    }

    // Every socket of the process is close-on-exec, so that none leaks into the programs it starts.
    // Runs inside a curl call, so under the lock.
    static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
        auto& self = *static_cast<Engine*>(clientp);
        const int fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            return CURL_SOCKET_BAD;
        }
        if (const auto stale = self.sockets_.find(fd); stale != self.sockets_.end()) {
            // A socket of curl's own that it closed without saying so had this number; the number
            // now belongs to the new socket, which the stale watch must not close.
            stale->second->closed = true;
            if (stale->second->descriptor) {
                stale->second->descriptor->release();
            }
            self.sockets_.erase(stale);
        }
        try {
            self.sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, true));
        } catch (const std::exception& e) {
            // curl reports the connection as failed.
            std::fprintf(stderr, "proxy: watching a new connection failed: %s\n", e.what());
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int on_close_socket(void* clientp, curl_socket_t fd) {
        auto& self = *static_cast<Engine*>(clientp);
        const auto it = self.sockets_.find(fd);
        if (it == self.sockets_.end()) {
            return ::close(fd);
        }
        auto& socket = *it->second;
        socket.closed = true;
        int result = 0;
        if (socket.descriptor) {
            boost::system::error_code ec;
            socket.descriptor->close(ec);
            result = ec ? -1 : 0;
        } else {
            result = ::close(fd);
        }
        self.sockets_.erase(it);
        return result;
    }

    // curl's socket callback: which socket to watch for what. Runs inside curl calls, so under the
    // lock; it makes no curl calls itself. A socket that cannot be watched breaks the engine: curl
    // gives up on the multi handle, and the transfer ends once the curl call has returned.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* clientp, void*) {
        auto& self = *static_cast<Engine*>(clientp);
        try {
            self.follow_socket(fd, what);
            return 0;
        } catch (const std::exception& e) {
            self.note_broken(e.what());
            return -1;
        }
    }

    void note_broken(const char* what) noexcept {
        if (broken_.front() == '\0') {
            std::snprintf(broken_.data(), broken_.size(), "%s", what);
        }
    }

    void follow_socket(curl_socket_t fd, int what) {
        auto it = sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == sockets_.end()) {
                return;
            }
            auto& socket = *it->second;
            socket.wanted = CURL_POLL_NONE;
            if (!socket.owned) {
                // curl closes this socket itself; the descriptor only stops watching it.
                socket.closed = true;
                if (socket.descriptor) {
                    socket.descriptor->release();
                }
                sockets_.erase(it);
            }
            // A wait left pending on an idle connection stays in place: it watches the connection
            // while the engine rests (see rest()), or serves the connection's next transfer on the
            // same loop without being armed anew.
            return;
        }
        if (it == sockets_.end()) {
            it = sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, false)).first;
        }
        place(*it->second);
        it->second->wanted = what;
        watch(it->second);
    }

    // Registers the socket with the current transfer's loop unless it is registered there already.
    void place(SocketWatch& socket) {
        if (socket.loop == loop_) {
            return;
        }
        if (socket.descriptor) {
            socket.descriptor->release();
        }
        socket.read_waiting = socket.write_waiting = false;
        ++socket.round;
        socket.descriptor.emplace(*loop_, socket.fd);
        socket.loop = loop_;
    }

    // curl's timer callback: when to call curl_multi_socket_action with CURL_SOCKET_TIMEOUT next.
    // -1 deletes the timer. 0 asks for a call as soon as possible: curl may not be re-entered from
    // here, so the call is made right after the curl call that is running returns (every curl call
    // is made by after_curl_call's callers, under the lock). curl moves its timer for nearly every
    // request, mostly to far-off times; the runtime's timer is only moved when the new time is
    // earlier than the pending wait, and a wait that ends before curl's time merely starts the next
    // one.
    static int on_timer(CURLM*, long timeout_ms, void* clientp) {
        auto& self = *static_cast<Engine*>(clientp);
        try {
            self.follow_timer(timeout_ms);
            return 0;
        } catch (const std::exception& e) {
            self.note_broken(e.what());
            return -1;
        }
    }

    void follow_timer(long timeout_ms) {
        timeout_due_ = timeout_ms == 0;
        if (timeout_ms <= 0) {
            deadline_.reset();
            return;
        }
        deadline_ = std::chrono::steady_clock::now() +
                    std::min<std::chrono::steady_clock::duration>(
                        std::chrono::milliseconds(timeout_ms), LONGEST_TIMER_WAIT);
        if (!timer_waiting_ || timer_loop_ != loop_ || timer_->expiry() > *deadline_) {
            wait_for_deadline();
        }
    }

    // The timer runs on the current transfer's loop; a wait started for an earlier loop is left to
    // end as cancelled.
    void wait_for_deadline() {
        if (timer_loop_ != loop_) {
            timer_.emplace(*loop_);
            timer_loop_ = loop_;
        }
        timer_->expires_at(*deadline_);
        timer_waiting_ = true;
        const auto generation = ++timer_generation_;
        timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            self->locked([&] {
                if (generation != self->timer_generation_) {
                    return;
                }
                self->timer_waiting_ = false;
                if (!self->deadline_) {
                    return;
                }
                if (*self->deadline_ > std::chrono::steady_clock::now()) {
                    self->wait_for_deadline();
                    return;
                }
                self->deadline_.reset();
                self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        });
    }

    // Waits for each readiness that curl wants and that no wait covers yet.
    void watch(const std::shared_ptr<SocketWatch>& socket) {
        const auto arm = [&](int poll, bool& waiting, asio::posix::descriptor_base::wait_type type,
                             int action) {
            if ((socket->wanted & poll) == 0 || waiting) {
                return;
            }
            waiting = true;
            socket->descriptor->async_wait(
                type, [self = shared_from_this(), socket, round = socket->round, poll,
                       action](boost::system::error_code ec) {
                    self->on_ready(socket, round, ec, poll, action);
                });
        };
        arm(CURL_POLL_IN, socket->read_waiting, asio::posix::descriptor_base::wait_read,
            CURL_CSELECT_IN);
        arm(CURL_POLL_OUT, socket->write_waiting, asio::posix::descriptor_base::wait_write,
            CURL_CSELECT_OUT);
    }

    // A wait that curl no longer asked for by the time it completes is dropped.
    void on_ready(const std::shared_ptr<SocketWatch>& socket, std::uint64_t round,
                  boost::system::error_code ec, int poll, int event) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        locked([&] {
            if (socket->round != round) {
                return;
            }
            (poll == CURL_POLL_IN ? socket->read_waiting : socket->write_waiting) = false;
            if (socket->closed) {
                return;
            }
            if (!(socket->wanted & poll)) {
                if (resting_ && poll == CURL_POLL_IN && socket->owned) {
                    // Bytes, an end or an error on the kept connection of a resting engine.
                    leave_requested_ = true;
                }
                return;
            }
            act(socket->fd, ec ? CURL_CSELECT_ERR : event);
            if (!socket->closed && socket->round == round) {
                watch(socket);
            }
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        after_curl_call();
    }

    // Runs what a curl call left to do: the "as soon as possible" timeout it may have asked for,
    // and the answer of the transfer it finished.
    void after_curl_call() {
        while (timeout_due_) {
            timeout_due_ = false;
            int running = 0;
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE && current_ &&
                message->easy_handle == current_->easy) {
                auto transfer = current_;
                complete(*transfer, message->data.result);
            }
        }
        if (broken_.front() != '\0' && current_) {
            auto transfer = current_;
            fail(*transfer, broken_.data());
        }
        // Removing the finished transfer may ask for another timeout.
        if (timeout_due_) {
            after_curl_call();
        }
    }

    void complete(Transfer& transfer, CURLcode result) {
        if (transfer.failure.front() != '\0') {
            fail(transfer, transfer.failure.data());
            return;
        }
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_OK) {
            ProxyReply reply{.status = static_cast<unsigned>(status),
                             .fields = group_by_name(std::move(transfer.fields))};
            reply.body = std::move(transfer.reply_body);
            reply.release = ReplyBodyRelease(reply.body.capacity());
            finish(transfer, std::move(reply));
            return;
        }
        const char* effective_url = nullptr;
        curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective_url);
        const std::string url = effective_url != nullptr ? effective_url : transfer.url;
        if (transfer.final_head_complete && result != CURLE_TOO_MANY_REDIRECTS) {
            // The origin's answer had begun; its body broke off. The browser learns that the
            // gateway failed.
            std::fprintf(stderr, "proxy: reading the reply body for %s failed: %s\n", url.c_str(),
                         curl_easy_strerror(result));
            finish(transfer, ProxyReply{.status = 502});
            return;
        }
        const std::string_view kind = result == CURLE_TOO_MANY_REDIRECTS
                                          ? "error following redirect"
                                          : "error sending request";
        write_log_line({"send request error: ", error_description(kind, url)});
        finish(transfer, std::nullopt);
    }

    void finish(Transfer& transfer, ProxyResult result) noexcept {
        transfer.finished = true;
        auto done = std::move(transfer.done);
        release(transfer);
        if (done) {
            transfer.answered.store(true, std::memory_order_release);
            answer_.emplace(std::move(done), std::move(result));
        }
    }

    // Takes the transfer out of curl and keeps its handle for the engine's next transfer. Its
    // connection stays kept when the exchange had ended; an abandoned exchange's connection is
    // closed.
    void release(Transfer& transfer) noexcept {
        if (!current_ || current_.get() != &transfer) {
            return;
        }
        auto keep = std::move(current_);
        curl_multi_remove_handle(multi_, transfer.easy);
        easy_ = std::exchange(transfer.easy, nullptr);
        // The HTTP layer's body may hold this transfer in a pending read; the chunk it refers to is
        // no longer ours to touch.
        transfer.chunk = {};
        returning_ = transfer.client;
    }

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

// The one HTTP client of the process: settings read once, the TLS sessions that its engines share
// (so that a new connection resumes a session that another engine began), and the idle engines
// with their kept connections. Idle engines are kept per loop, so that a connection mostly stays
// on the thread that last used it; a loop that has none borrows another loop's.
class ProxyClient : public std::enable_shared_from_this<ProxyClient> {
  public:
    ProxyClient() : settings_(read_client_settings()) {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ProxyClient::lock_shared);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ProxyClient::unlock_shared);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    const ClientSettings& settings() const { return settings_; }

    // An idle engine for a transfer of `loop`: the one that loop used last, another loop's, or a
    // new one. Any thread.
    std::shared_ptr<Engine> lend_engine(asio::io_context& loop) {
        {
            std::lock_guard lock(pool_mutex_);
            auto* source = &idle_[&loop];
            if (source->empty()) {
                for (auto& [_, engines] : idle_) {
                    if (!engines.empty()) {
                        source = &engines;
                        break;
                    }
                }
            }
            if (!source->empty()) {
                auto engine = std::move(source->back());
                source->pop_back();
                --idle_count_;
                engine->wake();
                return engine;
            }
        }
        return std::make_shared<Engine>(*this, share_, loop);
    }

    // Takes back an engine whose transfer has ended, unless the pool is full. False when it is not
    // taken: the caller then closes it. Any thread, with the engine unlocked.
    bool take_back(const std::shared_ptr<Engine>& engine, asio::io_context& loop) noexcept {
        std::lock_guard lock(pool_mutex_);
        if (idle_count_ >= idle_engine_limit()) {
            return false;
        }
        std::vector<std::shared_ptr<Engine>>* engines = nullptr;
        try {
            engines = &idle_[&loop];
            engines->push_back(engine);
        } catch (const std::exception&) {
            // No room to keep it: the connection is closed instead.
            return false;
        }
        try {
            engine->rest();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "proxy: keeping a connection failed: %s\n", e.what());
            engines->pop_back();
            engine->wake();
            return false;
        }
        ++idle_count_;
        return true;
    }

    // Takes an engine whose rest ended out of the pool and closes it; one that was lent meanwhile
    // stays with its transfer. Any thread, with the engine unlocked.
    void drop_idle(const std::shared_ptr<Engine>& engine) noexcept {
        {
            std::lock_guard lock(pool_mutex_);
            const auto found = [&] {
                for (auto& [_, engines] : idle_) {
                    if (const auto it = std::ranges::find(engines, engine); it != engines.end()) {
                        engines.erase(it);
                        return true;
                    }
                }
                return false;
            }();
            if (!found) {
                return;
            }
            --idle_count_;
        }
        engine->leave();
    }

  private:
    static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
        static_cast<ProxyClient*>(userptr)->shared_locks_[data].lock();
    }

    static void unlock_shared(CURL*, curl_lock_data data, void* userptr) {
        static_cast<ProxyClient*>(userptr)->shared_locks_[data].unlock();
    }

    // How many idle engines the descriptor limit leaves room for, up to the pool's size.
    static std::size_t idle_engine_limit() noexcept {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return IDLE_CONNECTION_POOL_SIZE;
        }
        return std::min<std::size_t>(
            IDLE_CONNECTION_POOL_SIZE,
            limit.rlim_cur / IDLE_DESCRIPTOR_SHARE / DESCRIPTORS_PER_IDLE_ENGINE);
    }

    const ClientSettings settings_;
    CURLSH* share_ = nullptr;
    // One lock per kind of data that curl shares, as its share interface asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shared_locks_;
    std::mutex pool_mutex_;
    // Idle engines by the loop that used them last, the most recently used last.
    std::unordered_map<asio::io_context*, std::vector<std::shared_ptr<Engine>>> idle_;
    std::size_t idle_count_ = 0;
};

template <class Work>
void Engine::locked(Work&& work) noexcept {
    std::optional<PendingAnswer> answer;
    std::shared_ptr<ProxyClient> client;
    asio::io_context* loop = nullptr;
    bool broken = false;
    bool leaving = false;
    {
        std::lock_guard lock(mutex_);
        try {
            work();
        } catch (const std::exception& e) {
            if (current_) {
                auto transfer = current_;
                fail(*transfer, e.what());
            }
        }
        answer = std::move(answer_);
        answer_.reset();
        client = std::move(returning_);
        loop = loop_;
        broken = broken_.front() != '\0';
        leaving = std::exchange(leave_requested_, false);
    }
    const auto self = shared_from_this();
    if (client && (broken || !client->take_back(self, *loop))) {
        leave();
    }
    if (leaving) {
        owner_->drop_idle(self);
    }
    if (answer) {
        try {
            answer->first(std::move(answer->second));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "proxy: handing over an answer failed: %s\n", e.what());
        }
    }
}

Transfer::~Transfer() {
    if (engine && !started) {
        // Built but never started: the engine goes back unused.
        if (!client->take_back(engine, *loop)) {
            engine->leave();
        }
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(request_fields);
    note_body_release(reply_body.capacity());
}

// The shared client, made by the first request that needs it; later callers, and callers that
// arrive while it is being made, get the same one. Never destroyed: connections and threads may
// still use it at exit.
const std::shared_ptr<ProxyClient>& proxy_client() {
    static const auto* client = [] {
        mallopt(M_MMAP_THRESHOLD, REPLY_HEAP_LIMIT);
        mallopt(M_TRIM_THRESHOLD, ARENA_KEEP_LIMIT);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new std::shared_ptr<ProxyClient>(std::make_shared<ProxyClient>());
    }();
    return *client;
}

// Requests the next chunk of the browser's body for a transfer that curl has paused for lack of
// one. The body may answer at once, inside the curl call that asked: the chunk is taken on the
// transfer's loop once that call has returned.
void request_chunk(const std::shared_ptr<Transfer>& transfer) {
    transfer->chunk_requested = true;
    transfer->body->read_some([transfer](std::error_code ec, std::string_view bytes) {
        try {
            asio::post(*transfer->loop, [transfer, ec, bytes] {
                transfer->engine->take_chunk(*transfer, ec, bytes);
            });
        } catch (const std::exception& e) {
            // The transfer stays paused until the browser's side abandons it.
            std::fprintf(stderr, "proxy: passing on the request body for %s failed: %s\n",
                         transfer->url.c_str(), e.what());
        }
    });
}

// curl's callbacks run inside C code, which no exception may cross: each turns one into a failure
// that makes curl end the exchange, which then ends as failed (see Engine::complete).

size_t read_body(Transfer& transfer, char* buffer, size_t room) {
    if (transfer.body_failed) {
        return CURL_READFUNC_ABORT;
    }
    if (!transfer.chunk.empty()) {
        const size_t n = std::min(room, transfer.chunk.size());
        std::memcpy(buffer, transfer.chunk.data(), n);
        transfer.chunk.remove_prefix(n);
        return n;
    }
    if (transfer.body_ended) {
        return 0;
    }
    if (!transfer.chunk_requested) {
        request_chunk(transfer.shared_from_this());
    }
    return CURL_READFUNC_PAUSE;
}

size_t on_read(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        return read_body(transfer, buffer, size * count);
    } catch (const std::exception& e) {
        note_failure(transfer, e.what());
        return CURL_READFUNC_ABORT;
    }
}

void take_header_line(Transfer& transfer, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        transfer.fields.clear();
        transfer.reply_body.clear();
        transfer.head_complete = false;
        transfer.final_head_complete = false;
        // "HTTP/1.1 200 OK", "HTTP/2 200": the code follows the first blank.
        const auto blank = line.find(' ');
        transfer.head_status = blank == std::string_view::npos
                                   ? 0
                                   : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
        return;
    }
    if (transfer.head_complete) {
        return;
    }
    if (line.empty()) {
        transfer.head_complete = true;
        const int status = transfer.head_status;
        const bool redirect = status >= 300 && status < 400 &&
                              std::ranges::any_of(transfer.fields, [](const auto& f) {
                                  return f.first == "location";
                              });
        transfer.final_head_complete = status >= 200 && !redirect;
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field's value.
        if (!transfer.fields.empty()) {
            transfer.fields.back().second.append(" ").append(trim(line));
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return;
    }
    transfer.fields.emplace_back(lower_case(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
}

size_t on_header(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        take_header_line(transfer, std::string_view(buffer, size * count));
        return size * count;
    } catch (const std::exception& e) {
        note_failure(transfer, e.what());
        return 0;
    }
}

void take_body_bytes(Transfer& transfer, std::string_view bytes) {
    if (transfer.reply_body.empty()) {
        // Room for the whole declared body at once spares the copies of a growing string. The
        // declaration is the origin's word only, so it is trusted up to a bound.
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0) {
            transfer.reply_body.reserve(
                static_cast<size_t>(std::min<curl_off_t>(declared, REPLY_RESERVE_LIMIT)));
        }
    }
    transfer.reply_body.append(bytes);
}

size_t on_write(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        take_body_bytes(transfer, std::string_view(buffer, size * count));
        return size * count;
    } catch (const std::exception& e) {
        // Mostly a body too large for the memory left.
        note_failure(transfer, e.what());
        return CURL_WRITEFUNC_ERROR;
    }
}

// The URL as the client reads it: percent-escapes stay, characters a URL cannot carry are encoded,
// dot segments are resolved. Fails with the description of a builder error.
std::expected<std::string, std::string> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::unexpected(std::string("builder error"));
    }
    char* normalized = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &normalized, 0) != CURLUE_OK) {
        return std::unexpected(std::string("builder error"));
    }
    std::string result(normalized);
    curl_free(normalized);
    char* host = nullptr;
    const bool has_host =
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && *host != '\0';
    curl_free(host);
    if (!has_host) {
        return std::unexpected(error_description("builder error", result));
    }
    return result;
}

// Adds a line to the request's own fields; false, with the list unchanged, when curl has no memory
// for it.
bool add_request_field(curl_slist*& fields, const char* line) {
    curl_slist* longer = curl_slist_append(fields, line);
    if (longer == nullptr) {
        return false;
    }
    fields = longer;
    return true;
}

// Sets the method and the body framing. A body goes out chunk by chunk with no declared length
// (chunked on HTTP/1.1); a POST or PUT without one declares an empty body, as browsers do. False
// when curl has no memory for them.
bool set_method(CURL* easy, std::string_view method, bool has_body, curl_slist*& fields) {
    const std::string name(method);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl would otherwise label the body as a form.
        if (!add_request_field(fields, "Content-Type:")) {
            return false;
        }
        if (!has_body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        }
    } else if (method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        if (!has_body) {
            curl_easy_setopt(easy, CURLOPT_INFILESIZE, 0L);
        }
    } else if (method != "GET" || has_body) {
        if (has_body) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        }
        return curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str()) == CURLE_OK;
    }
    return true;
}

std::expected<std::shared_ptr<Transfer>, std::string> build_transfer(
    std::shared_ptr<ProxyClient> client, asio::io_context& loop, std::string_view method,
    const std::string& url_text, std::shared_ptr<RequestBody> body) {
    auto url = parse_url(url_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->client = std::move(client);
    transfer->loop = &loop;
    transfer->url = std::move(*url);
    transfer->engine = transfer->client->lend_engine(loop);
    transfer->easy = transfer->engine->take_easy();
    if (transfer->easy == nullptr) {
        return std::unexpected(std::string("builder error"));
    }
    CURL* easy = transfer->easy;
    const bool has_body = body && body->has_body() && method != "HEAD";
    if (has_body) {
        transfer->body = std::move(body);
    }

    // curl copies the texts it is given; a copy it cannot make refuses the request.
    if (curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str()) != CURLE_OK) {
        return std::unexpected(error_description("builder error", transfer->url));
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A redirect may lead to the web, never to another kind of resource (a local file, say).
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, DOWNLOAD_BUFFER_SIZE);
    // A proxy's answer to CONNECT is not the origin's reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, NO_CONNECT_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_LIMIT_SECONDS);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    const auto& settings = transfer->client->settings();
    if (settings.ca_file) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings.ca_file->c_str());
    }
    if (settings.ca_dir) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.ca_dir->c_str());
    }
    if (settings.upper_case_http_proxy && transfer->url.starts_with("http:")) {
        curl_easy_setopt(easy, CURLOPT_PROXY, settings.upper_case_http_proxy->c_str());
    }

    // The origin sees curl's own Host, "Accept: */*" and the body framing, nothing else: no waiting
    // for "100 Continue" before a body, whose first chunk may be all the browser has sent so far.
    if (!add_request_field(transfer->request_fields, "Expect:") ||
        !set_method(easy, method, has_body, transfer->request_fields)) {
        return std::unexpected(error_description("builder error", transfer->url));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_fields);
    if (has_body) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_SIZE);
    }
    return transfer;
}

class ActiveCall final : public ProxyCall {
  public:
    explicit ActiveCall(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    ~ActiveCall() override {
        if (!transfer_->answered.load(std::memory_order_acquire)) {
            transfer_->engine->abandon(transfer_);
        }
    }

  private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

void ReplyBodyRelease::notify() noexcept {
    note_body_release(std::exchange(size_, 0));
}

std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done) {
    write_log_line({"proxy_request: ", method, " ", path});

    if (std::ranges::find(FORWARDED_METHODS, method) == std::end(FORWARDED_METHODS)) {
        done(std::nullopt);
        return nullptr;
    }

    // Building may run out of memory (a long target makes long texts); the request then ends
    // declined, with a diagnostic line, and `done` is called exactly once all the same.
    std::shared_ptr<Transfer> transfer;
    try {
        std::string url = web_app_origin();
        url.append("/").append(path);
        if (!query.empty()) {
            url.append("?").append(query);
        }

        auto built = build_transfer(proxy_client(), runtime, method, url, std::move(body));
        if (!built) {
            write_log_line({"build request error: ", built.error()});
            done(std::nullopt);
            return nullptr;
        }
        transfer = std::move(*built);
        // Made before the exchange starts, so that nothing can fail once it has.
        auto call = std::make_unique<ActiveCall>(transfer);
        transfer->done = std::move(done);
        transfer->engine->start(transfer);
        return call;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy: building the request for %.*s failed: %s\n",
                     static_cast<int>(std::min(path.size(), LOGGED_PATH_LIMIT)), path.data(),
                     e.what());
        if (done) {
            done(std::nullopt);
        }
        return nullptr;
    }
}

}  // namespace velmo
