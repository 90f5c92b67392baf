#include "proxy/proxy.h"

#include <cstdio>

namespace velmo {

std::unique_ptr<ProxyCall> proxy_request(boost::asio::io_context&, std::string_view method,
                                         std::string_view path, std::string_view,
                                         std::shared_ptr<RequestBody>,
                                         std::function<void(ProxyResult)> done) {
    std::printf("proxy_request: %.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                static_cast<int>(path.size()), path.data());
    std::fflush(stdout);
    done(std::nullopt);
    return nullptr;
}

}  // namespace velmo
