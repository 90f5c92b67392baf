#include "proxy/transfer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "base/text.h"
#include "proxy/engine_pool.h"
#include "proxy/reply_memory.h"

namespace velmo::proxy_detail {
namespace {

// A longer chain of redirects is a send error.
constexpr int MAX_REDIRECTS = 10;
// No connect time-out: curl reads 0 as "its default of 300 s", so the largest value it takes stands
// for none.
constexpr long NO_CONNECT_TIMEOUT_MS = LONG_MAX;

// curl's buffer for the reply: each readiness of the origin's socket is followed by one read of at
// most this much, so curl's default of 16 KiB made a large reply cost a round through the runtime
// per 16 KiB.
constexpr long DOWNLOAD_BUFFER_SIZE = 256 * 1024;

// The most room made for a reply body ahead of its arrival, on the strength of its declared length.
constexpr curl_off_t REPLY_RESERVE_LIMIT = 64 * 1024 * 1024;

// curl's buffer for the request body: large enough to take a whole piece of the browser's body in
// one call.
constexpr long UPLOAD_BUFFER_SIZE = 256 * 1024;

// curl hands each header line over with its line end.
constexpr std::string_view HEADER_LINE_BLANKS = " \t\r\n";

// The host of `url` as curl reads it, for the system's rule that simple host names are reached
// directly. Empty when curl cannot read the URL, which then fails on its own.
std::string url_host(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    std::string result(host);
    curl_free(host);
    return result;
}

// Keeps what went wrong in a callback for the exchange's end. Never throws.
void note_failure(Transfer& transfer, const char* what) noexcept {
    std::snprintf(transfer.failure.data(), transfer.failure.size(), "%s", what);
}

// Requests the next chunk of the browser's body for a transfer that curl has paused for lack of
// one. The body may answer at once, inside the curl call that asked: the chunk is taken on the
// transfer's loop once that call has returned.
void request_chunk(const std::shared_ptr<Transfer>& transfer) {
    transfer->chunk_requested = true;
    transfer->body->read_some([transfer](std::error_code ec, std::string_view bytes) {
        try {
            asio::post(*transfer->loop, [transfer, ec, bytes] {
                transfer->engine->take_chunk(*transfer, ec, bytes);
            });
        } catch (const std::exception& e) {
            // The transfer stays paused until the browser's side abandons it.
            std::fprintf(stderr, "proxy: passing on the request body for %s failed: %s\n",
                         transfer->url.c_str(), e.what());
        }
    });
}

// curl's callbacks run inside C code, which no exception may cross: each turns one into a failure
// that makes curl end the exchange, which then ends as failed (see Engine::complete).

size_t read_body(Transfer& transfer, char* buffer, size_t room) {
    if (transfer.body_failed) {
        return CURL_READFUNC_ABORT;
    }
    if (!transfer.chunk.empty()) {
        const size_t n = std::min(room, transfer.chunk.size());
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

size_t on_read(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        return read_body(transfer, buffer, size * count);
    } catch (const std::exception& e) {
        note_failure(transfer, e.what());
        return CURL_READFUNC_ABORT;
    }
}

void take_header_line(Transfer& transfer, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        transfer.fields.clear();
        transfer.reply_body.clear();
        transfer.head_complete = false;
        transfer.final_head_complete = false;
        // "HTTP/1.1 200 OK", "HTTP/2 200": the code follows the first blank.
        const auto blank = line.find(' ');
        transfer.head_status = blank == std::string_view::npos
                                   ? 0
                                   : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
        return;
    }
    if (transfer.head_complete) {
        return;
    }
    if (line.empty()) {
        transfer.head_complete = true;
        const int status = transfer.head_status;
        const bool redirect = status >= 300 && status < 400 &&
                              std::ranges::any_of(transfer.fields, [](const auto& f) {
                                  return f.first == "location";
                              });
        transfer.final_head_complete = status >= 200 && !redirect;
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field's value.
        if (!transfer.fields.empty()) {
            transfer.fields.back().second.append(" ").append(trim(line, HEADER_LINE_BLANKS));
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return;
    }
    transfer.fields.emplace_back(lower_case(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1), HEADER_LINE_BLANKS)));
}

size_t on_header(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        take_header_line(transfer, std::string_view(buffer, size * count));
        return size * count;
    } catch (const std::exception& e) {
        note_failure(transfer, e.what());
        return 0;
    }
}

void take_body_bytes(Transfer& transfer, std::string_view bytes) {
    if (transfer.reply_body.empty()) {
        // Room for the whole declared body at once spares the copies of a growing string. The
        // declaration is the origin's word only, so it is trusted up to a bound.
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0) {
            transfer.reply_body.reserve(
                static_cast<size_t>(std::min<curl_off_t>(declared, REPLY_RESERVE_LIMIT)));
        }
    }
    transfer.reply_body.append(bytes);
}

size_t on_write(char* buffer, size_t size, size_t count, void* userdata) {
    auto& transfer = *static_cast<Transfer*>(userdata);
    try {
        take_body_bytes(transfer, std::string_view(buffer, size * count));
        return size * count;
    } catch (const std::exception& e) {
        // Mostly a body too large for the memory left.
        note_failure(transfer, e.what());
        return CURL_WRITEFUNC_ERROR;
    }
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

// Adds a line to the request's own fields; false, with the list unchanged, when curl has no memory
// for it.
bool add_request_field(curl_slist*& fields, const char* line) {
    curl_slist* longer = curl_slist_append(fields, line);
    if (longer == nullptr) {
        return false;
    }
    fields = longer;
    return true;
}

// Sets the method and the body framing. A body goes out chunk by chunk with no declared length
// (chunked on HTTP/1.1); a POST or PUT without one declares an empty body, as browsers do. False
// when curl has no memory for them.
bool set_method(CURL* easy, std::string_view method, bool has_body, curl_slist*& fields) {
    const std::string name(method);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl would otherwise label the body as a form.
        if (!add_request_field(fields, "Content-Type:")) {
            return false;
        }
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
        return curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str()) == CURLE_OK;
    }
    return true;
}

}  // namespace

std::string error_description(std::string_view kind, const std::string& url) {
    std::string text(kind);
    if (!url.empty()) {
        text.append(" for url (").append(url).append(")");
    }
    return text;
}

ReceivedFields group_by_name(ReceivedFields fields) {
    const auto repeats = [&] {
        for (std::size_t i = 1; i < fields.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (fields[i].first == fields[j].first) {
                    return true;
                }
            }
        }
        return false;
    };
    if (!repeats()) {
        return fields;
    }
    ReceivedFields grouped;
    grouped.reserve(fields.size());
    std::vector<bool> taken(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (taken[i]) {
            continue;
        }
        for (std::size_t j = i; j < fields.size(); ++j) {
            if (!taken[j] && fields[j].first == fields[i].first) {
                taken[j] = true;
                grouped.push_back(std::move(fields[j]));
            }
        }
    }
    return grouped;
}

bool same_origin(const std::string& a, const std::string& b) {
    struct Origin {
        std::string scheme, host, port;
        bool operator==(const Origin&) const = default;
    };
    const auto origin_of = [](const std::string& text) -> std::optional<Origin> {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
        if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
        Origin origin;
        const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
            char* value = nullptr;
            if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK) {
                return false;
            }
            out = lower_case(value);
            curl_free(value);
            return true;
        };
        if (!part(CURLUPART_SCHEME, 0, origin.scheme) || !part(CURLUPART_HOST, 0, origin.host) ||
            !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port)) {
            return std::nullopt;
        }
        return origin;
    };
    const auto first = origin_of(a);
    return first && first == origin_of(b);
}

std::optional<std::string_view> redirected_method(std::string_view method, long status,
                                                  bool sends_body) {
    if ((status == 303 && method != "HEAD") ||
        (method == "POST" && (status == 301 || status == 302))) {
        return "GET";
    }
    if (sends_body) {
        return std::nullopt;
    }
    return method;
}

NextHop next_hop(const Transfer& transfer, long status) {
    if (status < 300 || status > 399) {
        return {};
    }
    // curl resolves the Location against the hop's URL, as it would to follow it.
    char* target = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr || !same_origin(transfer.url, target)) {
        return {};
    }
    const auto method = redirected_method(transfer.method, status, transfer.sends_body);
    if (!method) {
        return {};
    }
    if (transfer.redirects == MAX_REDIRECTS) {
        return {.kind = NextHop::too_many};
    }
    return {.kind = NextHop::follow, .url = target, .method = *method};
}

bool prepare_hop(Transfer& transfer, const NextHop& hop) {
    if (curl_easy_setopt(transfer.easy, CURLOPT_URL, hop.url.c_str()) != CURLE_OK) {
        return false;
    }
    if (hop.method != transfer.method || transfer.sends_body) {
        // The only change that a followed redirect makes is to a GET without the body.
        curl_easy_setopt(transfer.easy, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(transfer.easy, CURLOPT_HTTPGET, 1L);
        transfer.method = hop.method;
        transfer.sends_body = false;
    }
    ++transfer.redirects;
    transfer.fields.clear();
    transfer.reply_body.clear();
    transfer.head_complete = false;
    transfer.final_head_complete = false;
    transfer.head_status = 0;
    return true;
}

Transfer::~Transfer() {
    if (engine && !started) {
        // Built but never started: the engine goes back unused.
        if (!client->take_back(engine, *loop)) {
            engine->leave();
        }
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(request_fields);
    note_body_release(reply_body.capacity());
}

std::expected<std::shared_ptr<Transfer>, std::string> build_transfer(
    std::shared_ptr<ProxyClient> client, asio::io_context& loop, std::string_view method,
    const std::string& url_text, std::shared_ptr<RequestBody> body) {
    auto url = parse_url(url_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->client = std::move(client);
    transfer->loop = &loop;
    transfer->url = std::move(*url);
    transfer->engine = transfer->client->lend_engine(loop);
    transfer->easy = transfer->engine->take_easy();
    if (transfer->easy == nullptr) {
        return std::unexpected(std::string("builder error"));
    }
    CURL* easy = transfer->easy;
    const bool has_body = body && body->has_body() && method != "HEAD";
    if (has_body) {
        transfer->body = std::move(body);
    }
    transfer->method = method;
    transfer->sends_body = has_body;

    // curl copies the texts it is given; a copy it cannot make refuses the request.
    if (curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str()) != CURLE_OK) {
        return std::unexpected(error_description("builder error", transfer->url));
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by the engine, hop by hop, and only within the origin (see next_hop):
    // content from anywhere else must not be served as our own, under an origin that may open
    // the ADB relay.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, DOWNLOAD_BUFFER_SIZE);
    // A proxy's answer to CONNECT is not the origin's reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, NO_CONNECT_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_connection_limit().count()));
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
    // Redirects are followed only within the origin, so this choice holds for every hop.
    if (settings.system_proxy) {
        if (const auto proxy = system_proxy_for(
                settings.proxy_environment, *settings.system_proxy,
                transfer->url.starts_with("https:") ? "https" : "http", url_host(transfer->url))) {
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy->proxy.c_str());
            curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
        }
    }

    // The origin sees curl's own Host, "Accept: */*" and the body framing, nothing else: no waiting
    // for "100 Continue" before a body, whose first chunk may be all the browser has sent so far.
    if (!add_request_field(transfer->request_fields, "Expect:") ||
        !set_method(easy, method, has_body, transfer->request_fields)) {
        return std::unexpected(error_description("builder error", transfer->url));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_fields);
    if (has_body) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_SIZE);
    }
    return transfer;
}

}  // namespace velmo::proxy_detail
