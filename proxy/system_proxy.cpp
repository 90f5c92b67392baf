#include "proxy/system_proxy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace velmo::proxy_detail {
namespace {

// The dictionary's keys, which the headers give as CFSTR constants (kSCPropNetProxies*).
constexpr const char* HTTP_ENABLE_KEY = "HTTPEnable";
constexpr const char* HTTP_PROXY_KEY = "HTTPProxy";
constexpr const char* HTTP_PORT_KEY = "HTTPPort";
constexpr const char* HTTPS_ENABLE_KEY = "HTTPSEnable";
constexpr const char* HTTPS_PROXY_KEY = "HTTPSProxy";
constexpr const char* HTTPS_PORT_KEY = "HTTPSPort";
constexpr const char* EXCEPTIONS_KEY = "ExceptionsList";
constexpr const char* EXCLUDE_SIMPLE_HOSTNAMES_KEY = "ExcludeSimpleHostnames";

// A host name is at most 253 characters and an exception little more; a longer text is not a
// setting that could be used and reads as unset.
constexpr std::size_t SETTING_TEXT_LIMIT = 512;
// The exception list is typed by hand; a list longer than this is not read further.
constexpr cf::Index EXCEPTION_COUNT_LIMIT = 1024;
constexpr int PORT_LIMIT = 65535;
constexpr int IPV4_OCTETS = 4;
constexpr int BITS_PER_OCTET = 8;

// One value of the dictionary, looked up by a key made for the lookup and released after it.
class Reader {
  public:
    Reader(const cf::Api& api, cf::Object dictionary) : api_(api), dictionary_(dictionary) {}

    cf::Object value(const char* key) const {
        cf::Object name = api_.string_create(nullptr, key, cf::UTF8);
        if (name == nullptr) {
            return nullptr;
        }
        cf::Object found = api_.dictionary_get_value(dictionary_, name);
        api_.release(name);
        return found;
    }

    std::optional<std::string> text(cf::Object object) const {
        if (object == nullptr || api_.get_type_id(object) != api_.string_type_id()) {
            return std::nullopt;
        }
        std::array<char, SETTING_TEXT_LIMIT + 1> buffer{};
        if (api_.string_get_c_string(object, buffer.data(), static_cast<cf::Index>(buffer.size()),
                                     cf::UTF8) == 0) {
            return std::nullopt;
        }
        return std::string(buffer.data());
    }

    std::optional<int> number(const char* key) const {
        cf::Object object = value(key);
        if (object == nullptr || api_.get_type_id(object) != api_.number_type_id()) {
            return std::nullopt;
        }
        std::int32_t result = 0;
        if (api_.number_get_value(object, cf::SINT32_NUMBER, &result) == 0) {
            return std::nullopt;
        }
        return result;
    }

    std::optional<ProxyServer> server(const char* enable, const char* host_key,
                                      const char* port_key) const {
        auto host = text(value(host_key));
        const auto port = number(port_key);
        if (number(enable).value_or(0) == 0 || !host || host->empty() || !port || *port <= 0 ||
            *port > PORT_LIMIT) {
            return std::nullopt;
        }
        return ProxyServer{std::move(*host), *port};
    }

    std::vector<std::string> texts(const char* key) const {
        cf::Object array = value(key);
        std::vector<std::string> result;
        if (array == nullptr || api_.get_type_id(array) != api_.array_type_id()) {
            return result;
        }
        const cf::Index count = std::min(api_.array_count(array), EXCEPTION_COUNT_LIMIT);
        for (cf::Index i = 0; i < count; ++i) {
            if (auto entry = text(api_.array_value_at(array, i))) {
                result.push_back(std::move(*entry));
            }
        }
        return result;
    }

  private:
    const cf::Api& api_;
    cf::Object dictionary_;
};

// A proxy host as curl reads it in a URL: a name or an IPv4 address, or an IPv6 address (which
// is bracketed). Anything else (a scheme, a path, user information) is not a host and is refused
// rather than guessed at.
bool is_host(std::string_view host) {
    const bool ipv6 = host.contains(':');
    return std::ranges::all_of(host, [ipv6](char c) {
        const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        return name || (ipv6 && c == ':');
    });
}

std::optional<int> decimal(std::string_view text, int limit) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0 ||
        value > limit) {
        return std::nullopt;
    }
    return value;
}

// The octets of an IPv4 prefix written with fewer than four ("169.254"), or nothing.
std::optional<std::vector<int>> ipv4_octets(std::string_view prefix) {
    std::vector<int> octets;
    for (std::size_t start = 0;;) {
        const auto dot = prefix.find('.', start);
        const auto octet = decimal(prefix.substr(start, dot - start), 255);
        if (!octet || static_cast<int>(octets.size()) == IPV4_OCTETS) {
            return std::nullopt;
        }
        octets.push_back(*octet);
        if (dot == std::string_view::npos) {
            return octets;
        }
        start = dot + 1;
    }
}

std::string network(std::vector<int> octets, int bits) {
    octets.resize(IPV4_OCTETS, 0);
    std::string text = std::to_string(octets[0]);
    for (std::size_t i = 1; i < octets.size(); ++i) {
        text += "." + std::to_string(octets[i]);
    }
    return text + "/" + std::to_string(bits);
}

// One exception as curl's NOPROXY takes it. curl matches a name and every name below it, and
// IPv4 and IPv6 networks written in full; macOS also takes abbreviated networks ("169.254/16")
// and IPv4 wildcards ("192.168.*"), which become full networks here.
std::optional<std::string> curl_exception(std::string_view entry) {
    if (entry.starts_with("*.") && entry.size() > 2 && !entry.substr(2).contains('*')) {
        return std::string(entry.substr(1));
    }
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto octets = ipv4_octets(entry.substr(0, slash));
        const auto bits = decimal(entry.substr(slash + 1), IPV4_OCTETS * BITS_PER_OCTET);
        if (octets && bits) {
            return network(*octets, *bits);
        }
        // curl takes IPv6 networks as they are written; what is neither is left out.
        const bool ipv6 = entry.contains(':') && !entry.contains('*');
        return ipv6 ? std::optional<std::string>(entry) : std::nullopt;
    }
    if (const auto star = entry.find(".*"); star != std::string_view::npos) {
        auto rest = entry.substr(star);
        while (rest.starts_with(".*")) {
            rest.remove_prefix(2);
        }
        const auto octets = ipv4_octets(entry.substr(0, star));
        if (rest.empty() && octets) {
            return network(*octets, static_cast<int>(octets->size()) * BITS_PER_OCTET);
        }
    }
    if (entry.contains('*')) {
        return std::nullopt;
    }
    return std::string(entry);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

SystemProxySettings read_proxy_dictionary(const cf::Api& api, cf::Object dictionary) {
    SystemProxySettings settings;
    if (dictionary == nullptr) {
        return settings;
    }
    const Reader reader(api, dictionary);
    settings.http = reader.server(HTTP_ENABLE_KEY, HTTP_PROXY_KEY, HTTP_PORT_KEY);
    settings.https = reader.server(HTTPS_ENABLE_KEY, HTTPS_PROXY_KEY, HTTPS_PORT_KEY);
    settings.exceptions = reader.texts(EXCEPTIONS_KEY);
    settings.exclude_simple_hostnames =
        reader.number(EXCLUDE_SIMPLE_HOSTNAMES_KEY).value_or(0) != 0;
    return settings;
}

NoProxyList curl_no_proxy_list(const std::vector<std::string>& exceptions) {
    NoProxyList result;
    for (const auto& written : exceptions) {
        const auto entry = trimmed(written);
        if (entry.empty()) {
            continue;
        }
        // curl takes "*" for every host only as the whole list.
        if (entry == "*") {
            return {.list = "*", .left_out = {}};
        }
        if (const auto translated = curl_exception(entry)) {
            result.list += (result.list.empty() ? "" : ",") + *translated;
        } else {
            result.left_out.emplace_back(entry);
        }
    }
    return result;
}

std::optional<CurlProxy> system_proxy_for(const ProxyEnvironment& environment,
                                          const SystemProxySettings& system,
                                          std::string_view scheme, std::string_view host) {
    const bool https = scheme == "https";
    const bool environment_names =
        environment.names_all_proxy ||
        (https ? environment.names_https_proxy : environment.names_http_proxy);
    const auto& server = https ? system.https : system.http;
    if (environment_names || !server || !is_host(server->host)) {
        return std::nullopt;
    }
    const bool simple_host = !host.contains('.') && !host.contains(':');
    if (system.exclude_simple_hostnames && simple_host) {
        return std::nullopt;
    }
    const auto exceptions = curl_no_proxy_list(system.exceptions);
    const std::string environment_value = environment.no_proxy.value_or("");
    const auto environment_list = trimmed(environment_value);
    // Every host reached directly: curl then reads the environment's no_proxy itself.
    if (exceptions.list == "*" || environment_list == "*") {
        return std::nullopt;
    }
    // An IPv6 address is bracketed in a URL.
    const bool ipv6 = server->host.contains(':');
    CurlProxy proxy{
        .proxy = "http://" + (ipv6 ? "[" + server->host + "]" : server->host) + ":" +
                 std::to_string(server->port),
        .no_proxy = std::string(environment_list),
    };
    if (!exceptions.list.empty()) {
        proxy.no_proxy += (proxy.no_proxy.empty() ? "" : ",") + exceptions.list;
    }
    return proxy;
}

}  // namespace velmo::proxy_detail
