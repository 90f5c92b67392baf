#include "proxy/engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>

#include "proxy/engine_pool.h"
#include "proxy/log_line.h"
#include "proxy/transfer.h"

namespace velmo::proxy_detail {

// Read by every engine as it rests and by every transfer as it starts; set by a test before its
// first request.
std::atomic<std::chrono::seconds::rep> idle_limit_seconds{IDLE_CONNECTION_LIMIT.count()};

namespace {

// curl's timer can ask for waits that overflow the clock's arithmetic: a transfer has no connect
// time-out, which curl is given as the largest value it takes (NO_CONNECT_TIMEOUT_MS in
// transfer.cpp). A shorter wait only makes curl look at its transfers early, which it tolerates.
constexpr std::chrono::hours LONGEST_TIMER_WAIT{24};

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

// The answer to an exchange that failed on this side: a 502 once the origin's reply had begun (the
// browser learns that the gateway failed), otherwise none.
ProxyResult failed_exchange(const Transfer& transfer) {
    if (transfer.final_head_complete) {
        return ProxyReply{.status = 502};
    }
    return std::nullopt;
}

// Whether curl's number still refers to the socket that a watch was made for: curl may have closed
// it without saying so, and the number may be another socket's since.
bool still_refers(const SocketWatch& socket) noexcept {
    return socket.identity.matches(socket.fd);
}

}  // namespace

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

Engine::Engine(ProxyClient& owner, CURLSH* share, asio::io_context& loop)
    : owner_(&owner), share_(share), loop_(&loop) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // The client keeps idle engines, each with its connection; a transfer that needs another
    // connection (the origin closed the last one) keeps the newest one.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

void Engine::rest() {
    std::lock_guard lock(mutex_);
    resting_ = true;
    rest_deadline_ = std::chrono::steady_clock::now() + idle_connection_limit();
    // A wait that a rest before this one started stays: it ends before the new deadline and
    // then waits for the rest of the time, which spares moving the timer at every request.
    if (!rest_timer_waiting_ || rest_timer_loop_ != loop_) {
        wait_for_rest_deadline();
    }
    for (const auto& [fd, socket] : sockets_) {
        // A read wait that the last transfer left pending serves as the watch.
        if (socket->owned && !socket->closed && socket->descriptor && !socket->read_waiting) {
            watch_idle(socket);
        }
    }
}

void Engine::watch_idle(const std::shared_ptr<SocketWatch>& socket) {
    socket->read_waiting = true;
    socket->descriptor->async_wait(
        WatchedSocket::Wait::read,
        [self = shared_from_this(), socket, round = socket->round](boost::system::error_code ec) {
            self->on_ready(socket, round, ec, CURL_POLL_IN, CURL_CSELECT_IN);
        });
}

void Engine::wake() noexcept {
    std::lock_guard lock(mutex_);
    resting_ = false;
}

void Engine::leave() noexcept {
    std::lock_guard lock(mutex_);
    resting_ = false;
    cancel_quietly(rest_timer_);
    deadline_.reset();
    cancel_quietly(timer_);
    close_handles();
}

CURL* Engine::take_easy() {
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

void Engine::start(const std::shared_ptr<Transfer>& transfer) {
    locked([&] {
        if (transfer->finished) {
            return;
        }
        transfer->started = true;
        loop_ = transfer->loop;
        current_ = transfer;
        if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy); rc != CURLM_OK) {
            current_ = nullptr;
            std::fprintf(stderr, "proxy: starting the request failed: %s\n",
                         curl_multi_strerror(rc));
            finish(*transfer, std::nullopt);
            return;
        }
        after_curl_call();
    });
}

void Engine::abandon(const std::shared_ptr<Transfer>& transfer) {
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

void Engine::take_chunk(Transfer& transfer, std::error_code ec, std::string_view bytes) {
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

void Engine::wait_for_rest_deadline() {
    if (rest_timer_loop_ != loop_) {
        rest_timer_.emplace(*loop_);
        rest_timer_loop_ = loop_;
    }
    rest_timer_->expires_at(rest_deadline_);
    rest_timer_waiting_ = true;
    const auto generation = ++rest_timer_generation_;
    rest_timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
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

void Engine::close_handles() noexcept {
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    // curl has closed its numbers, some without the close-socket callback; the loop's duplicates
    // are left.
    while (!sockets_.empty()) {
        forget(sockets_.begin());
    }
}

void Engine::forget(
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>::iterator it) noexcept {
    auto& socket = *it->second;
    socket.closed = true;
    if (socket.descriptor) {
        // Ends the waits on it, which then complete as cancelled.
        socket.descriptor->close();
    }
    sockets_.erase(it);
}

void Engine::forget_closed_sockets() noexcept {
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        const auto next = std::next(it);
        if (!it->second->owned || !still_refers(*it->second)) {
            forget(it);
        }
        it = next;
    }
}

void Engine::fail(Transfer& transfer, const char* what) noexcept {
    std::fprintf(stderr, "proxy: the exchange with %s failed: %s\n", transfer.url.c_str(), what);
    if (!transfer.finished) {
        finish(transfer, failed_exchange(transfer));
    }
}

curl_socket_t Engine::on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<Engine*>(clientp);
    const curl_socket_t fd =
        open_curl_socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) {
        return CURL_SOCKET_BAD;
    }
    if (const auto stale = self.sockets_.find(fd); stale != self.sockets_.end()) {
        // A socket that curl closed without saying so had this number.
        self.forget(stale);
    }
    try {
        auto identity = SocketIdentity::of(fd);
        if (!identity) {
            throw std::system_error(identity.error(), "recognising a new socket");
        }
        self.sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, std::move(*identity), true));
    } catch (const std::exception& e) {
        // curl reports the connection as failed.
        std::fprintf(stderr, "proxy: watching a new connection failed: %s\n", e.what());
        close_curl_socket(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int Engine::on_close_socket(void* clientp, curl_socket_t fd) {
    auto& self = *static_cast<Engine*>(clientp);
    if (const auto it = self.sockets_.find(fd); it != self.sockets_.end()) {
        self.forget(it);
    }
    return close_curl_socket(fd);
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* clientp, void*) {
    auto& self = *static_cast<Engine*>(clientp);
    try {
        self.follow_socket(fd, what);
        return 0;
    } catch (const std::exception& e) {
        self.note_broken(e.what());
        return -1;
    }
}

void Engine::note_broken(const char* what) noexcept {
    if (broken_.front() == '\0') {
        std::snprintf(broken_.data(), broken_.size(), "%s", what);
    }
}

void Engine::follow_socket(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end() && !still_refers(*it->second)) {
        // curl closed the socket that had this number without the close-socket callback (one
        // that it gave up on before it was connected, say).
        forget(it);
        it = sockets_.end();
    }
    if (what == CURL_POLL_REMOVE) {
        if (it == sockets_.end()) {
            return;
        }
        if (!it->second->owned) {
            // curl closes this socket itself.
            forget(it);
            return;
        }
        // A wait left pending on an idle connection stays in place: it watches the connection
        // while the engine rests (see rest()), or serves the connection's next transfer on the
        // same loop without being armed anew.
        it->second->wanted = CURL_POLL_NONE;
        return;
    }
    if (it == sockets_.end()) {
        auto identity = SocketIdentity::of(fd);
        if (!identity) {
            throw std::system_error(identity.error(), "watching curl's socket");
        }
        it = sockets_.emplace(fd, std::make_shared<SocketWatch>(fd, std::move(*identity), false))
                 .first;
    }
    place(*it->second);
    it->second->wanted = what;
    watch(it->second);
}

void Engine::place(SocketWatch& socket) {
    if (socket.loop == loop_) {
        return;
    }
    // A new duplicate for the new loop, from the old one while there is one: curl's number is
    // duplicated only while curl says that it is in use.
    const curl_socket_t source = socket.descriptor ? socket.descriptor->native() : socket.fd;
    auto moved = WatchedSocket::duplicate(*loop_, source);
    if (socket.descriptor) {
        // Ends the waits on the old loop, which then complete as cancelled.
        socket.descriptor->close();
    }
    socket.read_waiting = socket.write_waiting = false;
    ++socket.round;
    socket.descriptor = std::move(moved);
    socket.loop = loop_;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* clientp) {
    auto& self = *static_cast<Engine*>(clientp);
    try {
        self.follow_timer(timeout_ms);
        return 0;
    } catch (const std::exception& e) {
        self.note_broken(e.what());
        return -1;
    }
}

void Engine::follow_timer(long timeout_ms) {
    timeout_due_ = timeout_ms == 0;
    if (timeout_ms <= 0) {
        deadline_.reset();
        return;
    }
    deadline_ = std::chrono::steady_clock::now() +
                std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(timeout_ms),
                                                              LONGEST_TIMER_WAIT);
    if (!timer_waiting_ || timer_loop_ != loop_ || timer_->expiry() > *deadline_) {
        wait_for_deadline();
    }
}

void Engine::wait_for_deadline() {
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

void Engine::watch(const std::shared_ptr<SocketWatch>& socket) {
    const auto arm = [&](int poll, bool& waiting, WatchedSocket::Wait type, int action) {
        if ((socket->wanted & poll) == 0 || waiting) {
            return;
        }
        waiting = true;
        socket->descriptor->async_wait(
            type,
            [self = shared_from_this(), socket, round = socket->round, poll, action](
                boost::system::error_code ec) { self->on_ready(socket, round, ec, poll, action); });
    };
    arm(CURL_POLL_IN, socket->read_waiting, WatchedSocket::Wait::read, CURL_CSELECT_IN);
    arm(CURL_POLL_OUT, socket->write_waiting, WatchedSocket::Wait::write, CURL_CSELECT_OUT);
}

void Engine::on_ready(const std::shared_ptr<SocketWatch>& socket, std::uint64_t round,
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
                if (!ec && !socket->descriptor->has_news()) {
                    // The readiness of a reply that curl had already read by itself: the wait
                    // outlived the transfer that armed it. The connection is still good.
                    watch_idle(socket);
                    return;
                }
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

void Engine::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    after_curl_call();
}

void Engine::after_curl_call() {
    while (timeout_due_) {
        timeout_due_ = false;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && current_ && message->easy_handle == current_->easy) {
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

void Engine::complete(Transfer& transfer, CURLcode result) {
    if (transfer.failure.front() != '\0') {
        fail(transfer, transfer.failure.data());
        return;
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK) {
        const NextHop hop = next_hop(transfer, status);
        if (hop.kind == NextHop::follow) {
            follow(transfer, hop);
            return;
        }
        if (hop.kind == NextHop::too_many) {
            result = CURLE_TOO_MANY_REDIRECTS;
        }
    }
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
    const std::string_view kind =
        result == CURLE_TOO_MANY_REDIRECTS ? "error following redirect" : "error sending request";
    write_log_line({"send request error: ", error_description(kind, url)});
    finish(transfer, std::nullopt);
}

void Engine::follow(Transfer& transfer, const NextHop& hop) {
    // The handle goes through curl again from the start; its connection, on the same origin,
    // stays kept for it.
    curl_multi_remove_handle(multi_, transfer.easy);
    if (!prepare_hop(transfer, hop)) {
        fail(transfer, "out of memory for the redirect's URL");
        return;
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer.easy); rc != CURLM_OK) {
        fail(transfer, curl_multi_strerror(rc));
    }
}

void Engine::finish(Transfer& transfer, ProxyResult result) noexcept {
    transfer.finished = true;
    auto done = std::move(transfer.done);
    release(transfer);
    if (done) {
        transfer.answered.store(true, std::memory_order_release);
        answer_.emplace(std::move(done), std::move(result));
    }
}

void Engine::release(Transfer& transfer) noexcept {
    if (!current_ || current_.get() != &transfer) {
        return;
    }
    auto keep = std::move(current_);
    curl_multi_remove_handle(multi_, transfer.easy);
    forget_closed_sockets();
    easy_ = std::exchange(transfer.easy, nullptr);
    // The HTTP layer's body may hold this transfer in a pending read; the chunk it refers to is
    // no longer ours to touch.
    transfer.chunk = {};
    returning_ = transfer.client;
}

std::chrono::seconds idle_connection_limit() {
    return std::chrono::seconds(idle_limit_seconds.load(std::memory_order_relaxed));
}

}  // namespace velmo::proxy_detail

namespace velmo {

void set_idle_connection_limit(std::chrono::seconds limit) {
    proxy_detail::idle_limit_seconds.store(limit.count(), std::memory_order_relaxed);
}

}  // namespace velmo
