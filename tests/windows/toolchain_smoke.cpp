// Checks that the Windows toolchain builds and runs what velmo is made of: an Asio listener on the
// loopback that answers HTTP/1.1 through Beast and HTTP/2 (prior knowledge, no upgrade) through
// nghttp2, and curl's multi interface driven by the same event loop (curl_multi_socket_action, its
// sockets opened and closed by Asio) fetching a body over each. Exits 0 when both bodies arrive
// intact from a curl built with Schannel and the same nghttp2; otherwise prints one line per
// failure and exits 1.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Larger than HTTP/2's initial 64 KiB flow-control window and than any one socket read, so that
// window updates and partial reads and writes on both sides are part of the check; odd, so that no
// framing lines up with it by accident.
constexpr std::size_t BODY_SIZE = 3 * 1024 * 1024 + 7;
// Far above the run's real time (well under a second); only a hang reaches it.
constexpr auto DEADLINE = std::chrono::seconds(30);
constexpr std::string_view BODY_PATH = "/smoke";
// These are 24 bytes, and ProtocolDetector needs them all before it chooses HTTP/2.
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// One read from a server connection; the protocols reassemble whatever arrives, so any size works.
constexpr std::size_t READ_SIZE = 16 * 1024;
// curl's receive buffer, as large as the proxy's. curl 7.88 (Debian 12's) stalls an HTTP/2 response
// at its end when a DATA frame does not fit the room left in this buffer: it pauses nghttp2 with
// the rest of its input unread, and then never reports that input as pending (cf_h2_data_pending
// compares the wrong way), so a response whose last frames arrived in that input is never finished.
// Each of its reads takes at most 32 KiB from the socket, so a buffer at least that large gives
// every frame room.
constexpr long CURL_BUFFER_SIZE = 256 * 1024;

// Server, client and checks all run on the thread that calls ioc.run(), so a plain int is enough.
int failures = 0;

void fail(std::string_view what, std::string_view why) {
    // The lengths are passed as precisions because a string_view need not end in a null byte.
    std::fprintf(stderr, "toolchain smoke: %.*s: %.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(why.size()), why.data());
    ++failures;
}

void fail(error_code ec, std::string_view what) {
    fail(what, ec.message());
}

// Bytes without a short period, so that a lost, repeated or reordered piece shows as a difference.
std::string make_body() {
    std::string body(BODY_SIZE, '\0');
    std::uint32_t state = 1;
    for (auto& c : body) {
        // A linear congruential generator whose unsigned arithmetic wraps at 32 bits. Its low bits
        // repeat quickly, so bits 16 to 23 are used; their pattern repeats after 2^24 steps, well
        // beyond the body's length. From state 1 the next state is 0x41C67EA6, so the first byte
        // is 0xC6.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return body;
}

// Serves requests on one connection in turn: read, answer, and read again while the connection is
// kept alive. Each pending operation's handler holds a shared pointer to the session, so a handler
// that starts nothing new lets the session go, and its socket closes with it.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
  public:
    Http1Session(tcp::socket socket, std::string_view received, const std::string& body)
        : stream_(std::move(socket)), body_(body) {
        // The detector has already taken these bytes off the socket. They are copied to the front
        // of the parse buffer, or the first request would lose its beginning.
        buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
    }

    void run() { do_read(); }

  private:
    void do_read() {
        // A kept connection parses the next request into the same member, so the old fields are
        // cleared first. buffer_ is left alone, because it may already hold bytes that arrived
        // after the previous request.
        request_ = {};
        http::async_read(
            stream_, buffer_, request_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        // The client closing between requests is the normal end and no failure. The shutdown
        // reuses ec for its own result, which is ignored.
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) {
            return fail(ec, "HTTP/1.1 server read");
        }
        const bool found = request_.target() == BODY_PATH;
        response_ = {found ? http::status::ok : http::status::not_found, request_.version()};
        response_.body() = found ? body_ : std::string();
        response_.keep_alive(request_.keep_alive());
        // Derives Content-Length from the body, so it has to come after the body is set. A 404
        // gets a length of 0, which tells the client not to wait for more.
        response_.prepare_payload();
        http::async_write(
            stream_, response_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(error_code ec) {
        if (ec) {
            return fail(ec, "HTTP/1.1 server write");
        }
        if (response_.keep_alive()) {
            do_read();
        }
    }

    beast::tcp_stream stream_;
    // Refers to the string in main, which outlives the loop and every session on it.
    const std::string& body_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response<http::string_body> response_;
};

// nghttp2 does no socket work here. take() feeds it received bytes, its callbacks record requests
// and queue responses, and do_flush() writes out what it produced. A single read or write is
// pending at a time, and its handler keeps the session alive. The callbacks get this object as a
// raw pointer, which holds because session_ is deleted by the destructor.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
  public:
    Http2Session(tcp::socket socket, std::string received, const std::string& body)
        : socket_(std::move(socket)), received_(std::move(received)), body_(body) {}

    // session_ is still null if run() was never called; nghttp2 accepts that and does nothing.
    ~Http2Session() { nghttp2_session_del(session_); }

    void run() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        nghttp2_session_server_new(&session_, callbacks, this);
        // The session has its own copy of the callback table by now, so the table can be freed.
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 requires SETTINGS to be the server's first frame, so it is queued before any
        // input can cause a response. No entries means the protocol's defaults.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        // received_ starts with the client's preface, which a server session expects as its first
        // input, and may already hold whole frames. If it is refused, no operation is started and
        // the session ends.
        if (!take(received_)) {
            return;
        }
        do_flush();
    }

  private:
    struct Stream {
        std::string path;
        // Offset in the body of the next byte to hand to nghttp2. It is kept per stream, so
        // concurrent responses do not disturb one another.
        std::size_t sent = 0;
    };

    // Feeds received bytes to the session; false when it refused them.
    bool take(std::string_view bytes) {
        // The callbacks run inside this call, so responses to complete requests are already queued
        // when it returns. None of them pauses the session, so a result that is not negative means
        // all the bytes were taken.
        const auto n = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (n < 0) {
            fail("HTTP/2 server receive", nghttp2_strerror(static_cast<int>(n)));
            return false;
        }
        return true;
    }

    // Writes whatever the session has to send, then reads when it wants more.
    void do_flush() {
        // async_write refers to this memory until it completes. Clearing it here is sound because
        // do_flush() runs at the start, after a finished write or after a read, when no write is
        // pending.
        output_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                return fail("HTTP/2 server send", nghttp2_strerror(static_cast<int>(n)));
            }
            if (n == 0) {
                // Zero means nothing can be sent now. That includes a body held back by the
                // client's flow-control window, which continues after a read brings a
                // WINDOW_UPDATE.
                break;
            }
            // The pointer is valid only until the next nghttp2_session_mem_send, so each piece is
            // copied before the loop asks again.
            output_.insert(output_.end(), data, data + n);
        }
        if (!output_.empty()) {
            asio::async_write(socket_, asio::buffer(output_),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (ec) {
                                      return fail(ec, "HTTP/2 server write");
                                  }
                                  self->do_flush();
                              });
        } else if (nghttp2_session_want_read(session_)) {
            do_read();
        }
    }

    void do_read() {
        socket_.async_read_some(asio::buffer(read_buffer_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    // The client closing its connection is the normal end;
                                    // returning without a new operation releases the session.
                                    if (ec == asio::error::eof) {
                                        return;
                                    }
                                    if (ec) {
                                        return fail(ec, "HTTP/2 server read");
                                    }
                                    // The view points into read_buffer_, which stays unchanged
                                    // because the next read can start only from do_flush().
                                    if (self->take({self->read_buffer_.data(), n})) {
                                        self->do_flush();
                                    }
                                });
    }

    void respond(std::int32_t stream_id, Stream& stream) {
        const bool found = stream.path == BODY_PATH;
        // These must be named strings: the header entries hold bare pointers into them until
        // nghttp2_submit_response has copied the fields.
        const std::string status = found ? "200" : "404";
        const std::string length = std::to_string(found ? body_.size() : 0);
        // HTTP/2 requires pseudo-header fields such as :status to come before the regular ones.
        std::array headers{
            header(":status", status),
            header("content-length", length),
        };
        nghttp2_data_provider provider{};
        provider.read_callback = &read_body;
        // Without a provider nghttp2 ends the stream on the header frame, so a 404 carries no
        // body. With one, it calls read_body() as the flow-control window allows.
        nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                                found ? &provider : nullptr);
    }

    static nghttp2_nv header(std::string_view name, std::string_view value) {
        // The casts are there because nghttp2_nv has non-const pointers. With NGHTTP2_NV_FLAG_NONE
        // the library copies name and value and does not write through them.
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // The category test leaves out trailers. They also arrive as HEADERS, and would otherwise
        // replace the entry and lose the recorded path.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user_data).streams_[frame->hd.stream_id] = {};
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t, void* user_data) {
        auto& streams = self(user_data).streams_;
        const auto it = streams.find(frame->hd.stream_id);
        if (it != streams.end() &&
            std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            // Called once per header field. The path is copied because the request is answered
            // later, from on_frame_recv().
            it->second.path.assign(reinterpret_cast<const char*>(value), value_length);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& session = self(user_data);
        const auto it = session.streams_.find(frame->hd.stream_id);
        // A request ends with END_STREAM, either on its HEADERS when it has no body, as with these
        // fetches, or on its last DATA frame. Frames about the connection itself use stream 0,
        // which has no entry in streams_.
        if (it != session.streams_.end() &&
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            session.respond(frame->hd.stream_id, it->second);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user_data) {
        // The entry has to last until the stream closes, as read_body() looks it up each time it
        // is asked for more of the body.
        self(user_data).streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* user_data) {
        auto& session = self(user_data);
        auto& stream = session.streams_.at(stream_id);
        // Copies as much as fits and moves the offset on. If each call offered 16384 bytes, the
        // 3145735-byte body would take 192 full pieces and a last one of 7.
        const auto n = std::min(length, session.body_.size() - stream.sent);
        std::memcpy(buffer, session.body_.data() + stream.sent, n);
        stream.sent += n;
        // The end is flagged together with the last bytes, so nghttp2 can close the stream on that
        // DATA frame and does not ask again.
        if (stream.sent == session.body_.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    tcp::socket socket_;
    std::string received_;
    const std::string& body_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::array<char, READ_SIZE> read_buffer_;
    std::vector<std::uint8_t> output_;
};

// Reads a connection's first bytes until they show whether it opens with HTTP/2's preface, then
// hands it to the session for its protocol along with what was read.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
  public:
    ProtocolDetector(tcp::socket socket, const std::string& body)
        : socket_(std::move(socket)), body_(body) {}

    void run() { do_read(); }

  private:
    void do_read() {
        socket_.async_read_some(
            asio::buffer(read_buffer_),
            [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(error_code ec, std::size_t n) {
        if (ec) {
            // The end of the stream counts as a failure here too, since a connection is expected
            // to send at least enough to be recognised.
            return fail(ec, "server read of the first bytes");
        }
        received_.append(read_buffer_.data(), n);
        // Compares only as much as both sides have. After "PRI" three bytes match and more are
        // read; "GET" differs at its first byte, so HTTP/1.1 is chosen at once, without waiting
        // for 24 bytes.
        const auto compared = std::min(received_.size(), H2_PREFACE.size());
        const bool may_be_h2 = received_.compare(0, compared, H2_PREFACE, 0, compared) == 0;
        if (may_be_h2 && received_.size() < H2_PREFACE.size()) {
            return do_read();
        }
        if (may_be_h2) {
            // run() is called after make_shared because shared_from_this() needs an existing
            // owner. The socket moves into the session, and the detector goes away when this
            // handler returns, having nothing pending.
            std::make_shared<Http2Session>(std::move(socket_), std::move(received_), body_)->run();
        } else {
            std::make_shared<Http1Session>(std::move(socket_), received_, body_)->run();
        }
    }

    tcp::socket socket_;
    const std::string& body_;
    std::array<char, READ_SIZE> read_buffer_;
    std::string received_;
};

// Accepts connections for as long as the loop runs and gives each one to a ProtocolDetector. Its
// handlers capture a plain this, so the listener must stay in place while the loop runs, as it
// does in main.
class Listener {
  public:
    Listener(asio::io_context& ioc, const std::string& body) : acceptor_(ioc), body_(body) {}

    // Listens on an unused port of 127.0.0.1; 0 when that failed.
    unsigned short listen() {
        error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            fail(ec, "listen");
            return 0;
        }
        do_accept();
        // The port was chosen by the system during bind, so it is read back from the acceptor. A
        // bound port is never 0, which leaves 0 free to mean failure.
        return acceptor_.local_endpoint().port();
    }

  private:
    void do_accept() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            // An aborted accept means the acceptor was closed, so the chain stops here. After any
            // other error the failure is counted and accepting goes on.
            if (ec == asio::error::operation_aborted) {
                return;
            }
            if (ec) {
                fail(ec, "accept");
            } else {
                std::make_shared<ProtocolDetector>(std::move(socket), body_)->run();
            }
            do_accept();
        });
    }

    tcp::acceptor acceptor_;
    const std::string& body_;
};

// One transfer and what is expected of it. It must not move once started: curl holds a pointer to
// body, and the completion callback holds a reference to the whole object.
struct Fetch {
    const char* name;
    long asked_version;     // CURLOPT_HTTP_VERSION
    // Kept apart from asked_version because the codes can differ: prior knowledge is a way of
    // asking, and the answer is reported as plain HTTP/2.
    long expected_version;  // CURLINFO_HTTP_VERSION
    std::string body;
    CURL* easy = nullptr;
    bool ended = false;
};

// curl's multi interface on the Asio loop, by its written contract: curl says which sockets to
// watch and when to call it back; no curl call happens inside its own callbacks; every socket it
// uses is an Asio socket, opened and closed through curl's socket callbacks, so the loop owns every
// descriptor it watches.
class Client {
  public:
    // The callbacks are installed before any transfer is added, because curl_multi_add_handle can
    // already call the timer callback.
    explicit Client(asio::io_context& ioc) : ioc_(ioc), timer_(ioc), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ~Client() {
        // Each transfer is detached before it is freed, and the multi handle goes last. Closing
        // connections can still call the socket callbacks; these use sockets_ and timer_, which
        // exist until this body has finished.
        for (auto* easy : easies_) {
            curl_multi_remove_handle(multi_, easy);
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi_);
    }

    // Starts fetching url into fetch.body; finished(fetch, result) follows once it has ended.
    template <typename Finished>
    void start(Fetch& fetch, const std::string& url, Finished finished) {
        CURL* easy = curl_easy_init();
        // Handles are kept until the destructor and not freed on completion, so check_fetch() can
        // still query a finished transfer.
        easies_.push_back(easy);
        fetch.easy = easy;
        // Registered under the handle before the transfer starts, so that act() finds it when curl
        // reports the end.
        finished_[easy] = [&fetch, finished](CURLcode result) { finished(fetch, result); };
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, fetch.asked_version);
        // Matches every host, so a proxy set in the environment cannot come between curl and the
        // loopback server.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, CURL_BUFFER_SIZE);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        // Has to be a std::string pointer, as on_body() casts it back to exactly that.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetch.body);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        // No data moves yet. curl asks for a timeout through on_timer(), and the transfer begins
        // when that timer fires on the loop.
        curl_multi_add_handle(multi_, easy);
    }

  private:
    // What curl last asked for on a socket, and which waits are pending. The two flags allow at
    // most one wait per direction. It is shared with the wait handlers, so it outlives its removal
    // from sockets_ until they have run.
    struct Watched {
        explicit Watched(asio::io_context& ioc) : socket(ioc) {}
        tcp::socket socket;
        int what = CURL_POLL_NONE;
        bool reading = false;
        bool writing = false;
    };

    static size_t on_body(char* data, size_t size, size_t count, void* user_data) {
        static_cast<std::string*>(user_data)->append(data, size * count);
        // Any other count would tell curl that the write failed and end the transfer.
        return size * count;
    }

    static curl_socket_t on_open_socket(void* user_data, curlsocktype purpose,
                                        curl_sockaddr* address) {
        auto& client = *static_cast<Client*>(user_data);
        // Only IPv4 and IPv6 connections can be opened as a tcp::socket here; for anything else
        // CURL_SOCKET_BAD makes curl give up the connection attempt.
        if (purpose != CURLSOCKTYPE_IPCXN ||
            (address->family != AF_INET && address->family != AF_INET6)) {
            return CURL_SOCKET_BAD;
        }
        auto watched = std::make_shared<Watched>(client.ioc_);
        error_code ec;
        watched->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
        if (ec) {
            fail(ec, "opening curl's socket");
            return CURL_SOCKET_BAD;
        }
        const auto handle = watched->socket.native_handle();
        // The handle is the key by which curl names the socket in later callbacks. It was read
        // first, because watched is empty after the move.
        client.sockets_[handle] = std::move(watched);
        return handle;
    }

    static int on_close_socket(void* user_data, curl_socket_t handle) {
        auto& sockets = static_cast<Client*>(user_data)->sockets_;
        const auto it = sockets.find(handle);
        if (it != sockets.end()) {
            error_code ignored;
            // Closing cancels pending waits. Their handlers still run later with
            // operation_aborted, and their own shared pointers keep the Watched alive for that.
            it->second->socket.close(ignored);
            sockets.erase(it);
        }
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t handle, int what, void* user_data, void*) {
        auto& client = *static_cast<Client*>(user_data);
        const auto it = client.sockets_.find(handle);
        if (it == client.sockets_.end()) {
            return 0;
        }
        // Removal is stored as no interest. A wait already pending is not cancelled; on_ready()
        // drops it when it finds its direction no longer wanted.
        it->second->what = what == CURL_POLL_REMOVE ? CURL_POLL_NONE : what;
        client.watch(handle, it->second);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user_data) {
        auto& client = *static_cast<Client*>(user_data);
        // A negative timeout is curl's request to delete the timer.
        if (timeout_ms < 0) {
            client.timer_.cancel();
            return 0;
        }
        // Setting a new expiry cancels the previous wait, so the latest timeout replaces the older
        // one. Even a timeout of 0 goes through the loop, because this function runs inside curl
        // and must not call it back.
        client.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        client.timer_.async_wait([&client](error_code ec) {
            if (!ec) {
                client.act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    // Waits for each readiness curl asked for that is not already awaited.
    void watch(curl_socket_t handle, const std::shared_ptr<Watched>& watched) {
        // The directions are tested separately, so CURL_POLL_INOUT starts both waits.
        if ((watched->what & CURL_POLL_IN) != 0 && !watched->reading) {
            watched->reading = true;
            watched->socket.async_wait(
                tcp::socket::wait_read, [this, handle, watched](error_code ec) {
                    // Cleared before on_ready(), which may call watch() again; with the flag still
                    // set, the next wait would not start.
                    watched->reading = false;
                    on_ready(ec, handle, watched, CURL_POLL_IN, CURL_CSELECT_IN);
                });
        }
        if ((watched->what & CURL_POLL_OUT) != 0 && !watched->writing) {
            watched->writing = true;
            watched->socket.async_wait(
                tcp::socket::wait_write, [this, handle, watched](error_code ec) {
                    watched->writing = false;
                    on_ready(ec, handle, watched, CURL_POLL_OUT, CURL_CSELECT_OUT);
                });
        }
    }

    void on_ready(error_code ec, curl_socket_t handle, const std::shared_ptr<Watched>& watched,
                  int wanted, int selected) {
        // A socket curl closed meanwhile, or one it no longer watches for this, is none of our
        // business.
        const auto still_ours = [&] {
            const auto it = sockets_.find(handle);
            // Comparing the object as well as the handle matters because the system can give a
            // closed socket's number to a new one; a late handler must not act for that newcomer.
            return it != sockets_.end() && it->second == watched && (watched->what & wanted) != 0;
        };
        if (ec == asio::error::operation_aborted || !still_ours()) {
            return;
        }
        // A failed wait is passed on as an error condition, so curl can find the cause and end the
        // transfer itself.
        act(handle, ec ? CURL_CSELECT_ERR : selected);
        // Asked again because curl may have closed the socket or changed its interest during
        // act(). A wait fires once and curl reports only changes of interest, so continued
        // interest has to be renewed here.
        if (still_ours()) {
            watch(handle, watched);
        }
    }

    // Tells curl about a ready socket or an expired timer, then collects the transfers that ended.
    // It is called from loop handlers and not from curl's callbacks.
    void act(curl_socket_t handle, int selected) {
        int running = 0;
        curl_multi_socket_action(multi_, handle, selected, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                const auto it = finished_.find(message->easy_handle);
                if (it != finished_.end()) {
                    // The callback is taken out of the map before it runs, so it runs at most once
                    // and does not depend on an entry that could change meanwhile.
                    auto finished = std::move(it->second);
                    finished_.erase(it);
                    finished(message->data.result);
                }
            }
        }
    }

    asio::io_context& ioc_;
    asio::steady_timer timer_;
    CURLM* multi_;
    std::vector<CURL*> easies_;
    std::map<CURL*, std::function<void(CURLcode)>> finished_;
    std::map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
};

// The libraries this program was linked with must be the ones the build made: curl with Schannel
// for TLS and HTTP/2 through the very nghttp2 linked here.
void check_libraries() {
    const auto* curl = curl_version_info(CURLVERSION_NOW);
    if ((curl->features & CURL_VERSION_HTTP2) == 0) {
        fail("curl", "built without HTTP/2");
    }
    // The null test comes before the string_view is built, which needs a valid pointer. Schannel
    // is searched for within the text, as the field may hold more than the bare name.
    if ((curl->features & CURL_VERSION_SSL) == 0 || curl->ssl_version == nullptr ||
        std::string_view(curl->ssl_version).find("Schannel") == std::string_view::npos) {
        fail("curl", "built without Schannel");
    }
    const auto* nghttp2 = nghttp2_version(0);
    // NGHTTP2_VERSION comes from the header and version_str from the linked library, so a
    // difference means the two do not belong together.
    if (nghttp2 == nullptr || std::string_view(nghttp2->version_str) != NGHTTP2_VERSION) {
        fail("nghttp2", "the linked library is not the one whose header was compiled");
    }
    if (curl->nghttp2_version == nullptr ||
        std::string_view(curl->nghttp2_version) != NGHTTP2_VERSION) {
        fail("curl", "uses another nghttp2 than the one linked here");
    }
}

void check_fetch(const Fetch& fetch, CURLcode result, const std::string& expected) {
    // After a failed transfer curl's own error is the useful message, so the status, version and
    // body are not examined. The checks below are independent, and one fetch can report several
    // failures.
    if (result != CURLE_OK) {
        return fail(fetch.name, curl_easy_strerror(result));
    }
    long status = 0;
    long version = 0;
    curl_easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(fetch.easy, CURLINFO_HTTP_VERSION, &version);
    if (status != 200) {
        fail(fetch.name, "status " + std::to_string(status));
    }
    if (version != fetch.expected_version) {
        fail(fetch.name, "answered in HTTP version code " + std::to_string(version));
    }
    if (fetch.body != expected) {
        // The form with four iterators stops at the end of the shorter range. A body cut off after
        // 100 correct bytes is reported as 100 bytes with the first difference at 100.
        const auto differ =
            std::mismatch(fetch.body.begin(), fetch.body.end(), expected.begin(), expected.end());
        fail(fetch.name, std::to_string(fetch.body.size()) + " bytes, first difference at " +
                             std::to_string(differ.first - fetch.body.begin()));
    }
}

}  // namespace

int main() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fail("curl", "global initialisation failed");
        return 1;
    }
    check_libraries();
    const std::string body = make_body();
    {
        // The inner scope makes Client free its curl handles before curl_global_cleanup(). Within
        // it, objects go in reverse order: the client before the fetches it points into, and the
        // loop last.
        asio::io_context ioc;
        Listener listener(ioc, body);
        const auto port = listener.listen();
        if (port == 0) {
            return 1;
        }
        boost::urls::url url("http://127.0.0.1");
        url.set_port_number(port);
        url.set_path(BODY_PATH);

        std::array fetches{
            Fetch{"HTTP/1.1 fetch", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1},
            Fetch{"HTTP/2 fetch", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, CURL_HTTP_VERSION_2_0},
        };
        // Counts the transfers still running; the one that brings it to 0 stops the loop.
        std::size_t pending = fetches.size();
        asio::steady_timer deadline(ioc, DEADLINE);
        deadline.async_wait([&](error_code ec) {
            // An error means the wait was cancelled, not that the time ran out.
            if (ec) {
                return;
            }
            // Names each unfinished fetch and how far it got, which tells a transfer that never
            // started from one that stalled midway.
            for (const auto& fetch : fetches) {
                if (!fetch.ended) {
                    fail(fetch.name, "had " + std::to_string(fetch.body.size()) + " of " +
                                         std::to_string(body.size()) +
                                         " bytes when the deadline passed");
                }
            }
            ioc.stop();
        });
        Client client(ioc);
        for (auto& fetch : fetches) {
            // Runs from act() on the loop, so a failed transfer counts as ended too and cannot
            // keep the program waiting for the deadline.
            client.start(fetch, std::string(url.buffer()), [&](Fetch& done, CURLcode result) {
                done.ended = true;
                check_fetch(done, result, body);
                if (--pending == 0) {
                    ioc.stop();
                }
            });
        }
        // The listener always has an accept pending, so the loop would not run out of work; it
        // returns because the last fetch or the deadline stops it.
        ioc.run();
    }
    curl_global_cleanup();
    if (failures != 0) {
        return 1;
    }
    std::printf(
        "toolchain smoke: %zu bytes intact over HTTP/1.1 and HTTP/2; curl %s (%s), nghttp2 %s\n",
        body.size(), curl_version_info(CURLVERSION_NOW)->version,
        curl_version_info(CURLVERSION_NOW)->ssl_version, nghttp2_version(0)->version_str);
    return 0;
}
