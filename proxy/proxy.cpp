#include "proxy/proxy.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

#include "base/config.h"
#include "proxy/engine.h"
#include "proxy/engine_pool.h"
#include "proxy/log_line.h"
#include "proxy/reply_fields.h"
#include "proxy/transfer.h"

namespace velmo {
namespace {

using proxy_detail::build_transfer;
using proxy_detail::proxy_client;
using proxy_detail::Transfer;
using proxy_detail::write_log_line;

// A diagnostic line shows at most this much of a request's path, which may be very long.
constexpr std::size_t LOGGED_PATH_LIMIT = 200;

// The methods that go to the origin. CONNECT and extension methods are declined.
constexpr std::string_view FORWARDED_METHODS[] = {"OPTIONS", "GET",  "POST",  "PUT",
                                                  "DELETE",  "HEAD", "TRACE", "PATCH"};

class ActiveCall final : public ProxyCall {
  public:
    explicit ActiveCall(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    ~ActiveCall() override {
        if (!transfer_->answered.load(std::memory_order_acquire)) {
            transfer_->engine->abandon(transfer_);
        }
    }

  private:
    std::shared_ptr<Transfer> transfer_;
};

// `done`, given only replies that the browser may receive: the origin's reply less what belonged
// to its own connection, or 502 for one whose framing cannot be trusted. Both HTTP layers rely on
// it.
std::function<void(ProxyResult)> passing_on_checked_replies(std::function<void(ProxyResult)> done,
                                                            std::string_view method,
                                                            std::string_view path) {
    return [done = std::move(done), method = std::string(method),
            path = std::string(path.substr(0, LOGGED_PATH_LIMIT))](ProxyResult result) {
        if (result) {
            // Checking may run out of memory; the browser then learns that the gateway failed, and
            // `done` is still called exactly once.
            try {
                std::string_view refused;
                result = reply_to_pass_on(std::move(*result), method, &refused);
                if (!refused.empty()) {
                    std::fprintf(stderr,
                                 "proxy: the origin's reply for /%s has %.*s; answered 502\n",
                                 path.c_str(), static_cast<int>(refused.size()), refused.data());
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "proxy: checking the origin's reply for /%s failed: %s\n",
                             path.c_str(), e.what());
                result = ProxyReply{.status = 502};
            }
        }
        done(std::move(result));
    };
}

}  // namespace

std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context& runtime, std::string_view method,
                                         std::string_view path, std::string_view query,
                                         std::shared_ptr<RequestBody> body,
                                         std::function<void(ProxyResult)> done) {
    write_log_line({"proxy_request: ", method, " ", path});

    if (std::ranges::find(FORWARDED_METHODS, method) == std::end(FORWARDED_METHODS)) {
        done(std::nullopt);
        return nullptr;
    }

    // Building may run out of memory (a long target makes long texts); the request then ends
    // declined, with a diagnostic line, and `done` is called exactly once all the same.
    std::shared_ptr<Transfer> transfer;
    try {
        std::string url = web_app_origin();
        url.append("/").append(path);
        if (!query.empty()) {
            url.append("?").append(query);
        }

        auto built = build_transfer(proxy_client(), runtime, method, url, std::move(body));
        if (!built) {
            write_log_line({"build request error: ", built.error()});
            done(std::nullopt);
            return nullptr;
        }
        transfer = std::move(*built);
        // Made before the exchange starts, so that nothing can fail once it has.
        auto call = std::make_unique<ActiveCall>(transfer);
        transfer->done = passing_on_checked_replies(std::move(done), method, path);
        transfer->engine->start(transfer);
        return call;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy: building the request for %.*s failed: %s\n",
                     static_cast<int>(std::min(path.size(), LOGGED_PATH_LIMIT)), path.data(),
                     e.what());
        if (done) {
            done(std::nullopt);
        }
        return nullptr;
    }
}

}  // namespace velmo
