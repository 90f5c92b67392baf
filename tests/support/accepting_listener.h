// A listening socket on 127.0.0.1 whose thread hands every connection it accepts to a test's
// function, until the object goes away: the base of the tests' hand-made peers (origins that answer
// with exact bytes or never, stand-in ADB servers).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace velmo::testing {

class AcceptingListener {
  public:
    // Runs on the listener's thread, one connection at a time, and owns the descriptor it is given.
    using OnPeer = std::function<void(int peer)>;

    // Listens on `port` (a free one when 0); ready() says whether that worked.
    explicit AcceptingListener(OnPeer on_peer, unsigned short port = 0, int backlog = 64);
    // Stops accepting and closes the listener; connections already handed over are their owner's.
    ~AcceptingListener();
    AcceptingListener(const AcceptingListener&) = delete;
    AcceptingListener& operator=(const AcceptingListener&) = delete;

    bool ready() const { return port_ != 0; }
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void accept_all(const std::stop_token& stop);

    OnPeer on_peer_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::jthread thread_;
};

}  // namespace velmo::testing
