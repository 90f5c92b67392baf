// The engine's sockets on Windows. A socket is recognised by a handle of our own to it, compared
// with curl's number by the kernel. The loop's handle is a duplicate socket whose readiness the
// socket driver reports to an event that the loop waits on: Asio's sockets would tie the socket to
// one loop's completion port for the rest of its life, which neither a move between loops nor a
// second watch of the same socket could undo.
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "proxy/watched_socket.h"

namespace velmo::proxy_detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The socket driver's own readiness query, which the system's poll and select are made of: unlike
// WSAEventSelect it reports the state the socket is in, not a change since the last report. The
// record of WSAEventSelect forgets "writable" after a send that queued only part of its bytes
// (wine's sends do, under a full buffer): curl then waits for a change that never comes.
constexpr ULONG IOCTL_AFD_POLL = 0x00012024;

enum AfdPollEvent : ULONG {
    AFD_POLL_RECEIVE = 0x0001,
    AFD_POLL_SEND = 0x0004,
    AFD_POLL_DISCONNECT = 0x0008,
    AFD_POLL_ABORT = 0x0010,
    AFD_POLL_LOCAL_CLOSE = 0x0020,
    AFD_POLL_CONNECT_FAIL = 0x0100,
};

// A failed or reset connection ends either wait: curl learns what happened from its next call. The
// peer's end of sending makes the socket readable only: the connection may still carry what we
// send, and a wait for room ended by it would end at once again and again.
constexpr ULONG FAILED = AFD_POLL_ABORT | AFD_POLL_LOCAL_CLOSE | AFD_POLL_CONNECT_FAIL;
constexpr ULONG READ_EVENTS = AFD_POLL_RECEIVE | AFD_POLL_DISCONNECT | FAILED;
// A connection made reports as sendable.
constexpr ULONG WRITE_EVENTS = AFD_POLL_SEND | FAILED;

// The driver's layout of the query (one socket).
struct AfdPollInfo {
    LARGE_INTEGER timeout;
    ULONG handle_count;
    ULONG exclusive;
    struct {
        HANDLE handle;
        ULONG events;
        NTSTATUS status;
    } handles[1];
};

constexpr NTSTATUS STATUS_PENDING_VALUE = static_cast<NTSTATUS>(0x00000103L);
constexpr NTSTATUS STATUS_CANCELLED_VALUE = static_cast<NTSTATUS>(0xC0000120L);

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

// An identity's handle, kept as its mark.
HANDLE handle_of(std::uint64_t mark) noexcept {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(mark));
}

}  // namespace

SocketIdentity::~SocketIdentity() {
    if (mark_ != 0) {
        ::CloseHandle(handle_of(mark_));
    }
}

std::expected<SocketIdentity, std::error_code> SocketIdentity::of(curl_socket_t fd) noexcept {
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(fd), GetCurrentProcess(),
                         &handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return SocketIdentity(reinterpret_cast<std::uintptr_t>(handle));
}

bool SocketIdentity::matches(curl_socket_t fd) const noexcept {
    const auto compare = compare_object_handles();
    if (compare == nullptr) {
        // Without the comparison only a closed number is recognised.
        DWORD flags = 0;
        return GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0;
    }
    return compare(reinterpret_cast<HANDLE>(fd), handle_of(mark_)) != 0;
}

class WatchedSocket::State : public std::enable_shared_from_this<State> {
  public:
    State(asio::io_context& loop, SOCKET socket, HANDLE event)
        : loop_(loop), socket_(socket), event_(loop, event) {}
    ~State() {
        end_query();
        closesocket(socket_);
    }

    SOCKET socket() const noexcept { return socket_; }

    void start(Wait wait, std::function<void(error_code)> handler) {
        std::lock_guard lock(mutex_);
        auto& slot = wait == Wait::read ? read_ : write_;
        slot = std::move(handler);
        query();
    }

    void close() noexcept {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        end_query();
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
    ULONG wanted() const noexcept {
        return (read_ ? READ_EVENTS : 0) | (write_ ? WRITE_EVENTS : 0);
    }

    // Asks the driver for what the waits want, unless a query for it is under way. A query that
    // lacks an event now wanted is cancelled first; its completion asks again. Called with mutex_
    // held.
    void query() {
        if (closed_ || wanted() == 0) {
            return;
        }
        if (querying_) {
            if ((wanted() & ~queried_) != 0) {
                CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped_);
            }
            return;
        }
        queried_ = wanted();
        poll_ = {};
        poll_.timeout.QuadPart = std::numeric_limits<LONGLONG>::max();
        poll_.handle_count = 1;
        poll_.handles[0] = {
            .handle = reinterpret_cast<HANDLE>(socket_), .events = queried_, .status = 0};
        overlapped_ = {};
        overlapped_.hEvent = event_.native_handle();
        overlapped_.Internal = static_cast<ULONG_PTR>(STATUS_PENDING_VALUE);
        ResetEvent(event_.native_handle());
        const NTSTATUS status = NtDeviceIoControlFile(
            reinterpret_cast<HANDLE>(socket_), event_.native_handle(), nullptr, nullptr,
            reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped_.Internal), IOCTL_AFD_POLL, &poll_,
            sizeof poll_, &poll_, sizeof poll_);
        if (status != STATUS_PENDING_VALUE && NT_ERROR(status)) {
            // The socket cannot be asked: every wait ends, and curl's next call finds out why.
            deliver(READ_EVENTS | WRITE_EVENTS);
            return;
        }
        querying_ = true;
        event_.async_wait([self = shared_from_this()](error_code ec) { self->on_answer(ec); });
    }

    void on_answer(error_code ec) {
        std::lock_guard lock(mutex_);
        if (ec || closed_) {
            return;
        }
        const auto status = static_cast<NTSTATUS>(overlapped_.Internal);
        if (status == STATUS_PENDING_VALUE) {
            // Not this query's completion: the event was set before it began.
            event_.async_wait([self = shared_from_this()](error_code e) { self->on_answer(e); });
            return;
        }
        querying_ = false;
        if (status == STATUS_CANCELLED_VALUE) {
            // Cancelled to ask for other events.
        } else if (NT_ERROR(status)) {
            deliver(READ_EVENTS | WRITE_EVENTS);
        } else if (poll_.handle_count > 0) {
            deliver(poll_.handles[0].events);
        }
        query();
    }

    // Completes the waits that `events` let end. Handlers are posted, never called from here: a
    // handler may start the next wait. Called with mutex_ held.
    void deliver(ULONG events) {
        const auto complete = [&](std::optional<std::function<void(error_code)>>& slot) {
            asio::post(loop_, [handler = std::move(*slot)] { handler(error_code()); });
            slot.reset();
        };
        if ((events & READ_EVENTS) && read_) {
            complete(read_);
        }
        if ((events & WRITE_EVENTS) && write_) {
            complete(write_);
        }
    }

    // Cancels a query under way and waits for its end, after which the driver no longer writes
    // to poll_ and overlapped_.
    void end_query() noexcept {
        if (!querying_) {
            return;
        }
        CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(reinterpret_cast<HANDLE>(socket_), &overlapped_, &ignored, TRUE);
        querying_ = false;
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
    // The query under way: what it asks for, and the blocks the driver answers in.
    bool querying_ = false;
    ULONG queried_ = 0;
    AfdPollInfo poll_{};
    OVERLAPPED overlapped_{};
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

void WatchedSocket::async_wait(Wait wait, WaitHandler handler) {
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
