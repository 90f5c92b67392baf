// The system's HTTP and HTTPS proxy settings (macOS keeps them in its dynamic store), read
// through CoreFoundation's calls, and how they become curl's proxy options beside the
// environment's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::proxy_detail {

struct ProxyServer {
    std::string host;
    int port = 0;
};

// What the system's settings say, entries that are disabled or unusable already left out.
struct SystemProxySettings {
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    // The hosts and networks reached directly, as the user wrote them ("*.local", "169.254/16").
    std::vector<std::string> exceptions;
    // Host names without a dot are reached directly.
    bool exclude_simple_hostnames = false;
};

// CoreFoundation's calls that reading the settings needs, declared without its headers: its
// objects are opaque pointers, CFIndex is long, CFTypeID unsigned long, Boolean unsigned char.
// The macOS program fills the table with dlsym; the tests with a stand-in.
namespace cf {
using Object = const void*;
using Index = long;
using TypeId = unsigned long;
using Boolean = unsigned char;
using Encoding = std::uint32_t;

constexpr Encoding UTF8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr Index SINT32_NUMBER = 3;     // kCFNumberSInt32Type

struct Api {
    Object (*dictionary_get_value)(Object dictionary, Object key);
    TypeId (*get_type_id)(Object object);
    TypeId (*string_type_id)();
    TypeId (*number_type_id)();
    TypeId (*array_type_id)();
    // CFStringCreateWithCString; the allocator is always the default (null).
    Object (*string_create)(Object allocator, const char* text, Encoding encoding);
    Boolean (*string_get_c_string)(Object string, char* buffer, Index size, Encoding encoding);
    Boolean (*number_get_value)(Object number, Index type, void* value);
    Index (*array_count)(Object array);
    Object (*array_value_at)(Object array, Index index);
    void (*release)(Object object);
};
}  // namespace cf

// Reads the proxy dictionary that SCDynamicStoreCopyProxies returns. A key that is missing or
// of another type than documented reads as unset; an entry is kept only when it is enabled and
// names a host and a port. Every object the reading makes is released.
SystemProxySettings read_proxy_dictionary(const cf::Api& api, cf::Object dictionary);

// The environment's proxy variables that decide whether the system's settings apply.
struct ProxyEnvironment {
    bool names_http_proxy = false;   // http_proxy or HTTP_PROXY
    bool names_https_proxy = false;  // https_proxy or HTTPS_PROXY
    bool names_all_proxy = false;    // all_proxy or ALL_PROXY
    std::optional<std::string> no_proxy;
};

// curl's NOPROXY list for the system's exceptions, and the exceptions that it cannot express
// (a wildcard other than a leading "*." or a trailing ".*" of an IPv4 prefix), which are left
// out, so those hosts go through the proxy.
struct NoProxyList {
    std::string list;
    std::vector<std::string> left_out;
};
NoProxyList curl_no_proxy_list(const std::vector<std::string>& exceptions);

// What curl is given for one request: CURLOPT_PROXY and CURLOPT_NOPROXY.
struct CurlProxy {
    std::string proxy;
    std::string no_proxy;
    bool operator==(const CurlProxy&) const = default;
};

// The system's proxy for a request to `scheme` ("http" or "https") at `host`, or nothing when
// the environment names a proxy for the scheme (curl then reads the environment itself), the
// system has none for it, or the host is a simple name that the system reaches directly. The
// environment's no_proxy, when set, still applies beside the system's exceptions.
std::optional<CurlProxy> system_proxy_for(const ProxyEnvironment& environment,
                                          const SystemProxySettings& system,
                                          std::string_view scheme, std::string_view host);

}  // namespace velmo::proxy_detail
