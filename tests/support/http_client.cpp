#include "support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct RawConnection::State {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
};

std::optional<std::string> HttpResponse::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (beast::iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields) {
        if (beast::iequals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

RawConnection::RawConnection(unsigned short port) : state_(std::make_unique<State>()) {
    state_->socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

RawConnection::~RawConnection() = default;

int RawConnection::native_handle() const {
    return state_->socket.native_handle();
}

bool RawConnection::send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(state_->socket, asio::buffer(bytes), ec);
    return !ec;
}

namespace {

// Runs the io_context until the operation completes or the time-out passes; a timed-out operation
// is cancelled.
template <class Done>
bool run_until(asio::io_context& io, tcp::socket& socket, const Done& done,
               std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    if (!done()) {
        socket.cancel();
        io.restart();
        io.run();
        return false;
    }
    return true;
}

}  // namespace

std::optional<HttpResponse> RawConnection::read_response(std::chrono::milliseconds timeout,
                                                         bool head_request) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    bool finished = false;
    boost::system::error_code result;
    http::async_read(state_->socket, state_->buffer, parser,
                     [&](boost::system::error_code ec, std::size_t) {
                         finished = true;
                         result = ec;
                     });
    if (!run_until(
            state_->io, state_->socket, [&] { return finished; }, timeout) ||
        result) {
        return std::nullopt;
    }
    HttpResponse response;
    const auto& message = parser.get();
    response.status = message.result_int();
    for (const auto& field : message) {
        response.fields.emplace_back(field.name_string(), field.value());
    }
    response.body = message.body();
    return response;
}

std::string RawConnection::read_some(std::chrono::milliseconds timeout) {
    std::string bytes = beast::buffers_to_string(state_->buffer.data());
    state_->buffer.consume(state_->buffer.size());
    if (!bytes.empty()) {
        return bytes;
    }
    char data[65536];
    bool finished = false;
    std::size_t received = 0;
    state_->socket.async_read_some(asio::buffer(data),
                                   [&](boost::system::error_code, std::size_t n) {
                                       finished = true;
                                       received = n;
                                   });
    run_until(
        state_->io, state_->socket, [&] { return finished; }, timeout);
    return std::string(data, received);
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    char data[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool finished = false;
        boost::system::error_code result;
        state_->socket.async_read_some(asio::buffer(data),
                                       [&](boost::system::error_code ec, std::size_t) {
                                           finished = true;
                                           result = ec;
                                       });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!run_until(
                state_->io, state_->socket, [&] { return finished; }, left)) {
            return false;
        }
        if (result) {
            return result == asio::error::eof || result == asio::error::connection_reset;
        }
    }
    return false;
}

std::optional<HttpResponse> http_request(std::string_view method, std::string_view target,
                                         const std::vector<std::string>& header_lines,
                                         std::string_view body, unsigned short port) {
    RawConnection connection(port);
    std::string request =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& line : header_lines) {
        request += line + "\r\n";
    }
    if (!body.empty()) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request += body;
    if (!connection.send(request)) {
        return std::nullopt;
    }
    return connection.read_response(std::chrono::seconds(5), method == "HEAD");
}

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    std::string bytes;
    const auto length = payload.size();
    bytes += static_cast<char>(length >> 16);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) {
        bytes += static_cast<char>(stream >> shift);
    }
    return bytes + std::string(payload);
}

}  // namespace velmo::testing
