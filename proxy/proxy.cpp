#include "proxy/proxy.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <unordered_map>

#include "app/config.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// A longer chain of redirects is a send error.
constexpr long MAX_REDIRECTS = 10;
// A connection to the origin that has been idle this long is closed instead of reused.
constexpr long IDLE_CONNECTION_LIMIT_SECONDS = 90;
// No connect time-out: curl reads 0 as "its default of 300 s", so the largest value it takes stands
// for none.
constexpr long NO_CONNECT_TIMEOUT_MS = LONG_MAX;
// curl's timer can ask for waits (from the connect "time-out" above) that overflow the clock's
// arithmetic. A shorter wait only makes curl look at its transfers early, which it tolerates.
constexpr std::chrono::hours LONGEST_TIMER_WAIT{24};

// The methods that go to the origin. CONNECT and extension methods are declined.
constexpr std::string_view FORWARDED_METHODS[] = {"OPTIONS", "GET",  "POST",  "PUT",
                                                  "DELETE",  "HEAD", "TRACE", "PATCH"};

void write_log_line(std::string_view tag, std::string_view text, std::string_view more = {}) {
    std::string line;
    line.reserve(tag.size() + text.size() + more.size() + 1);
    line.append(tag).append(text).append(more).push_back('\n');
    // One write per line keeps concurrent requests' lines whole; the flush lets a reader see each
    // at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string error_description(std::string_view kind, const std::string& url) {
    std::string text(kind);
    if (!url.empty()) {
        text.append(" for url (").append(url).append(")");
    }
    return text;
}

std::string lower_case(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return std::tolower(c); });
    return lowered;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Settings read from the environment once, when the client is made.
struct ClientSettings {
    // libcurl reads only the lower-case http_proxy (a guard against CGI's HTTP_PROXY request
    // header), but the environment of a desktop program may carry the upper-case spelling.
    std::optional<std::string> upper_case_http_proxy;
    // OpenSSL-based programs honour these in place of the system's trusted roots; libcurl does not
    // read them.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

ClientSettings read_client_settings() {
    ClientSettings settings;
    if (!environment("http_proxy")) {
        settings.upper_case_http_proxy = environment("HTTP_PROXY");
    }
    settings.ca_file = environment("SSL_CERT_FILE");
    settings.ca_dir = environment("SSL_CERT_DIR");
    return settings;
}

class ProxyClient;

// The origin's header fields grouped by name, names in first-seen order.
using FieldGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One exchange with the origin. Built on the calling thread; from the moment it is started, touched
// only on the client's strand.
struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(request_fields);
    }

    std::shared_ptr<ProxyClient> client;
    CURL* easy = nullptr;
    curl_slist* request_fields = nullptr;
    std::string url;
    std::function<void(ProxyResult)> done;
    // Answered or abandoned: nothing more may happen to the exchange.
    bool finished = false;

    // The browser's body: the chunk being sent (owned by the HTTP layer until the next read) and
    // how the stream stands.
    std::shared_ptr<RequestBody> body;
    std::string_view chunk;
    bool chunk_requested = false;
    bool body_ended = false;
    bool body_failed = false;

    // The reply being received. A new status line (an interim answer, the next hop of a redirect, a
    // proxy's CONNECT answer) starts it afresh; lines after the end of a head and before the next
    // status line are trailers, which are not part of the reply.
    FieldGroups fields;
    std::string reply_body;
    bool head_complete = false;
    bool final_head_complete = false;
};

// A socket that curl wants watched, as curl's socket callback last described it.
struct SocketWatch {
    SocketWatch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}

    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = CURL_POLL_NONE;
    bool read_waiting = false;
    bool write_waiting = false;
    bool removed = false;
};

// The one HTTP client of the process: one curl multi handle, driven by the server's runtime through
// curl's socket and timer callbacks. Every curl call on the multi handle and on the transfers it
// holds happens on `strand_`, so that curl, which is not thread-safe per handle, sees one caller at
// a time while requests come from every worker thread.
class ProxyClient : public std::enable_shared_from_this<ProxyClient> {
  public:
    explicit ProxyClient(asio::io_context& runtime)
        : settings_(read_client_settings()), strand_(asio::make_strand(runtime)), timer_(strand_) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ProxyClient::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ProxyClient::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    const ClientSettings& settings() const { return settings_; }
    const Strand& strand() const { return strand_; }

    // Hands a built transfer to curl. Any thread.
    void start(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_, [this, transfer = std::move(transfer)]() mutable {
            if (transfer->finished) {
                return;
            }
            curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer.get());
            if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy);
                rc != CURLM_OK) {
                std::fprintf(stderr, "proxy: starting the request failed: %s\n",
                             curl_multi_strerror(rc));
                finish(*transfer, std::nullopt);
                return;
            }
            running_.emplace(transfer->easy, std::move(transfer));
        });
    }

    // Drops a transfer that the browser no longer waits for. Any thread.
    void abandon(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_, [this, transfer = std::move(transfer)] {
            if (transfer->finished) {
                return;
            }
            transfer->finished = true;
            transfer->done = nullptr;
            release(*transfer);
        });
    }

    // Lets a paused transfer go on once its next body chunk (or the end of the body) is there. On
    // the strand, outside any curl callback.
    void resume(Transfer& transfer) {
        if (!transfer.finished) {
            curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
            collect_finished();
        }
    }

  private:
    // curl's socket callback: which socket to watch for what. Runs inside curl calls, so on the
    // strand; it makes no curl calls itself.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* clientp, void*) {
        auto& self = *static_cast<ProxyClient*>(clientp);
        auto it = self.sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self.sockets_.end()) {
                // curl closes the socket itself; the descriptor only stops watching it.
                it->second->removed = true;
                it->second->descriptor.release();
                self.sockets_.erase(it);
            }
            return 0;
        }
        if (it == self.sockets_.end()) {
            it = self.sockets_.emplace(fd, std::make_shared<SocketWatch>(self.strand_, fd)).first;
        }
        it->second->wanted = what;
        self.watch(it->second);
        return 0;
    }

    // curl's timer callback: when to call curl_multi_socket_action with CURL_SOCKET_TIMEOUT next.
    // -1 deletes the timer; 0 asks for a call as soon as possible, which is posted since curl may
    // not be re-entered here.
    static int on_timer(CURLM*, long timeout_ms, void* clientp) {
        auto& self = *static_cast<ProxyClient*>(clientp);
        const auto generation = ++self.timer_generation_;
        self.timer_.cancel();
        if (timeout_ms < 0) {
            return 0;
        }
        auto on_expiry = [&self, generation] {
            if (generation == self.timer_generation_) {
                self.act(CURL_SOCKET_TIMEOUT, 0);
            }
        };
        if (timeout_ms == 0) {
            asio::post(self.strand_, on_expiry);
            return 0;
        }
        self.timer_.expires_after(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(timeout_ms), LONGEST_TIMER_WAIT));
        self.timer_.async_wait([on_expiry](boost::system::error_code ec) {
            if (!ec) {
                on_expiry();
            }
        });
        return 0;
    }

    // Waits for each readiness that curl wants and that no wait covers yet.
    void watch(const std::shared_ptr<SocketWatch>& socket) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->read_waiting) {
            socket->read_waiting = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          [this, socket](boost::system::error_code ec) {
                                              socket->read_waiting = false;
                                              on_ready(socket, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                          });
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->write_waiting) {
            socket->write_waiting = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                          [this, socket](boost::system::error_code ec) {
                                              socket->write_waiting = false;
                                              on_ready(socket, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                          });
        }
    }

    void on_ready(const std::shared_ptr<SocketWatch>& socket, boost::system::error_code ec,
                  int poll, int event) {
        if (socket->removed || !(socket->wanted & poll)) {
            return;
        }
        act(socket->fd, ec ? CURL_CSELECT_ERR : event);
        if (!socket->removed) {
            watch(socket);
        }
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        collect_finished();
    }

    void collect_finished() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            const auto it = running_.find(message->easy_handle);
            if (it == running_.end()) {
                continue;
            }
            auto transfer = it->second;
            complete(*transfer, message->data.result);
        }
    }

    void complete(Transfer& transfer, CURLcode result) {
        const char* effective_url = nullptr;
        curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective_url);
        const std::string url = effective_url != nullptr ? effective_url : transfer.url;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);

        if (result == CURLE_OK) {
            ProxyReply reply{.status = static_cast<unsigned>(status)};
            for (auto& [name, values] : transfer.fields) {
                for (auto& value : values) {
                    reply.fields.emplace_back(name, std::move(value));
                }
            }
            reply.body = std::move(transfer.reply_body);
            finish(transfer, std::move(reply));
            return;
        }
        if (transfer.final_head_complete && result != CURLE_TOO_MANY_REDIRECTS) {
            // The origin's answer had begun; its body broke off. The browser learns that the
            // gateway failed.
            std::fprintf(stderr, "proxy: reading the reply body for %s failed: %s\n", url.c_str(),
                         curl_easy_strerror(result));
            finish(transfer, ProxyReply{.status = 502});
            return;
        }
        const std::string_view kind = result == CURLE_TOO_MANY_REDIRECTS
                                          ? "error following redirect"
                                          : "error sending request";
        write_log_line("send request error: ", error_description(kind, url));
        finish(transfer, std::nullopt);
    }

    void finish(Transfer& transfer, ProxyResult result) {
        transfer.finished = true;
        auto done = std::move(transfer.done);
        release(transfer);
        if (done) {
            done(std::move(result));
        }
    }

    // Takes the transfer out of curl and frees its handle. Its connection goes back to the pool
    // when the exchange had ended; an abandoned exchange's connection is closed.
    void release(Transfer& transfer) {
        const auto it = running_.find(transfer.easy);
        if (it == running_.end()) {
            return;
        }
        auto keep = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, transfer.easy);
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
        // The HTTP layer's body may hold this transfer in a pending read; the chunk it refers to is
        // no longer ours to touch.
        transfer.chunk = {};
    }

    const ClientSettings settings_;
    Strand strand_;
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

// The shared client, made by the first request that needs it; later callers, and callers that
// arrive while it is being made, get the same one. Never destroyed: connections and threads may
// still use it at exit.
const std::shared_ptr<ProxyClient>& proxy_client(asio::io_context& runtime) {
    static const auto* client = [&runtime] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new std::shared_ptr<ProxyClient>(std::make_shared<ProxyClient>(runtime));
    }();
    return *client;
}

// Requests the next chunk of the browser's body for a transfer that curl has paused for lack of
// one.
void request_chunk(const std::shared_ptr<Transfer>& transfer) {
    transfer->chunk_requested = true;
    transfer->body->read_some([transfer](std::error_code ec, std::string_view bytes) {
        asio::post(transfer->client->strand(), [transfer, ec, bytes] {
            transfer->chunk_requested = false;
            if (ec) {
                transfer->body_failed = true;
            } else if (bytes.empty()) {
                transfer->body_ended = true;
            } else {
                transfer->chunk = bytes;
            }
            transfer->client->resume(*transfer);
        });
    });
}

size_t on_read(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    if (transfer.body_failed) {
        return CURL_READFUNC_ABORT;
    }
    if (!transfer.chunk.empty()) {
        const size_t n = std::min(size * count, transfer.chunk.size());
        std::memcpy(buffer, transfer.chunk.data(), n);
        transfer.chunk.remove_prefix(n);
        return n;
    }
    if (transfer.body_ended) {
        return 0;
    }
    if (!transfer.chunk_requested) {
        request_chunk(transfer.shared_from_this());
    }
    return CURL_READFUNC_PAUSE;
}

size_t on_header(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    const size_t length = size * count;
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        transfer.fields.clear();
        transfer.reply_body.clear();
        transfer.head_complete = false;
        transfer.final_head_complete = false;
        return length;
    }
    if (transfer.head_complete) {
        return length;
    }
    if (line.empty()) {
        transfer.head_complete = true;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect = status >= 300 && status < 400 &&
                              std::ranges::any_of(transfer.fields, [](const auto& f) {
                                  return f.first == "location";
                              });
        transfer.final_head_complete = status >= 200 && !redirect;
        return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field's value.
        if (!transfer.fields.empty()) {
            transfer.fields.back().second.back().append(" ").append(trim(line));
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return length;
    }
    auto name = lower_case(line.substr(0, colon));
    auto value = std::string(trim(line.substr(colon + 1)));
    const auto group =
        std::ranges::find(transfer.fields, name, [](const auto& f) { return f.first; });
    if (group == transfer.fields.end()) {
        transfer.fields.emplace_back(std::move(name), std::vector{std::move(value)});
    } else {
        group->second.push_back(std::move(value));
    }
    return length;
}

size_t on_write(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    transfer.reply_body.append(buffer, size * count);
    return size * count;
}

// Every socket of the process is close-on-exec, so that none leaks into the programs it starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The URL as the client reads it: percent-escapes stay, characters a URL cannot carry are encoded,
// dot segments are resolved. Fails with the description of a builder error.
std::expected<std::string, std::string> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::unexpected(std::string("builder error"));
    }
    char* normalized = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &normalized, 0) != CURLUE_OK) {
        return std::unexpected(std::string("builder error"));
    }
    std::string result(normalized);
    curl_free(normalized);
    char* host = nullptr;
    const bool has_host =
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && *host != '\0';
    curl_free(host);
    if (!has_host) {
        return std::unexpected(error_description("builder error", result));
    }
    return result;
}

// Sets the method and the body framing. A body goes out chunk by chunk with no declared length
// (chunked on HTTP/1.1); a POST or PUT without one declares an empty body, as browsers do.
void set_method(CURL* easy, std::string_view method, bool has_body, curl_slist*& fields) {
    const std::string name(method);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl would otherwise label the body as a form.
        fields = curl_slist_append(fields, "Content-Type:");
        if (!has_body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        }
    } else if (method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        if (!has_body) {
            curl_easy_setopt(easy, CURLOPT_INFILESIZE, 0L);
        }
    } else if (method != "GET" || has_body) {
        if (has_body) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
    }
}

std::expected<std::shared_ptr<Transfer>, std::string> build_transfer(
    std::shared_ptr<ProxyClient> client, std::string_view method, const std::string& url_text,
    std::shared_ptr<RequestBody> body) {
    auto url = parse_url(url_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->client = std::move(client);
    transfer->url = std::move(*url);
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) {
        return std::unexpected(std::string("builder error"));
    }
    CURL* easy = transfer->easy;
    const bool has_body = body && body->has_body() && method != "HEAD";
    if (has_body) {
        transfer->body = std::move(body);
    }

    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A redirect may lead to the web, never to another kind of resource (a local file, say).
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, NO_CONNECT_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_LIMIT_SECONDS);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    const auto& settings = transfer->client->settings();
    if (settings.ca_file) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings.ca_file->c_str());
    }
    if (settings.ca_dir) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.ca_dir->c_str());
    }
    if (settings.upper_case_http_proxy && transfer->url.starts_with("http:")) {
        curl_easy_setopt(easy, CURLOPT_PROXY, settings.upper_case_http_proxy->c_str());
    }

    // The origin sees curl's own Host, "Accept: */*" and the body framing, nothing else: no waiting
    // for "100 Continue" before a body, whose first chunk may be all the browser has sent so far.
    transfer->request_fields = curl_slist_append(transfer->request_fields, "Expect:");
    set_method(easy, method, has_body, transfer->request_fields);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_fields);
    if (has_body) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    }
    return transfer;
}

class ActiveCall final : public ProxyCall {
  public:
    explicit ActiveCall(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    ~ActiveCall() override { transfer_->client->abandon(std::move(transfer_)); }

  private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done) {
    write_log_line("proxy_request: ", method, std::string(" ").append(path));

    if (std::ranges::find(FORWARDED_METHODS, method) == std::end(FORWARDED_METHODS)) {
        done(std::nullopt);
        return nullptr;
    }

    std::string url = web_app_origin();
    url.append("/").append(path);
    if (!query.empty()) {
        url.append("?").append(query);
    }

    auto client = proxy_client(runtime);
    auto transfer = build_transfer(std::move(client), method, url, std::move(body));
    if (!transfer) {
        write_log_line("build request error: ", transfer.error());
        done(std::nullopt);
        return nullptr;
    }
    (*transfer)->done = std::move(done);
    auto& client_ref = *(*transfer)->client;
    client_ref.start(*transfer);
    return std::make_unique<ActiveCall>(std::move(*transfer));
}

}  // namespace velmo
