// Link-time stand-ins for the two ways out of the server, so that a fuzz target touches no network
// and starts no process: the ADB link hands out one end of a socket pair whose other end echoes
// what it receives, and the proxy answers from the request itself. Both keep the contracts of the
// real functions (adb/adb_link.h, proxy/proxy.h), including their asynchrony, so that the server's
// code runs as it does against the real ones.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "adb/adb_link.h"
#include "proxy/proxy.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Small reads keep the echo's answers in many messages, as a real ADB server's are.
constexpr std::size_t ECHO_READ_SIZE = 4096;
// Requests under this path are declined, as the real proxy declines a request it cannot forward.
constexpr std::string_view DECLINED_PATH = "declined";

// The ADB server's side: sends back whatever arrives, and half-closes once the relay has.
asio::awaitable<void> echo(tcp::socket socket) {
    char bytes[ECHO_READ_SIZE];
    while (true) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(bytes),
                                                            asio::as_tuple(asio::use_awaitable));
        if (read_ec) {
            break;
        }
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(bytes, n),
                                                              asio::as_tuple(asio::use_awaitable));
        if (write_ec) {
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The origin's reply, read from the query so that the fuzzer can choose it: "NNN" first sets the
// status (100 to 999, as the real proxy reports), then each "&name=value" becomes a field.
ProxyReply reply_for(std::string_view method, std::string_view path, std::string_view query) {
    ProxyReply reply{.status = 200, .body = std::string(method) + " /" + std::string(path)};
    unsigned status = 0;
    const auto digits = query.substr(0, 3);
    if (const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
        ec == std::errc{} && end == digits.data() + 3 && status >= 100) {
        reply.status = status;
    }
    while (true) {
        const auto amp = query.find('&');
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
        const auto pair = query.substr(0, query.find('&'));
        const auto equals = pair.find('=');
        reply.fields.emplace_back(std::string(pair.substr(0, equals)),
                                  equals == std::string_view::npos
                                      ? std::string()
                                      : std::string(pair.substr(equals + 1)));
    }
    return reply;
}

// One exchange: the request body is pulled to its end, as the real proxy streams it to the origin,
// and the reply is given on the connection's loop afterwards.
struct Exchange : std::enable_shared_from_this<Exchange> {
    asio::io_context& runtime;
    ProxyResult result;
    std::shared_ptr<RequestBody> body;
    std::function<void(ProxyResult)> done;
    bool abandoned = false;

    Exchange(asio::io_context& runtime, ProxyResult result, std::shared_ptr<RequestBody> body,
             std::function<void(ProxyResult)> done)
        : runtime(runtime),
          result(std::move(result)),
          body(std::move(body)),
          done(std::move(done)) {}

    void pull() {
        body->read_some([self = shared_from_this()](std::error_code ec, std::string_view bytes) {
            if (self->abandoned) {
                return;
            }
            if (ec) {
                self->finish(std::nullopt);
            } else if (bytes.empty()) {
                self->finish(std::move(self->result));
            } else {
                self->pull();
            }
        });
    }

    void finish(ProxyResult reply) {
        body.reset();
        asio::post(runtime, [self = shared_from_this(), reply = std::move(reply)]() mutable {
            if (!self->abandoned) {
                auto done = std::move(self->done);
                done(std::move(reply));
            }
        });
    }
};

class StandInCall final : public ProxyCall {
  public:
    explicit StandInCall(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    ~StandInCall() override {
        // The real call frees its transfer, and with it the body, at once.
        exchange_->abandoned = true;
        exchange_->body.reset();
        exchange_->done = nullptr;
    }

  private:
    std::shared_ptr<Exchange> exchange_;
};

}  // namespace

asio::awaitable<AdbResult> open_adb_connection() {
    auto executor = co_await asio::this_coro::executor;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        co_return std::unexpected(std::error_code(errno, std::system_category()));
    }
    tcp::socket relay_end(executor);
    tcp::socket server_end(executor);
    boost::system::error_code ec;
    relay_end.assign(tcp::v4(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        ::close(fds[1]);
        co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
    server_end.assign(tcp::v4(), fds[1], ec);
    if (ec) {
        ::close(fds[1]);
        co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
    asio::co_spawn(executor, echo(std::move(server_end)), asio::detached);
    co_return std::move(relay_end);
}

// No arena to give back: the stand-in's bodies are small.
void ReplyBodyRelease::notify() noexcept {
    size_ = 0;
}

std::unique_ptr<ProxyCall> proxy_request(asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done) {
    ProxyResult result;
    if (!path.starts_with(DECLINED_PATH)) {
        result = reply_for(method, path, query);
    }
    const bool has_body = body->has_body();
    auto exchange =
        std::make_shared<Exchange>(runtime, std::move(result), std::move(body), std::move(done));
    if (has_body) {
        exchange->pull();
    } else {
        exchange->finish(std::move(exchange->result));
    }
    return std::make_unique<StandInCall>(exchange);
}

}  // namespace velmo
