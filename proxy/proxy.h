// The fallback route: every request that the bridge routes do not take is fetched from the hosted
// web app. Callback-based, so that neither HTTP layer's header drags the HTTP client's in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace velmo {

// Travels with a reply body and tells the proxy, when destroyed, that the body is freed: the memory
// of large bodies, which the allocator would keep, is then given back to the system once they are
// all gone. The HTTP layer keeps it for as long as it keeps the body. Never throws.
class ReplyBodyRelease {
  public:
    ReplyBodyRelease() = default;
    explicit ReplyBodyRelease(std::size_t body_size) : size_(body_size) {}
    ReplyBodyRelease(ReplyBodyRelease&& other) noexcept : size_(std::exchange(other.size_, 0)) {}
    ReplyBodyRelease& operator=(ReplyBodyRelease&& other) noexcept {
        if (this != &other) {
            notify();
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~ReplyBodyRelease() { notify(); }

  private:
    void notify() noexcept;

    std::size_t size_ = 0;
};

// The origin's answer, passed to the browser whole: its status (100 to 999), every header field in
// the order the client reported them (a name may repeat) and the complete body, with the notice
// to destroy beside it.
struct ProxyReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    ReplyBodyRelease release;
};

// No reply: the route table answers as for a request that no route takes.
using ProxyResult = std::optional<ProxyReply>;

// The browser's request body, pulled chunk by chunk as the origin takes it; the HTTP layer
// implements it.
class RequestBody {
  public:
    virtual ~RequestBody() = default;

    // False when the request carries no body at all (no Content-Length above zero, no chunked
    // framing): the proxy then sends its request without one instead of with an empty streamed
    // body. An HTTP layer that cannot tell keeps the default.
    virtual bool has_body() const { return true; }

    // Reads the next chunk and calls `on_chunk` once, on any thread: with bytes and no error for
    // data, with no bytes and no error at the end of the body, or with an error when the browser's
    // stream failed. At most one read is pending at a time; the bytes stay valid until the next
    // call of read_some.
    virtual void read_some(std::function<void(std::error_code, std::string_view)> on_chunk) = 0;
};

// One exchange with the origin in progress. Destroying it abandons the exchange and frees its
// resources; `done` may then still run once (it races with the destruction), so its captures must
// tolerate that.
class ProxyCall {
  public:
    virtual ~ProxyCall() = default;
};

// How long a connection to the origin may stay unused before it is closed rather than reused: 90 s
// unless set here. Tests shorten it so as to see idle connections end; set it before the first
// request, from any thread.
void set_idle_connection_limit(std::chrono::seconds limit);

// Logs the request, then forwards it to web_app_origin() + "/" + path (+ "?" + query when the query
// is not empty) on the shared client, and calls `done` exactly once, on any thread, with the
// origin's reply or with nothing when the request is declined. `path` is the target's path without
// its leading "/"; `query` is the text after "?". `runtime` is the event loop of the calling
// connection, run by one thread: the exchange's work is done there, and `done` is normally called
// there too.
std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done);

}  // namespace velmo
