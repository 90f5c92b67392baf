#include "server/http_session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>

#include "base/socket_io.h"
#include "base/task_failure.h"
#include "proxy/proxy.h"
#include "server/relay.h"
#include "server/reply_head.h"
#include "server/request_framing.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A chunked body's trailer fields are held to the same limit as the head: the connection's read
// buffer can hold no more, so a head or trailer that does not fit ends the request with 431 (and
// the parser never meets a field too large for it to store, which it would throw for).
constexpr std::size_t READ_BUFFER_LIMIT = REQUEST_HEADER_LIMIT;
// A request body is handed to the proxy in pieces of at most this size, as they arrive. The kernel
// reopens a full receive window only once at least two segments' worth is read (on loopback a
// segment is 64 KiB); smaller reads leave the browser waiting for its persist timer, hundreds of
// milliseconds each time.
constexpr std::size_t REQUEST_BODY_CHUNK = 256 * 1024;

using Parser = http::request_parser<http::buffer_body>;
using Response = http::response<http::string_body>;

// What a connection's steps share with the proxy's body reads, which run as callbacks and may
// outlive the step that started them.
struct Connection {
    Connection(tcp::socket s, beast::flat_buffer received)
        : socket(std::move(s)), buffer(std::move(received)) {
        buffer.max_size(READ_BUFFER_LIMIT);
    }

    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::unique_ptr<char[]> chunk;
    // The request asked for "100 Continue" before sending its body, and that answer has not gone
    // out yet.
    bool continue_pending = false;
    // Called once the proxy has read the whole request body; from then on the connection's reading
    // side is free to watch for the browser leaving.
    std::function<void()> on_body_end;
    // Why reading the body for the proxy failed, if it did. No read may follow that failure: after
    // the end of the stream, Asio's epoll reactor (Linux) would wait for a readiness event that
    // never comes. Trailer fields over the limit or a body that breaks the chunked grammar get
    // their answer whatever the proxy made of the broken body.
    beast::error_code body_error;
};

bool sends_continue_request(const Parser& parser) {
    return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// The request's head, or its trailer fields, did not fit the limit.
bool is_too_large(const beast::error_code& ec) {
    return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// The request's bytes break the HTTP grammar (in a chunk size, a chunk's end, an extension, a
// trailer line). Unlike a client that merely leaves, such a client is told so before the close.
bool is_malformed(const beast::error_code& ec) {
    using enum http::error;
    for (const auto malformed : {bad_line_ending, bad_method, bad_target, bad_version, bad_field,
                                 bad_value, bad_content_length, bad_transfer_encoding, bad_chunk,
                                 bad_chunk_extension, bad_obs_fold, multiple_content_length}) {
        if (ec == malformed) {
            return true;
        }
    }
    return false;
}

void log_failure(const beast::error_code& ec, const char* what) {
    std::fprintf(stderr, "http connection: %s: %s\n", what, ec.message().c_str());
}

std::optional<std::string_view> first_field(const http::fields& fields, http::field name) {
    const auto it = fields.find(name);
    if (it == fields.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value());
}

BridgeRequest bridge_request_of(const http::request_header<>& head) {
    return {
        .method = head.method_string(),
        .target = head.target(),
        .origin = first_field(head, http::field::origin),
        .connection = first_field(head, http::field::connection),
        .upgrade = first_field(head, http::field::upgrade),
        .sec_websocket_version = first_field(head, http::field::sec_websocket_version),
        .sec_websocket_key = first_field(head, http::field::sec_websocket_key),
        .access_control_request_method =
            first_field(head, http::field::access_control_request_method),
    };
}

// Reads body bytes into the connection's chunk until some arrive or the body ends.
void read_body_chunk(std::shared_ptr<Connection> connection,
                     std::function<void(std::error_code, std::string_view)> on_chunk) {
    auto& parser = *connection->parser;
    if (parser.is_done()) {
        // The room made for body pieces is not kept for the life of a persistent connection.
        connection->chunk.reset();
        connection->buffer.shrink_to_fit();
        if (auto on_body_end = std::move(connection->on_body_end)) {
            on_body_end();
        }
        on_chunk({}, {});
        return;
    }
    if (!connection->chunk) {
        connection->chunk = std::make_unique<char[]>(REQUEST_BODY_CHUNK);
        // Beast reads as much as the buffer has room for, which after a head is a few hundred
        // bytes: room for whole reads keeps a large body from arriving in tiny pieces.
        connection->buffer.reserve(connection->buffer.max_size());
    }
    parser.get().body().data = connection->chunk.get();
    parser.get().body().size = REQUEST_BODY_CHUNK;
    http::async_read_some(
        connection->socket, connection->buffer, parser,
        [connection, on_chunk = std::move(on_chunk)](beast::error_code ec, std::size_t) mutable {
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                connection->body_error = ec;
                on_chunk(ec, {});
                return;
            }
            auto& body = connection->parser->get().body();
            const std::size_t received = REQUEST_BODY_CHUNK - body.size;
            if (received == 0) {
                read_body_chunk(std::move(connection), std::move(on_chunk));
                return;
            }
            on_chunk({}, std::string_view(connection->chunk.get(), received));
        });
}

// The browser's body as the proxy pulls it. The interim "100 Continue" goes out before the first
// read, so a client that waits for it sends its body only once the proxy wants it.
class StreamedBody final : public RequestBody {
  public:
    explicit StreamedBody(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)), has_body_(!connection_->parser->is_done()) {}

    bool has_body() const override { return has_body_; }

    void read_some(std::function<void(std::error_code, std::string_view)> on_chunk) override {
        asio::dispatch(connection_->socket.get_executor(),
                       [connection = connection_, on_chunk = std::move(on_chunk)]() mutable {
                           if (!connection->continue_pending) {
                               read_body_chunk(std::move(connection), std::move(on_chunk));
                               return;
                           }
                           connection->continue_pending = false;
                           auto interim = std::make_shared<http::response<http::empty_body>>(
                               http::status::continue_, connection->parser->get().version());
                           http::async_write(connection->socket, *interim,
                                             [connection, interim, on_chunk = std::move(on_chunk)](
                                                 beast::error_code ec, std::size_t) mutable {
                                                 if (ec) {
                                                     on_chunk(ec, {});
                                                     return;
                                                 }
                                                 read_body_chunk(std::move(connection),
                                                                 std::move(on_chunk));
                                             });
                       });
    }

  private:
    std::shared_ptr<Connection> connection_;
    // Decided from the head, before any of the body is read: a body of zero length counts as none.
    bool has_body_;
};

// What the proxy's work came to: its result, or the browser's leaving before the result was there.
struct ProxyOutcome {
    ProxyResult result;
    bool browser_left = false;
};

// One wait for the proxy, shared by the proxy's completion and the watch on the browser's
// connection; the first of the two to finish resumes the request.
template <class Handler>
struct ProxyWait {
    explicit ProxyWait(Handler h) : handler(std::move(h)) {}

    void complete(const std::shared_ptr<Connection>& connection, ProxyOutcome outcome) {
        if (!handler) {
            return;
        }
        auto resume = std::move(*handler);
        handler.reset();
        connection->on_body_end = nullptr;
        if (watching) {
            beast::error_code ignored;
            connection->socket.cancel(ignored);
        }
        std::move(resume)(std::move(outcome));
    }

    std::optional<Handler> handler;
    std::unique_ptr<ProxyCall> call;
    bool watching = false;
};

// Whether a readable socket says that its peer has gone: end of stream or an error, rather than the
// bytes of a next request (which stay unread).
bool peer_has_left(tcp::socket& socket) {
    return peek_socket(socket.native_handle()) == Peek::ended;
}

// Watches the browser's connection while the proxy works, once nothing else reads from it. When the
// browser closes it, the exchange with the origin is abandoned (destroying the call frees it) and
// the request ends without an answer. Bytes of a pipelined next request end the watch: the browser
// is still there.
template <class Handler>
void watch_for_departure(const std::shared_ptr<ProxyWait<Handler>>& wait,
                         const std::shared_ptr<Connection>& connection) {
    if (!wait->handler || wait->watching || connection->buffer.size() > 0) {
        return;
    }
    wait->watching = true;
    connection->socket.async_wait(tcp::socket::wait_read, [wait, connection](beast::error_code ec) {
        wait->watching = false;
        if (ec == asio::error::operation_aborted || !wait->handler) {
            return;
        }
        if (!ec && !peer_has_left(connection->socket)) {
            if (connection->socket.available(ec) == 0 && !ec) {
                watch_for_departure(wait, connection);
            }
            return;
        }
        wait->call.reset();
        wait->complete(connection, {.browser_left = true});
    });
}

// Runs the proxy and resumes on the connection's executor with its result, or as soon as the
// browser leaves.
asio::awaitable<ProxyOutcome> forward_to_proxy(asio::io_context& runtime,
                                               const std::shared_ptr<Connection>& connection) {
    const auto& head = connection->parser->get();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ProxyOutcome)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            auto wait = std::make_shared<ProxyWait<Handler>>(std::move(handler));
            auto executor = connection->socket.get_executor();
            auto body = std::make_shared<StreamedBody>(connection);
            if (body->has_body()) {
                connection->on_body_end = [wait, connection] {
                    watch_for_departure(wait, connection);
                };
            }
            auto call = proxy_request(
                runtime, head.method_string(), target_path(head.target()),
                target_query(head.target()), std::move(body),
                [wait, connection, executor](ProxyResult result) {
                    asio::defer(executor, [wait, connection, result = std::move(result)]() mutable {
                        wait->call.reset();
                        wait->complete(connection, {.result = std::move(result)});
                    });
                });
            if (wait->handler) {
                wait->call = std::move(call);
                if (connection->parser->is_done()) {
                    watch_for_departure(wait, connection);
                }
            }
        },
        asio::use_awaitable);
}

// Reads and drops what is left of the request body, so that the next request on the connection can
// be read.
asio::awaitable<beast::error_code> discard_body(Connection& connection) {
    if (connection.body_error) {
        co_return connection.body_error;
    }
    auto& parser = *connection.parser;
    char sink[8192];
    while (!parser.is_done()) {
        parser.get().body().data = sink;
        parser.get().body().size = sizeof sink;
        auto [ec, n] = co_await http::async_read(connection.socket, connection.buffer, parser,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec && ec != http::error::need_buffer) {
            co_return ec;
        }
    }
    co_return beast::error_code{};
}

// The origin's reply as this connection sends it, with the head that the reply-head rule gives it.
struct FramedReply {
    ReplyBodyRelease release;
    Response response;
    bool header_only = false;
};

FramedReply frame_reply(ProxyReply reply, http::verb method, unsigned version) {
    auto head = http1_reply_head(reply, http::to_string(method));
    if (!head) {
        std::fprintf(
            stderr,
            "http connection: the origin's reply has a header field too large to pass on\n");
        head = http1_bad_gateway_head();
    }
    FramedReply framed{.release = std::move(reply.release), .header_only = !head->has_body};
    auto& response = framed.response;
    response.version(version);
    response.result(head->status);
    if (http::obsolete_reason(response.result()) == "<unknown-status>") {
        // A code this server has no phrase for goes out with an empty one rather than a made-up
        // text.
        response.reason("");
    }
    for (const auto& [name, value] : head->fields) {
        response.insert(name, value);
    }
    if (head->has_body) {
        response.body() = std::move(reply.body);
    }
    return framed;
}

Response refusal_response(const Refusal& refusal, unsigned version) {
    Response response{static_cast<http::status>(refusal.status), version};
    if (const auto type = refusal_content_type(refusal); !type.empty()) {
        response.set(http::field::content_type, type);
    }
    response.body() = refusal.body;
    response.prepare_payload();
    return response;
}

Response ping_response(const PingAnswer& ping, unsigned version) {
    Response response{http::status::ok, version};
    if (ping.allow_origin) {
        response.set(http::field::access_control_allow_origin, *ping.allow_origin);
    }
    response.prepare_payload();
    return response;
}

// How the HTTP layer finds the end of a request head.
constexpr std::string_view HEAD_END = "\r\n\r\n";

// Whether a line of `received` from `from` on ends in a bare LF, which the HTTP layer refuses at
// once: a client that sent such a head is answered without waiting for an end it will never send.
bool has_bare_line_feed(std::string_view received, std::size_t from) {
    for (auto lf = received.find('\n', from); lf != std::string_view::npos;
         lf = received.find('\n', lf + 1)) {
        if (lf == 0 || received[lf - 1] != '\r') {
            return true;
        }
    }
    return false;
}

// Reads until the buffer holds a whole request head, as the HTTP layer finds its end, or is full.
// The head stays in the buffer, so that its raw lines can be checked before the HTTP layer parses
// them. Fails as the HTTP layer's own read of a head would: the end of the stream before any byte
// of it, or part-way through it.
asio::awaitable<beast::error_code> read_request_head(Connection& connection) {
    std::size_t searched = 0;
    while (true) {
        const auto received = std::string_view(
            static_cast<const char*>(connection.buffer.data().data()), connection.buffer.size());
        if (received.find(HEAD_END, searched) != std::string_view::npos ||
            has_bare_line_feed(received, searched) ||
            received.size() == connection.buffer.max_size()) {
            co_return beast::error_code{};
        }
        searched = received.size() < HEAD_END.size() ? 0 : received.size() - HEAD_END.size() + 1;
        auto [ec, n] = co_await connection.socket.async_read_some(
            connection.buffer.prepare(beast::read_size(connection.buffer, READ_BUFFER_LIMIT)),
            asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            co_return received.empty() ? http::error::end_of_stream : http::error::partial_message;
        }
        if (ec) {
            co_return ec;
        }
        connection.buffer.commit(n);
    }
}

// What the framing check reads of a parsed head.
RequestFraming framing_of(const Parser& parser) {
    const auto& head = parser.get();
    RequestFraming framing{.version = head.version(),
                           .read_as_chunked = parser.chunked(),
                           .has_content_length = head.count(http::field::content_length) > 0};
    const auto values = [&head](http::field name, std::vector<std::string_view>& into) {
        for (auto [it, end] = head.equal_range(name); it != end; ++it) {
            into.push_back(it->value());
        }
    };
    values(http::field::transfer_encoding, framing.transfer_encoding);
    values(http::field::host, framing.host);
    return framing;
}

template <class Message>
asio::awaitable<beast::error_code> send(Connection& connection, Message& message,
                                        bool header_only = false) {
    if (header_only) {
        http::serializer<false, typename Message::body_type, typename Message::fields_type>
            serializer{message};
        auto [ec, n] = co_await http::async_write_header(connection.socket, serializer,
                                                         asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    auto [ec, n] =
        co_await http::async_write(connection.socket, message, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Not HTTP that this server can read: says so once, before the connection closes.
asio::awaitable<void> refuse_unreadable(Connection& connection,
                                        http::status status = http::status::bad_request) {
    Response bad{status, 11};
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await send(connection, bad);
}

asio::awaitable<void> serve_requests(std::shared_ptr<Connection> connection,
                                     const BridgeRoutes& routes, asio::io_context& runtime) {
    while (true) {
        auto& parser = connection->parser.emplace();
        parser.header_limit(REQUEST_HEADER_LIMIT);
        parser.body_limit(boost::none);
        auto read_ec = co_await read_request_head(*connection);
        if (!read_ec) {
            const auto received =
                std::string_view(static_cast<const char*>(connection->buffer.data().data()),
                                 connection->buffer.size());
            // The HTTP layer joins folded lines silently: a field hidden in one is refused before
            // it is parsed. (A head that fills the buffer without ending is refused as too large.)
            const auto head_end = received.find(HEAD_END);
            if (head_end != std::string_view::npos &&
                has_folded_line(received.substr(0, head_end + HEAD_END.size()))) {
                co_await refuse_unreadable(*connection);
                break;
            }
            // The whole head is buffered, so this parses without reading.
            std::tie(read_ec, std::ignore) =
                co_await http::async_read_header(connection->socket, connection->buffer, parser,
                                                 asio::as_tuple(asio::use_awaitable));
        }
        if (read_ec == http::error::end_of_stream || read_ec == asio::error::eof ||
            read_ec == asio::error::connection_reset || read_ec == asio::error::operation_aborted) {
            break;
        }
        if (read_ec) {
            // Not HTTP that this server can read, or a head over the limit: say so once and close.
            co_await refuse_unreadable(
                *connection, is_too_large(read_ec) ? http::status::request_header_fields_too_large
                                                   : http::status::bad_request);
            break;
        }

        // Framing that two readers could read differently ends the connection before any route
        // sees the request, and before any of its body is read.
        if (const auto status = refuse_request_framing(framing_of(parser))) {
            co_await refuse_unreadable(*connection, static_cast<http::status>(*status));
            break;
        }

        const auto& head = parser.get();
        const unsigned version = head.version();
        bool keep_alive = head.keep_alive();
        const http::verb method = head.method();
        connection->continue_pending = sends_continue_request(parser);

        auto outcome = dispatch_bridge_group(*routes.origin_policy, bridge_request_of(head));
        beast::error_code ec;
        if (const auto* upgrade = std::get_if<UpgradeAnswer>(&outcome)) {
            co_await start_relay_session(std::move(connection->socket),
                                         beast::buffers_to_string(connection->buffer.data()),
                                         upgrade->accept_key);
            co_return;
        }
        if (const auto* ping = std::get_if<PingAnswer>(&outcome)) {
            auto response = ping_response(*ping, version);
            ec = co_await discard_body(*connection);
            response.keep_alive(keep_alive);
            if (!ec) {
                ec = co_await send(*connection, response);
            }
        } else if (auto proxied = co_await forward_to_proxy(runtime, connection);
                   proxied.browser_left) {
            co_return;
        } else if (is_too_large(connection->body_error) || is_malformed(connection->body_error)) {
            ec = connection->body_error;
        } else if (auto& reply = proxied.result) {
            auto framed = frame_reply(std::move(*reply), method, version);
            // A body the origin did not take completely cannot be skipped safely while the client
            // may still be sending it, so such a connection ends with this answer.
            keep_alive = keep_alive && parser.is_done();
            framed.response.keep_alive(keep_alive);
            ec = co_await send(*connection, framed.response, framed.header_only);
        } else {
            auto response =
                refusal_response(merge_refusals(std::get<Refusal>(outcome), not_found()), version);
            // A client still waiting for "100 Continue" may or may not send its body: answer and
            // close.
            if (connection->continue_pending) {
                keep_alive = false;
            } else {
                ec = co_await discard_body(*connection);
            }
            response.keep_alive(keep_alive);
            if (!ec) {
                // The answer to HEAD states the refusal's length but carries no body, or the client
                // would read the body as the start of the next answer.
                ec = co_await send(*connection, response, method == http::verb::head);
            }
        }
        if (is_too_large(ec) || is_malformed(ec)) {
            // The trailer fields outgrew the limit, or the body broke the chunked grammar, while
            // the body was read: the request is answered as one whose head did, and the rest of it
            // is not read.
            Response refused{is_too_large(ec) ? http::status::request_header_fields_too_large
                                              : http::status::bad_request,
                             version};
            refused.keep_alive(false);
            refused.prepare_payload();
            ec = co_await send(*connection, refused, method == http::verb::head);
            break;
        }
        if (ec) {
            // A browser that leaves, even in the middle of its request, is no failure.
            if (ec != asio::error::broken_pipe && ec != asio::error::connection_reset &&
                ec != asio::error::eof && ec != http::error::end_of_stream &&
                ec != http::error::partial_message) {
                log_failure(ec, "request failed");
            }
            co_return;
        }
        if (!keep_alive) {
            break;
        }
    }
    beast::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer received,
                                  std::shared_ptr<const BridgeRoutes> routes,
                                  asio::io_context& runtime) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(received));
    co_await serve_requests(connection, *routes, runtime);
}

asio::awaitable<void> refuse_unreadable_opening(tcp::socket socket) {
    Connection connection(std::move(socket), {});
    co_await refuse_unreadable(connection);
}

}  // namespace velmo
