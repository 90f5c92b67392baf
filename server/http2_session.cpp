#include "server/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "proxy/proxy.h"
#include "server/reply_head.h"
#include "server/request_framing.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Enough for a page and its assets, or a load tester's pipeline, on one connection; nghttp2 refuses
// streams beyond it.
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 128;
// How much of one request body the client may send before the proxy has taken it. Together with the
// stream limit it bounds what a connection holds of unread bodies.
constexpr std::uint32_t REQUEST_BODY_WINDOW = 64 * 1024;
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
// Frames ready at the same time leave in one write of up to this size instead of one write each.
constexpr std::size_t WRITE_BATCH_SIZE = 64 * 1024;
// RFC 9113 counts each header field of a header list as its name and value plus this overhead. A
// request head whose list exceeds REQUEST_HEADER_LIMIT so counted is answered 431; the limit is
// also advertised to the client as SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;
// A head at REQUEST_HEADER_LIMIT fits in one HEADERS and four CONTINUATION frames of HTTP/2's
// smallest frame size (16 KiB). Longer chains are a CONTINUATION flood (CVE-2024-28182): nghttp2
// ends the session and the client gets GOAWAY ENHANCE_YOUR_CALM.
constexpr std::size_t MAX_CONTINUATIONS = 8;
// SETTINGS and PING acknowledgements waiting to be sent. A client that sends either faster than it
// reads the answers (CVE-2019-9512, CVE-2019-9515) gets GOAWAY ENHANCE_YOUR_CALM once this many
// wait, instead of growing the queue without end.
constexpr std::size_t MAX_QUEUED_ACKS = 1000;
// Stream resets a client may send: a burst, refilled at a rate per second. Each stream opened and
// reset at once still costs a dispatch (CVE-2023-44487, rapid reset); past the budget nghttp2 sends
// GOAWAY and the connection ends.
constexpr std::uint64_t STREAM_RESET_BURST = 1000;
constexpr std::uint64_t STREAM_RESET_RATE_PER_SECOND = 33;
// The largest reply head nghttp2 will encode. An origin's reply with a larger head cannot be
// carried: its stream is reset instead.
constexpr std::size_t MAX_REPLY_HEAD_SIZE = 64 * 1024;
// How long an ending connection may take to deliver its last frames (a GOAWAY) to a client that
// has stopped reading, before the socket is closed regardless.
constexpr auto CLOSING_DEADLINE = std::chrono::seconds(5);

using ChunkHandler = std::function<void(std::error_code, std::string_view)>;
using Fields = std::vector<std::pair<std::string, std::string>>;

void log_failure(const char* what, std::string_view detail) {
    std::fprintf(stderr, "http2 connection: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
}

// The text of whatever escaped a handler or a callback, for its one diagnostic line.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs the body of one of nghttp2's callbacks. They are called from C, so nothing may be thrown
// through them: a failure ends the session with NGHTTP2_ERR_CALLBACK_FAILURE instead.
template <class Body>
auto callback_guard(const char* what, Body body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        log_failure(what, exception_text(std::current_exception()));
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

const std::uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

nghttp2_nv header(std::string_view name, std::string_view value) {
    return {const_cast<std::uint8_t*>(bytes(name)), const_cast<std::uint8_t*>(bytes(value)),
            name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Tells the proxy that its read of a request body failed. Runs in our handlers, so nothing the
// proxy's side throws may pass.
void fail_read(ChunkHandler& reader, std::errc error) noexcept {
    try {
        reader(std::make_error_code(error), {});
    } catch (...) {
        log_failure("failing a body read", exception_text(std::current_exception()));
    }
}

// One request stream, from its first HEADERS frame until nghttp2 closes it.
struct Stream {
    std::int32_t id = 0;
    std::string method;
    std::string target;
    std::optional<std::string> origin;
    std::optional<std::string> sec_websocket_version;
    std::optional<std::string> sec_websocket_key;
    std::optional<std::string> access_control_request_method;
    std::optional<std::string> content_length;
    // The size of the request's header list as received so far, counted as RFC 9113 counts it.
    std::size_t head_size = 0;

    // The client has ended its side of the stream: the request body is complete.
    bool body_ended = false;
    // Arriving body bytes are kept for the proxy; once nobody will read them they are dropped on
    // arrival.
    bool body_wanted = true;
    // Received and not yet taken by the proxy; their stream window is still in use.
    std::string pending;
    // Handed to the proxy by its last read; valid until its next one.
    std::string handed;
    // The proxy's read, waiting for bytes or the end of the body.
    ChunkHandler reader;
    std::unique_ptr<ProxyCall> proxy_call;

    ReplyBodyRelease response_release;
    std::string response_body;
    std::size_t response_sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
  public:
    Http2Connection(tcp::socket socket, std::shared_ptr<const BridgeRoutes> routes,
                    asio::io_context& runtime)
        : socket_(std::move(socket)),
          routes_(std::move(routes)),
          runtime_(runtime),
          closing_timer_(socket_.get_executor()) {}

    ~Http2Connection() {
        abandon_streams();
        if (session_) {
            nghttp2_session_del(session_);
        }
    }

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    void start(const boost::beast::flat_buffer& received);
    // A read of the request body of stream `id` by the proxy; runs on the connection's executor.
    void read_body(std::int32_t id, ChunkHandler on_chunk);

  private:
    // Runs one step of the connection, from an Asio handler or a start. Whatever escapes it ends
    // the connection, with its socket and streams, and one diagnostic line.
    template <class Step>
    void guarded(const char* what, Step step) noexcept;

    void begin(const boost::beast::flat_buffer& received);
    bool open_session();
    bool wants_to_read() const;
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t size);
    bool receive(const std::uint8_t* data, std::size_t size);
    void fail_session(int error);
    void do_write();
    void on_write(const boost::system::error_code& ec);
    void arm_closing_deadline();
    void close() noexcept;
    void abandon_streams() noexcept;
    void fail_reader_later(ChunkHandler& reader) noexcept;
    int take_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);

    Stream* find(std::int32_t id);
    void dispatch(Stream& stream);
    void forward_to_proxy(Stream& stream, Refusal refusal);
    void on_proxy_result(std::int32_t id, const Refusal& refusal, ProxyResult result);
    void serve_reader(Stream& stream);
    void drop_body(Stream& stream);
    void respond(Stream& stream, unsigned status, const Fields& fields, std::string body,
                 bool has_body);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                                 void* user_data);
    static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id,
                                      std::uint8_t* buffer, std::size_t length,
                                      std::uint32_t* data_flags, nghttp2_data_source* source,
                                      void* user_data);

    tcp::socket socket_;
    std::shared_ptr<const BridgeRoutes> routes_;
    asio::io_context& runtime_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // What nghttp2's callbacks noted during one receive, handled once it has returned: the library
    // must not be re-entered from its callbacks, and the proxy's code must not run inside them.
    std::vector<std::int32_t> heads_received_;
    std::vector<std::int32_t> bodies_advanced_;
    // Reply heads that nghttp2 could not send, with its reason; their streams are reset.
    std::vector<std::pair<std::int32_t, int>> unsent_replies_;

    std::array<std::uint8_t, READ_BUFFER_SIZE> read_buffer_;
    std::string write_buffer_;
    bool writing_ = false;
    // A read waits while a write is pending, so a client that does not read its answers stops being
    // read too.
    bool read_waiting_ = false;
    bool closed_ = false;
    // A GOAWAY with an error code has gone out: nothing more is read, and the connection ends once
    // what is queued has been written.
    bool goaway_sent_ = false;
    asio::steady_timer closing_timer_;
    bool closing_armed_ = false;
    // A reply head that could not be sent has been reported on standard error.
    bool reply_failure_told_ = false;
};

// The stream's request body as the proxy pulls it. Holds the connection weakly: a proxy call that
// outlives its stream or connection gets an error instead of keeping them alive.
class Http2RequestBody final : public RequestBody {
  public:
    Http2RequestBody(std::weak_ptr<Http2Connection> connection, std::int32_t id,
                     asio::any_io_executor executor, bool has_body)
        : connection_(std::move(connection)),
          id_(id),
          executor_(std::move(executor)),
          has_body_(has_body) {}

    bool has_body() const override { return has_body_; }

    void read_some(ChunkHandler on_chunk) override {
        // The proxy allows the answer to come at once, so a read that cannot even be posted fails
        // here rather than leave the upload waiting.
        std::shared_ptr<ChunkHandler> shared;
        try {
            shared = std::make_shared<ChunkHandler>(std::move(on_chunk));
            asio::post(executor_, [connection = connection_, id = id_, shared] {
                if (auto alive = connection.lock()) {
                    alive->read_body(id, std::move(*shared));
                } else {
                    fail_read(*shared, std::errc::connection_aborted);
                }
            });
        } catch (...) {
            log_failure("reading a request body", exception_text(std::current_exception()));
            fail_read(shared ? *shared : on_chunk, std::errc::not_enough_memory);
        }
    }

  private:
    std::weak_ptr<Http2Connection> connection_;
    std::int32_t id_;
    asio::any_io_executor executor_;
    bool has_body_;
};

template <class Step>
void Http2Connection::guarded(const char* what, Step step) noexcept {
    try {
        step();
    } catch (...) {
        log_failure(what, exception_text(std::current_exception()));
        close();
    }
}

void Http2Connection::start(const boost::beast::flat_buffer& received) {
    guarded("starting", [&] { begin(received); });
}

void Http2Connection::begin(const boost::beast::flat_buffer& received) {
    if (!open_session()) {
        close();
        return;
    }
    const auto data = received.data();
    if (!receive(static_cast<const std::uint8_t*>(data.data()), data.size())) {
        return;
    }
    do_write();
    do_read();
}

bool Http2Connection::open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        log_failure("creating the session", "out of memory");
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
    // A stream's window is given back only as the proxy takes the body, so a slow origin slows the
    // client.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_continuations(option, MAX_CONTINUATIONS);
    nghttp2_option_set_max_outbound_ack(option, MAX_QUEUED_ACKS);
    nghttp2_option_set_stream_reset_rate_limit(option, STREAM_RESET_BURST,
                                               STREAM_RESET_RATE_PER_SECOND);
    nghttp2_option_set_max_send_header_block_length(option, MAX_REPLY_HEAD_SIZE);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (rv != 0) {
        session_ = nullptr;
        log_failure("creating the session", nghttp2_strerror(rv));
        return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, REQUEST_BODY_WINDOW},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, REQUEST_HEADER_LIMIT},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv != 0) {
        log_failure("submitting the settings", nghttp2_strerror(rv));
        return false;
    }
    return true;
}

bool Http2Connection::wants_to_read() const {
    return !goaway_sent_ && nghttp2_session_want_read(session_);
}

void Http2Connection::do_read() {
    if (closed_) {
        return;
    }
    if (writing_) {
        read_waiting_ = true;
        return;
    }
    if (!wants_to_read()) {
        // Nothing more will be read; the last write, if any, ends the connection.
        if (!nghttp2_session_want_write(session_)) {
            close();
        }
        return;
    }
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
            self->guarded("reading", [&] { self->on_read(ec, size); });
        });
}

void Http2Connection::on_read(const boost::system::error_code& ec, std::size_t size) {
    if (closed_) {
        return;
    }
    if (ec) {
        // The client went away: every stream and its proxy call ends with the connection.
        if (ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
            log_failure("reading", ec.message());
        }
        close();
        return;
    }
    if (!receive(read_buffer_.data(), size)) {
        return;
    }
    do_write();
    do_read();
}

// Feeds received bytes to nghttp2, then acts on what its callbacks noted. False when the connection
// ended.
bool Http2Connection::receive(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        heads_received_.clear();
        bodies_advanced_.clear();
        fail_session(static_cast<int>(rv));
        return !closed_;
    }
    for (const auto id : std::exchange(heads_received_, {})) {
        if (auto* stream = find(id)) {
            dispatch(*stream);
        }
    }
    for (const auto id : std::exchange(bodies_advanced_, {})) {
        if (auto* stream = find(id)) {
            serve_reader(*stream);
        }
    }
    return true;
}

// nghttp2 gives up on a session that floods it, or whose callbacks failed, without telling the
// client (protocol errors it answers itself, with GOAWAY). The client is told here, with a GOAWAY
// that ends the session once sent; the connection then closes as after any other GOAWAY.
void Http2Connection::fail_session(int error) {
    std::uint32_t code = NGHTTP2_INTERNAL_ERROR;
    if (error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
        code = NGHTTP2_ENHANCE_YOUR_CALM;
    } else if (error == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        code = NGHTTP2_PROTOCOL_ERROR;
    } else if (error != NGHTTP2_ERR_CALLBACK_FAILURE) {
        // A failing callback has said why already; anything else is the library's own failure.
        log_failure("receiving", nghttp2_strerror(error));
    }
    if (nghttp2_session_terminate_session(session_, code) != 0) {
        close();
    }
}

void Http2Connection::do_write() {
    if (closed_ || writing_) {
        return;
    }
    write_buffer_.clear();
    while (write_buffer_.size() < WRITE_BATCH_SIZE) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
            if (size != NGHTTP2_ERR_CALLBACK_FAILURE) {
                log_failure("sending", nghttp2_strerror(static_cast<int>(size)));
            }
            close();
            return;
        }
        if (size > 0) {
            write_buffer_.append(reinterpret_cast<const char*>(data),
                                 static_cast<std::size_t>(size));
            continue;
        }
        if (unsent_replies_.empty()) {
            break;
        }
        // A stream whose reply head could not be sent would otherwise stay open with nothing more
        // to come; the client learns of it by the reset. A session that is ending (after a GOAWAY)
        // or a stream the client has closed sends nothing more, which is no failure: those replies
        // are dropped without a word. Any other failure is told once per connection, so that a
        // client that asks again and again cannot fill the log.
        for (const auto& [id, error] : std::exchange(unsent_replies_, {})) {
            if (error == NGHTTP2_ERR_SESSION_CLOSING || error == NGHTTP2_ERR_STREAM_CLOSED) {
                continue;
            }
            if (!reply_failure_told_) {
                reply_failure_told_ = true;
                log_failure("sending a reply head", nghttp2_strerror(error));
            }
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
    }
    if (write_buffer_.empty()) {
        if (!wants_to_read() && !nghttp2_session_want_write(session_)) {
            close();
        }
        return;
    }
    if (!wants_to_read()) {
        arm_closing_deadline();
    }
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(write_buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->guarded("writing", [&] { self->on_write(ec); });
        });
}

// The last frames of an ending connection go to a client that may no longer read; they get a
// bounded time, and then the connection closes without them.
void Http2Connection::arm_closing_deadline() {
    if (closing_armed_) {
        return;
    }
    closing_armed_ = true;
    closing_timer_.expires_after(CLOSING_DEADLINE);
    closing_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->close();
        }
    });
}

void Http2Connection::on_write(const boost::system::error_code& ec) {
    writing_ = false;
    if (closed_) {
        return;
    }
    if (ec) {
        if (ec != asio::error::broken_pipe && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
            log_failure("writing", ec.message());
        }
        close();
        return;
    }
    do_write();
    if (read_waiting_ && !writing_) {
        read_waiting_ = false;
        do_read();
    }
}

void Http2Connection::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closing_timer_.cancel();
    abandon_streams();
}

// Ends every proxy call in progress; a read the proxy still waits on learns that the body failed.
void Http2Connection::abandon_streams() noexcept {
    for (auto& [id, stream] : std::exchange(streams_, {})) {
        stream->proxy_call.reset();
        fail_reader_later(stream->reader);
    }
}

Stream* Http2Connection::find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::dispatch(Stream& stream) {
    // An HTTP/2 request never carries Connection or Upgrade (nghttp2 resets a stream that does), so
    // the WebSocket route refuses it for want of a Connection field and nothing is ever upgraded
    // here.
    const BridgeRequest request{
        .method = stream.method,
        .target = stream.target,
        .origin = stream.origin,
        .connection = std::nullopt,
        .upgrade = std::nullopt,
        .sec_websocket_version = stream.sec_websocket_version,
        .sec_websocket_key = stream.sec_websocket_key,
        .access_control_request_method = stream.access_control_request_method,
    };
    if (stream.head_size > REQUEST_HEADER_LIMIT) {
        // The fields beyond the limit were not kept, so the request cannot be judged; it is
        // answered as HTTP names the case, and the connection goes on.
        drop_body(stream);
        respond(stream, 431, {{"content-length", "0"}}, {}, false);
        return;
    }
    auto outcome = dispatch_bridge_group(*routes_->origin_policy, request);
    if (const auto* ping = std::get_if<PingAnswer>(&outcome)) {
        drop_body(stream);
        Fields fields;
        if (ping->allow_origin) {
            fields.emplace_back("access-control-allow-origin", *ping->allow_origin);
        }
        fields.emplace_back("content-length", "0");
        respond(stream, 200, fields, {}, false);
        return;
    }
    const auto* refusal = std::get_if<Refusal>(&outcome);
    forward_to_proxy(stream, refusal ? *refusal : missing_header("connection"));
}

void Http2Connection::forward_to_proxy(Stream& stream, Refusal refusal) {
    auto executor = socket_.get_executor();
    auto done = [connection = weak_from_this(), id = stream.id, executor,
                 refusal](ProxyResult result) {
        // Runs on the proxy's side, which has no use for an exception; a reply that cannot be
        // handed over leaves its stream to end with the connection.
        try {
            asio::post(executor, [connection, id, refusal, result = std::move(result)]() mutable {
                if (auto alive = connection.lock()) {
                    alive->guarded("answering a request",
                                   [&] { alive->on_proxy_result(id, refusal, std::move(result)); });
                }
            });
        } catch (...) {
            log_failure("handing over a reply", exception_text(std::current_exception()));
        }
    };
    // A request ended with its HEADERS frame, or declaring a length of 0, has no body at all; nor
    // has one whose body is known to be empty already. The stream is handed over only once the
    // whole receive that carried its HEADERS has been read, so its DATA, END_STREAM included, may
    // have arrived in the same read: the body's state is what has arrived, not merely its end.
    const bool has_body =
        !(stream.body_ended && stream.pending.empty()) && stream.content_length != "0";
    auto body = std::make_shared<Http2RequestBody>(weak_from_this(), stream.id, executor, has_body);
    stream.proxy_call =
        proxy_request(runtime_, stream.method, target_path(stream.target),
                      target_query(stream.target), std::move(body), std::move(done));
}

void Http2Connection::on_proxy_result(std::int32_t id, const Refusal& refusal, ProxyResult result) {
    auto* stream = find(id);
    if (closed_ || !stream) {
        return;
    }
    stream->proxy_call.reset();
    drop_body(*stream);
    if (result) {
        auto head = http2_reply_head(*result, stream->method);
        stream->response_release = std::move(result->release);
        respond(*stream, head.status, head.fields, std::move(result->body), head.has_body);
    } else {
        const auto merged = merge_refusals(refusal, not_found());
        Fields fields;
        if (const auto type = refusal_content_type(merged); !type.empty()) {
            fields.emplace_back("content-type", type);
        }
        fields.emplace_back("content-length", std::to_string(merged.body.size()));
        respond(*stream, merged.status, fields, merged.body, stream->method != "HEAD");
    }
    do_write();
}

void Http2Connection::read_body(std::int32_t id, ChunkHandler on_chunk) {
    guarded("reading a request body", [&] {
        auto* stream = closed_ ? nullptr : find(id);
        if (!stream || !stream->body_wanted) {
            on_chunk(std::make_error_code(std::errc::connection_aborted), {});
            return;
        }
        stream->reader = std::move(on_chunk);
        serve_reader(*stream);
        // Taking bytes may have opened the stream's window: the WINDOW_UPDATE goes out now.
        do_write();
    });
}

// Hands the waiting reader what has arrived, or the end of the body, and gives the client that much
// window.
void Http2Connection::serve_reader(Stream& stream) {
    if (!stream.reader) {
        return;
    }
    if (!stream.pending.empty()) {
        std::swap(stream.handed, stream.pending);
        stream.pending.clear();
        nghttp2_session_consume_stream(session_, stream.id, stream.handed.size());
        std::exchange(stream.reader, nullptr)({}, stream.handed);
    } else if (stream.body_ended) {
        std::exchange(stream.reader, nullptr)({}, {});
    }
}

// Nobody reads this stream's body any more: what is held and what still arrives is dropped, and its
// window given back, so the client can finish sending.
void Http2Connection::drop_body(Stream& stream) {
    stream.body_wanted = false;
    if (!stream.pending.empty()) {
        nghttp2_session_consume_stream(session_, stream.id, stream.pending.size());
        stream.pending = {};
    }
    fail_reader_later(stream.reader);
}

// Fails the proxy's pending read, if any, from a handler of its own: the proxy may call back into
// the connection, which must not happen in the middle of a step.
void Http2Connection::fail_reader_later(ChunkHandler& reader) noexcept {
    if (!reader) {
        return;
    }
    try {
        asio::post(socket_.get_executor(), [reader = std::exchange(reader, nullptr)]() mutable {
            fail_read(reader, std::errc::connection_aborted);
        });
    } catch (...) {
        // Either the stream's proxy call is gone already, and nobody waits for the read, or the
        // connection is failing and closes it.
        log_failure("failing a body read", exception_text(std::current_exception()));
    }
}

void Http2Connection::respond(Stream& stream, unsigned status, const Fields& fields,
                              std::string body, bool has_body) {
    const auto status_text = std::to_string(status);
    std::vector<nghttp2_nv> headers;
    headers.reserve(fields.size() + 1);
    headers.push_back(header(":status", status_text));
    for (const auto& [name, value] : fields) {
        headers.push_back(header(name, value));
    }
    stream.response_body = has_body ? std::move(body) : std::string{};
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_response_body;
    const auto rv = nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                            stream.response_body.empty() ? nullptr : &provider);
    if (rv != 0) {
        log_failure("submitting a response", nghttp2_strerror(rv));
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

Http2Connection& connection_of(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                      void* user_data) {
    return callback_guard("opening a stream", [&] {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& self = connection_of(user_data);
            auto stream = std::make_unique<Stream>();
            stream->id = frame->hd.stream_id;
            self.streams_[frame->hd.stream_id] = std::move(stream);
        }
        return 0;
    });
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name_bytes, std::size_t name_length,
                               const std::uint8_t* value_bytes, std::size_t value_length,
                               std::uint8_t, void* user_data) {
    return callback_guard("reading a header field", [&] {
        return connection_of(user_data).take_header(
            *frame, std::string_view(reinterpret_cast<const char*>(name_bytes), name_length),
            std::string_view(reinterpret_cast<const char*>(value_bytes), value_length));
    });
}

int Http2Connection::take_header(const nghttp2_frame& frame, std::string_view name,
                                 std::string_view value) {
    // Trailers carry nothing the routes or the proxy look at.
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    auto* stream = find(frame.hd.stream_id);
    if (!stream) {
        return 0;
    }
    // Past the limit nothing more is kept; the stream is answered 431 once its head is complete.
    stream->head_size += name.size() + value.size() + HEADER_FIELD_OVERHEAD;
    if (stream->head_size > REQUEST_HEADER_LIMIT) {
        return 0;
    }
    // Only the first of a repeated field counts, as in HTTP/1.1.
    const auto keep_first = [value](std::optional<std::string>& field) {
        if (!field) {
            field.emplace(value);
        }
    };
    if (name == ":method") {
        stream->method = value;
    } else if (name == ":path") {
        stream->target = value;
    } else if (name == "origin") {
        keep_first(stream->origin);
    } else if (name == "sec-websocket-version") {
        keep_first(stream->sec_websocket_version);
    } else if (name == "sec-websocket-key") {
        keep_first(stream->sec_websocket_key);
    } else if (name == "access-control-request-method") {
        keep_first(stream->access_control_request_method);
    } else if (name == "content-length") {
        keep_first(stream->content_length);
    }
    return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return callback_guard("receiving a frame", [&] {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
            return 0;
        }
        auto& self = connection_of(user_data);
        auto* stream = self.find(frame->hd.stream_id);
        if (!stream) {
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.heads_received_.push_back(stream->id);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            stream->body_ended = true;
            self.bodies_advanced_.push_back(stream->id);
        }
        return 0;
    });
}

int Http2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t,
                                        std::int32_t stream_id, const std::uint8_t* data,
                                        std::size_t length, void* user_data) {
    return callback_guard("receiving a request body", [&] {
        // The connection's window is shared by all streams; it is given back at once, so that one
        // stream whose body waits for the proxy does not hold up the others.
        nghttp2_session_consume_connection(session, length);
        auto& self = connection_of(user_data);
        auto* stream = self.find(stream_id);
        if (!stream || !stream->body_wanted) {
            nghttp2_session_consume_stream(session, stream_id, length);
            return 0;
        }
        stream->pending.append(reinterpret_cast<const char*>(data), length);
        self.bodies_advanced_.push_back(stream_id);
        return 0;
    });
}

// A stream ends: answered, reset by the client, or refused. Its proxy call, if any, is abandoned.
int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                     void* user_data) {
    return callback_guard("closing a stream", [&] {
        auto& self = connection_of(user_data);
        const auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) {
            return 0;
        }
        auto stream = std::move(it->second);
        self.streams_.erase(it);
        stream->proxy_call.reset();
        self.fail_reader_later(stream->reader);
        return 0;
    });
}

int Http2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return callback_guard("sending a frame", [&] {
        // This server never ends a connection gracefully, so a GOAWAY it sends names an error:
        // after a rapid reset, nghttp2 would otherwise go on reading what the client sends next.
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            connection_of(user_data).goaway_sent_ = true;
        }
        return 0;
    });
}

int Http2Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                                       void* user_data) {
    return callback_guard("sending a frame", [&] {
        // A reply head too large to encode leaves its stream open with nothing to send; the stream
        // is reset once this send is over (nghttp2 must not be re-entered from here).
        if (frame->hd.type == NGHTTP2_HEADERS) {
            connection_of(user_data).unsent_replies_.emplace_back(frame->hd.stream_id, error);
        }
        return 0;
    });
}

ssize_t Http2Connection::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                            std::size_t length, std::uint32_t* data_flags,
                                            nghttp2_data_source* source, void*) {
    return callback_guard("sending a reply body", [&] {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t size =
            std::min(length, stream.response_body.size() - stream.response_sent);
        std::memcpy(buffer, stream.response_body.data() + stream.response_sent, size);
        stream.response_sent += size;
        if (stream.response_sent == stream.response_body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(size);
    });
}

}  // namespace

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer received,
                                         std::shared_ptr<const BridgeRoutes> routes,
                                         boost::asio::io_context& runtime) {
    try {
        auto connection =
            std::make_shared<Http2Connection>(std::move(socket), std::move(routes), runtime);
        connection->start(received);
    } catch (...) {
        log_failure("starting", exception_text(std::current_exception()));
    }
    co_return;
}

}  // namespace velmo
