#include <windows.h>
#include <winsock2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <mutex>
#include <optional>

#include "proxy/watched_socket.h"

namespace velmo::proxy_detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Every condition that may let a wait for reading or writing end. The events only say that
// something changed; whether the socket can be read or written is then asked of the socket itself.
constexpr long WATCHED_EVENTS = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

std::error_code last_socket_error() {
    return std::error_code(WSAGetLastError(), std::system_category());
}

// CompareObjectHandles is kernelbase's (Windows 10 and later); the import libraries have it only
// in an umbrella library, so it is looked up once.
using CompareObjectHandlesFunction = BOOL(WINAPI*)(HANDLE, HANDLE);

CompareObjectHandlesFunction compare_object_handles() noexcept {
    static const auto function = [] {
        const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
        return kernelbase == nullptr
                   ? nullptr
                   : reinterpret_cast<CompareObjectHandlesFunction>(reinterpret_cast<void*>(
                         GetProcAddress(kernelbase, "CompareObjectHandles")));
    }();
    return function;
}

}  // namespace

void SocketIdentity::CloseHandle::operator()(void* handle) const noexcept {
    ::CloseHandle(handle);
}

std::expected<SocketIdentity, std::error_code> SocketIdentity::of(curl_socket_t fd) noexcept {
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(fd), GetCurrentProcess(),
                         &handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return SocketIdentity(handle);
}

bool SocketIdentity::matches(curl_socket_t fd) const noexcept {
    const auto compare = compare_object_handles();
    if (compare == nullptr) {
        // Without the comparison only a closed number is recognised.
        DWORD flags = 0;
        return GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0;
    }
    return compare(reinterpret_cast<HANDLE>(fd), handle_.get()) != 0;
}

class WatchedSocket::State : public std::enable_shared_from_this<State> {
  public:
    State(asio::io_context& loop, SOCKET socket, HANDLE event)
        : loop_(loop), socket_(socket), event_(loop, event) {}
    ~State() { closesocket(socket_); }

    SOCKET socket() const noexcept { return socket_; }

    void start(Wait wait, std::function<void(error_code)> handler) {
        std::lock_guard lock(mutex_);
        auto& slot = wait == Wait::read ? read_ : write_;
        slot = std::move(handler);
        deliver(poll_now(), 0);
        if (read_ || write_) {
            wait_for_event();
        }
    }

    void close() noexcept {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        error_code ignored;
        event_.close(ignored);
        for (auto* slot : {&read_, &write_}) {
            if (*slot) {
                try {
                    asio::post(loop_, [handler = std::move(**slot)] {
                        handler(asio::error::operation_aborted);
                    });
                } catch (...) {
                }
                slot->reset();
            }
        }
    }

  private:
    // What the socket offers now: POLLRDNORM, POLLWRNORM, POLLHUP, POLLERR.
    short poll_now() const noexcept {
        WSAPOLLFD entry{.fd = socket_, .events = POLLRDNORM | POLLWRNORM, .revents = 0};
        if (WSAPoll(&entry, 1, 0) == SOCKET_ERROR) {
            return POLLERR;
        }
        return entry.revents;
    }

    // Completes the waits that `revents` or the recorded `network_events` let end. Handlers are
    // posted, never called from here: a handler may start the next wait. Called with mutex_ held.
    void deliver(short revents, long network_events) {
        const bool failed = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        const bool readable =
            failed || (revents & POLLRDNORM) || (network_events & (FD_READ | FD_CLOSE));
        const bool writable = failed || (revents & POLLWRNORM) ||
                              (network_events & (FD_WRITE | FD_CONNECT | FD_CLOSE));
        const auto complete = [&](std::optional<std::function<void(error_code)>>& slot) {
            asio::post(loop_, [handler = std::move(*slot)] { handler(error_code()); });
            slot.reset();
        };
        if (readable && read_) {
            complete(read_);
        }
        if (writable && write_) {
            complete(write_);
        }
    }

    void wait_for_event() {
        if (waiting_ || closed_) {
            return;
        }
        waiting_ = true;
        event_.async_wait([self = shared_from_this()](error_code ec) { self->on_event(ec); });
    }

    void on_event(error_code ec) {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        if (ec || closed_) {
            return;
        }
        // Takes the recorded events and resets the event, so that only a new one signals it again.
        WSANETWORKEVENTS recorded{};
        long network_events = FD_CLOSE;
        if (WSAEnumNetworkEvents(socket_, event_.native_handle(), &recorded) == 0) {
            network_events = recorded.lNetworkEvents;
        }
        deliver(poll_now(), network_events);
        if (read_ || write_) {
            wait_for_event();
        }
    }

    asio::io_context& loop_;
    SOCKET socket_;
    // The engine closes the old duplicate from the thread of the loop it moves to, while the old
    // loop may be completing a wait on it: each takes the waits under this lock, so that no handler
    // is taken twice (the second taker would get an empty function).
    std::mutex mutex_;
    asio::windows::object_handle event_;
    std::optional<std::function<void(error_code)>> read_;
    std::optional<std::function<void(error_code)>> write_;
    bool waiting_ = false;
    bool closed_ = false;
};

WatchedSocket WatchedSocket::duplicate(asio::io_context& loop, curl_socket_t source) {
    WSAPROTOCOL_INFOW protocol{};
    if (WSADuplicateSocketW(source, GetCurrentProcessId(), &protocol) != 0) {
        throw std::system_error(last_socket_error(), "duplicating curl's socket");
    }
    const SOCKET socket =
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &protocol, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        throw std::system_error(last_socket_error(), "duplicating curl's socket");
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const auto error =
            std::error_code(static_cast<int>(GetLastError()), std::system_category());
        closesocket(socket);
        throw std::system_error(error, "making a socket's event");
    }
    // The socket's events now signal this loop's event, whichever loop watched it before.
    if (WSAEventSelect(socket, event, WATCHED_EVENTS) != 0) {
        const auto error = last_socket_error();
        ::CloseHandle(event);
        closesocket(socket);
        throw std::system_error(error, "watching curl's socket");
    }
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>(loop, socket, event);
    } catch (...) {
        ::CloseHandle(event);
        closesocket(socket);
        throw;
    }
    return WatchedSocket(std::move(state));
}

curl_socket_t WatchedSocket::native() noexcept {
    return state_->socket();
}

void WatchedSocket::start_wait(Wait wait, std::function<void(error_code)> handler) {
    state_->start(wait, std::move(handler));
}

void WatchedSocket::close() noexcept {
    state_->close();
}

bool WatchedSocket::has_news() noexcept {
    char byte = 0;
    const int peeked = recv(state_->socket(), &byte, 1, MSG_PEEK);
    return peeked >= 0 || WSAGetLastError() != WSAEWOULDBLOCK;
}

curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept {
    const SOCKET socket = WSASocketW(family, type, protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return socket == INVALID_SOCKET ? CURL_SOCKET_BAD : socket;
}

int close_curl_socket(curl_socket_t fd) noexcept {
    return closesocket(fd);
}

}  // namespace velmo::proxy_detail
