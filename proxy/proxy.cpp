#include "proxy/proxy.h"

#include <curl/curl.h>
#include <malloc.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <shared_mutex>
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

// curl's buffer for the request body: large enough to take a whole piece of the browser's body in
// one call.
constexpr long UPLOAD_BUFFER_SIZE = 256 * 1024;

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
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(request_fields);
    }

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
};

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

// An answer to hand to the HTTP layer once the engine's lock is released.
using PendingAnswer = std::pair<std::function<void(ProxyResult)>, ProxyResult>;

// One transfer at a time with its own curl multi handle and the origin connection that it keeps
// alive. The client lends idle engines to requests, so a kept connection serves whichever worker
// asks next, and a transfer's work runs on the thread of the request it serves: the request is sent
// from there and the engine's sockets are watched on that request's loop, with no hand-over to
// another thread. Every curl call on the engine's handles is made under `mutex_`, since curl lets a
// handle move between threads but never be used by two at once; the lock is hardly ever contended
// (by a late wake-up from a loop that the engine served before, say).
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    Engine(CURLSH* share, asio::io_context& loop) : share_(share), loop_(&loop) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // The client keeps idle engines, each with its connection; a transfer that needs another
        // connection (a redirect to another host) keeps the newest one.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    }

    ~Engine() {
        // Closes the kept connection through on_close_socket, while the watches still exist.
        curl_multi_cleanup(multi_);
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // When the engine's last transfer ended; read by the client's pool, under its lock.
    std::chrono::steady_clock::time_point idle_since;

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
    // Runs `work` under the lock, then calls the answers it produced and gives the engine back to
    // the client once its transfer has ended, so that neither runs while the engine is locked.
    template <class Work>
    void locked(Work&& work);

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
        self.sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, true));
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
    // lock; it makes no curl calls itself.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* clientp, void*) {
        auto& self = *static_cast<Engine*>(clientp);
        auto it = self.sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == self.sockets_.end()) {
                return 0;
            }
            auto& socket = *it->second;
            socket.wanted = CURL_POLL_NONE;
            if (!socket.owned) {
                // curl closes this socket itself; the descriptor only stops watching it.
                socket.closed = true;
                if (socket.descriptor) {
                    socket.descriptor->release();
                }
                self.sockets_.erase(it);
            }
            // A wait left pending on an idle connection is dropped when it completes; left in
            // place, it serves the connection's next transfer on the same loop without being
            // armed anew.
            return 0;
        }
        if (it == self.sockets_.end()) {
            it = self.sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, false)).first;
        }
        self.place(*it->second);
        it->second->wanted = what;
        self.watch(it->second);
        return 0;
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
        self.timeout_due_ = timeout_ms == 0;
        if (timeout_ms <= 0) {
            self.deadline_.reset();
            return 0;
        }
        self.deadline_ = std::chrono::steady_clock::now() +
                         std::min<std::chrono::steady_clock::duration>(
                             std::chrono::milliseconds(timeout_ms), LONGEST_TIMER_WAIT);
        if (!self.timer_waiting_ || self.timer_loop_ != self.loop_ ||
            self.timer_->expiry() > *self.deadline_) {
            self.wait_for_deadline();
        }
        return 0;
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
            if (socket->closed || !(socket->wanted & poll)) {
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
        // Removing the finished transfer may ask for another timeout.
        if (timeout_due_) {
            after_curl_call();
        }
    }

    void complete(Transfer& transfer, CURLcode result) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_OK) {
            ProxyReply reply{.status = static_cast<unsigned>(status),
                             .fields = group_by_name(std::move(transfer.fields))};
            reply.body = std::move(transfer.reply_body);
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

    void finish(Transfer& transfer, ProxyResult result) {
        transfer.finished = true;
        auto done = std::move(transfer.done);
        release(transfer);
        if (done) {
            transfer.answered.store(true, std::memory_order_release);
            answers_.emplace_back(std::move(done), std::move(result));
        }
    }

    // Takes the transfer out of curl and keeps its handle for the engine's next transfer. Its
    // connection stays kept when the exchange had ended; an abandoned exchange's connection is
    // closed.
    void release(Transfer& transfer) {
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
    std::vector<PendingAnswer> answers_;
    // Set when the transfer ended: the client that the engine goes back to once it is unlocked.
    std::shared_ptr<ProxyClient> returning_;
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
        std::shared_ptr<Engine> engine;
        std::vector<std::shared_ptr<Engine>> expired;
        {
            std::lock_guard lock(pool_mutex_);
            auto& own = idle_[&loop];
            if (!own.empty() && std::chrono::steady_clock::now() - own.back()->idle_since >=
                                    std::chrono::seconds(IDLE_CONNECTION_LIMIT_SECONDS)) {
                // The newest of this loop's engines has been idle too long, so have all of them:
                // their connections are closed rather than kept any longer.
                idle_count_ -= own.size();
                expired.swap(own);
            }
            auto* source = &own;
            if (source->empty()) {
                for (auto& [_, engines] : idle_) {
                    if (!engines.empty()) {
                        source = &engines;
                        break;
                    }
                }
            }
            if (!source->empty()) {
                engine = std::move(source->back());
                source->pop_back();
                --idle_count_;
            }
        }
        if (!engine) {
            engine = std::make_shared<Engine>(share_, loop);
        }
        return engine;
    }

    // Takes back an engine whose transfer has ended. An engine beyond the idle limit is dropped,
    // which closes its connection. Any thread, with the engine unlocked.
    void take_back(std::shared_ptr<Engine> engine, asio::io_context& loop) {
        std::lock_guard lock(pool_mutex_);
        if (idle_count_ >= IDLE_CONNECTION_POOL_SIZE) {
            return;
        }
        engine->idle_since = std::chrono::steady_clock::now();
        idle_[&loop].push_back(std::move(engine));
        ++idle_count_;
    }

  private:
    static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
        static_cast<ProxyClient*>(userptr)->shared_locks_[data].lock();
    }

    static void unlock_shared(CURL*, curl_lock_data data, void* userptr) {
        static_cast<ProxyClient*>(userptr)->shared_locks_[data].unlock();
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
void Engine::locked(Work&& work) {
    std::vector<PendingAnswer> answers;
    std::shared_ptr<ProxyClient> client;
    asio::io_context* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        work();
        answers.swap(answers_);
        client = std::move(returning_);
        loop = loop_;
    }
    if (client) {
        client->take_back(shared_from_this(), *loop);
    }
    for (auto& [done, result] : answers) {
        done(std::move(result));
    }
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
        asio::post(*transfer->loop,
                   [transfer, ec, bytes] { transfer->engine->take_chunk(*transfer, ec, bytes); });
    });
}

size_t on_read(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    if (transfer.body_failed) {
        return CURL_READFUNC_ABORT;
    }
    if (!transfer.chunk.empty()) {
        const size_t n = std::min(size * count, transfer.chunk.size());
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

size_t on_header(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    const size_t length = size * count;
    std::string_view line(buffer, length);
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
        return length;
    }
    if (transfer.head_complete) {
        return length;
    }
    if (line.empty()) {
        transfer.head_complete = true;
        const int status = transfer.head_status;
        const bool redirect = status >= 300 && status < 400 &&
                              std::ranges::any_of(transfer.fields, [](const auto& f) {
                                  return f.first == "location";
                              });
        transfer.final_head_complete = status >= 200 && !redirect;
        return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field's value.
        if (!transfer.fields.empty()) {
            transfer.fields.back().second.append(" ").append(trim(line));
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return length;
    }
    transfer.fields.emplace_back(lower_case(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    return length;
}

size_t on_write(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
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
    transfer.reply_body.append(buffer, size * count);
    return size * count;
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

// Sets the method and the body framing. A body goes out chunk by chunk with no declared length
// (chunked on HTTP/1.1); a POST or PUT without one declares an empty body, as browsers do.
void set_method(CURL* easy, std::string_view method, bool has_body, curl_slist*& fields) {
    const std::string name(method);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl would otherwise label the body as a form.
        fields = curl_slist_append(fields, "Content-Type:");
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
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
    }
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

    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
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
    transfer->request_fields = curl_slist_append(transfer->request_fields, "Expect:");
    set_method(easy, method, has_body, transfer->request_fields);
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

std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done) {
    write_log_line({"proxy_request: ", method, " ", path});

    if (std::ranges::find(FORWARDED_METHODS, method) == std::end(FORWARDED_METHODS)) {
        done(std::nullopt);
        return nullptr;
    }

    std::string url = web_app_origin();
    url.append("/").append(path);
    if (!query.empty()) {
        url.append("?").append(query);
    }

    auto transfer = build_transfer(proxy_client(), runtime, method, url, std::move(body));
    if (!transfer) {
        write_log_line({"build request error: ", transfer.error()});
        done(std::nullopt);
        return nullptr;
    }
    (*transfer)->done = std::move(done);
    (*transfer)->engine->start(*transfer);
    return std::make_unique<ActiveCall>(std::move(*transfer));
}

}  // namespace velmo
