#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "server/http2_session.h"
#include "support/http_client.h"

namespace velmo::testing {

namespace fs = std::filesystem;

namespace {

// Waits until `fd` is readable (or has hung up) or `timeout` has passed.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd waiting{.fd = fd, .events = POLLIN};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

namespace {

// "a.b.c.d:port" from /proc/net/tcp's "AABBCCDD:PPPP" (the address in host byte order).
std::string tcp_endpoint(const std::string& hex) {
    const auto colon = hex.find(':');
    in_addr address{static_cast<in_addr_t>(std::stoul(hex.substr(0, colon), nullptr, 16))};
    return std::string(::inet_ntoa(address)) + ":" +
           std::to_string(std::stoul(hex.substr(colon + 1), nullptr, 16));
}

// What each socket inode of the process's network namespace is: a TCP connection with its ends
// and state, or a Unix socket.
std::map<std::string, std::string> socket_kinds(pid_t pid) {
    static const char* const TCP_STATES[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                             "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                             "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    std::map<std::string, std::string> kinds;
    const auto net = "/proc/" + std::to_string(pid) + "/net/";
    std::istringstream tcp(read_file(net + "tcp"));
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto state_number = std::stoul(state, nullptr, 16);
        kinds["socket:[" + inode + "]"] =
            "tcp " + tcp_endpoint(local) + " <-> " + tcp_endpoint(remote) + " " +
            (state_number < std::size(TCP_STATES) ? TCP_STATES[state_number] : state);
    }
    std::istringstream unix_sockets(read_file(net + "unix"));
    std::getline(unix_sockets, line);
    while (std::getline(unix_sockets, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode;
        fields >> number >> references >> protocol >> flags >> type >> state >> inode;
        kinds["socket:[" + inode + "]"] = "unix socket";
    }
    return kinds;
}

}  // namespace

std::string descriptor_table(pid_t pid) {
    const auto kinds = socket_kinds(pid);
    std::map<int, std::string> table;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        auto target = fs::read_symlink(it->path(), ignored).string();
        if (const auto kind = kinds.find(target); kind != kinds.end()) {
            target += " " + kind->second;
        }
        table[std::stoi(it->path().filename().string())] = target;
    }
    std::string text;
    for (const auto& [number, target] : table) {
        text += std::to_string(number) + " -> " + target + "\n";
    }
    return text;
}

const char* departure_name(Departure departure) {
    return departure == Departure::fin ? "FIN" : "RST";
}

Client::Client(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Client::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::readable(std::chrono::milliseconds timeout) {
    return wait_readable(fd_, timeout);
}

std::string Client::receive_some(std::chrono::milliseconds timeout) {
    if (!wait_readable(fd_, timeout)) {
        return {};
    }
    std::string bytes(65536, '\0');
    const auto n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char sink[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd_, left)) {
            return false;
        }
        const auto n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

void Client::shutdown_send() {
    ::shutdown(fd_, SHUT_WR);
}

void Client::leave(Departure departure) {
    if (fd_ < 0) {
        return;
    }
    if (departure == Departure::rst) {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        char sink[65536];
        while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd_);
    fd_ = -1;
}

DrainingAdbServer::DrainingAdbServer() : listener_(listen_on_loopback(5037)) {
    if (listener_ < 0) {
        throw std::runtime_error(std::string("the stand-in cannot listen on 127.0.0.1:5037: ") +
                                 std::strerror(errno));
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

DrainingAdbServer::~DrainingAdbServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
}

void DrainingAdbServer::serve(std::stop_token stop) {
    // How long one wait lasts, so that a stop request is seen soon.
    constexpr int POLL_INTERVAL_MS = 10;
    std::vector<int> peers;
    char sink[65536];
    while (!stop.stop_requested()) {
        std::vector<pollfd> waiting{{.fd = listener_, .events = POLLIN}};
        for (int peer : peers) {
            waiting.push_back({.fd = peer, .events = POLLIN});
        }
        if (::poll(waiting.data(), waiting.size(), POLL_INTERVAL_MS) <= 0) {
            continue;
        }
        if (waiting[0].revents != 0) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                peers.push_back(peer);
                ++accepted_;
            }
        }
        for (std::size_t i = 1; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) {
                continue;
            }
            const auto n = ::recv(waiting[i].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                received_ += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(waiting[i].fd);
                std::erase(peers, waiting[i].fd);
            }
        }
    }
    for (int peer : peers) {
        ::close(peer);
    }
}

std::string read_until_head_end(Client& client, std::chrono::milliseconds quiet) {
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        auto more = client.receive_some(quiet);
        if (more.empty()) {
            break;
        }
        answer += more;
    }
    return answer;
}

bool warm_up(int proxied_at_once) {
    for (int i = 0; i < 8; ++i) {
        if (!ping_answered()) {
            return false;
        }
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < proxied_at_once; ++i) {
        clients.push_back(std::make_unique<Client>());
        if (!clients.back()->send("GET /slow/300 HTTP/1.1\r\nHost: x\r\n\r\n")) {
            return false;
        }
    }
    for (auto& client : clients) {
        if (read_until_head_end(*client).find(" 200 ") == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool ping_answered() {
    try {
        const auto response = http_request("GET", "/bridge/ping");
        return response && response->status == 200;
    } catch (const std::exception&) {
        // Refused or reset on connect.
        return false;
    }
}

std::string websocket_handshake() {
    return "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:15037\r\nConnection: Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

bool is_switching_protocols(std::string_view bytes) {
    return bytes.starts_with("HTTP/1.1 101 ");
}

std::string websocket_frame(std::uint8_t first_byte, std::string_view payload, std::uint32_t mask) {
    std::string bytes(1, static_cast<char>(first_byte));
    const auto size = payload.size();
    if (size < 126) {
        bytes += static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        bytes += static_cast<char>(0x80 | 126);
        bytes += static_cast<char>(size >> 8);
        bytes += static_cast<char>(size);
    } else {
        bytes += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes += static_cast<char>(std::uint64_t{size} >> shift);
        }
    }
    const char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                         static_cast<char>(mask >> 8), static_cast<char>(mask)};
    bytes.append(key, 4);
    for (std::size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return bytes;
}

namespace h2 {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    return http2_frame(type, flags, stream, payload);
}

std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    }
    return block;
}

std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    bool end_stream) {
    const auto block = header_block({{":method", std::string(method)},
                                     {":scheme", "http"},
                                     {":path", std::string(path)},
                                     {":authority", "127.0.0.1:15037"}});
    return frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream, block);
}

std::string client_start() {
    return std::string(HTTP2_PREFACE) + frame(SETTINGS, 0, 0, "");
}

}  // namespace h2

}  // namespace velmo::testing
