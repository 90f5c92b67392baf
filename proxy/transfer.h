// One exchange with the origin: its state, the curl callbacks that fill it, and how the browser's
// request becomes curl's (URL, method, body framing, fields).
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/engine.h"
#include "proxy/proxy.h"

namespace velmo::proxy_detail {

// The origin's header fields as they arrived: lower-case names, trimmed values.
using ReceivedFields = std::vector<std::pair<std::string, std::string>>;

// The fields grouped by name: each name at its first place, followed by its later values in their
// order. Most replies repeat no name and pass unchanged.
ReceivedFields group_by_name(ReceivedFields fields);

std::string error_description(std::string_view kind, const std::string& url);

// Whether two absolute URLs share an origin: scheme, host and port, after the scheme's default port
// is supplied and the case of scheme and host is set aside. False when either does not parse.
bool same_origin(const std::string& a, const std::string& b);

// The method that a redirect of `status` asks for, as curl's own redirects choose it: 301 and 302
// turn a POST into a GET, 303 turns everything but a HEAD into a GET, the rest keep the method.
// Nothing when the next request would have to send the browser's body again, which went out as it
// came and is not kept: the browser then follows the redirect itself, body and all.
std::optional<std::string_view> redirected_method(std::string_view method, long status,
                                                  bool sends_body);

// One exchange with the origin. Built on the calling thread; from the moment it is started, touched
// only under its engine's lock.
struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer();

    std::shared_ptr<ProxyClient> client;
    std::shared_ptr<Engine> engine;
    // The event loop of the connection that asked: the exchange's sockets are watched there, so
    // that its work runs on the thread that waits for its answer.
    asio::io_context* loop = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_fields = nullptr;
    std::string url;
    // The current hop's method, whether its request carries the browser's body, and how many
    // redirects were followed to reach it.
    std::string method;
    bool sends_body = false;
    int redirects = 0;
    std::function<void(ProxyResult)> done;
    // Answered or abandoned: nothing more may happen to the exchange.
    bool finished = false;
    // Set once `done` has been called; read by the browser's side, which need not abandon such an
    // exchange.
    std::atomic<bool> answered = false;

    // The browser's body: the chunk being sent (owned by the HTTP layer until the next read) and
    // how the stream stands.
    std::shared_ptr<RequestBody> body;
    std::string_view chunk;
    bool chunk_requested = false;
    bool body_ended = false;
    bool body_failed = false;

    // The reply being received. A new status line (an interim answer, a proxy's CONNECT answer)
    // starts it afresh, as does the next hop of a redirect; lines after the end of a head and
    // before the next status line are trailers, which are not part of the reply.
    ReceivedFields fields;
    std::string reply_body;
    bool head_complete = false;
    bool final_head_complete = false;
    int head_status = 0;

    // Set once the engine has taken the transfer; until then the engine is the transfer's to give
    // back.
    bool started = false;
    // What went wrong inside one of curl's callbacks, which cannot end the exchange themselves:
    // they make curl end it, and its end reports this. Empty when nothing did.
    std::array<char, 128> failure{};
};

// What becomes of an exchange once the origin has answered one hop.
struct NextHop {
    enum Kind {
        // The reply goes to the browser: no redirect, or one that leaves the web app's origin
        // (the browser then goes there under that site's own origin, never under ours) or that
        // cannot be followed here.
        answer,
        // A redirect within the origin, to `url` with `method`.
        follow,
        // A redirect within the origin beyond the limit of a chain: a failure.
        too_many,
    };
    Kind kind = answer;
    std::string url;
    std::string_view method;
};

// Decides on the reply of a hop that ended well, with its status.
NextHop next_hop(const Transfer& transfer, long status);

// Sets the easy handle, out of curl, for the next hop, and clears the reply of the last one. False
// when curl has no memory for the URL.
bool prepare_hop(Transfer& transfer, const NextHop& hop);

std::expected<std::shared_ptr<Transfer>, std::string> build_transfer(
    std::shared_ptr<ProxyClient> client, asio::io_context& loop, std::string_view method,
    const std::string& url_text, std::shared_ptr<RequestBody> body);

}  // namespace velmo::proxy_detail
