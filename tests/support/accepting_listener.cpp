#include "support/accepting_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/velmo_process.h"

namespace velmo::testing {

// How long the thread waits for a connection before it looks whether it is to stop.
constexpr int ACCEPT_POLL_MS = 20;

AcceptingListener::AcceptingListener(OnPeer on_peer, unsigned short port, int backlog)
    : on_peer_(std::move(on_peer)), listener_(listen_on_loopback(port, backlog)) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (listener_ >= 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { accept_all(stop); });
    }
}

AcceptingListener::~AcceptingListener() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void AcceptingListener::accept_all(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd readable{listener_, POLLIN, 0};
        if (::poll(&readable, 1, ACCEPT_POLL_MS) <= 0) {
            continue;
        }
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            on_peer_(peer);
        }
    }
}

}  // namespace velmo::testing
