// The system's proxy settings: read from a stand-in for CoreFoundation's objects with every
// kind of bad value, and turned into curl's options beside the environment's.
#include "proxy/system_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <variant>

namespace velmo::proxy_detail {
namespace {

// A stand-in for CoreFoundation's objects: strings, numbers, arrays and dictionaries, told apart
// by type identifiers as the real ones are.
struct Fake;
using FakeArray = std::vector<std::shared_ptr<Fake>>;
using FakeDictionary = std::map<std::string, std::shared_ptr<Fake>>;
struct Fake {
    std::variant<std::string, std::int32_t, FakeArray, FakeDictionary> value;
};

enum : cf::TypeId { STRING_TYPE = 7, NUMBER_TYPE = 22, ARRAY_TYPE = 19, DICTIONARY_TYPE = 18 };

// The keys that the reader makes and has not released yet.
int live_keys = 0;

const Fake& fake(cf::Object object) {
    return *static_cast<const Fake*>(object);
}

const cf::Api STAND_IN{
    .dictionary_get_value = [](cf::Object dictionary, cf::Object key) -> cf::Object {
        const auto& entries = std::get<FakeDictionary>(fake(dictionary).value);
        const auto found = entries.find(std::get<std::string>(fake(key).value));
        return found != entries.end() ? found->second.get() : nullptr;
    },
    .get_type_id = [](cf::Object object) -> cf::TypeId {
        constexpr cf::TypeId TYPES[] = {STRING_TYPE, NUMBER_TYPE, ARRAY_TYPE, DICTIONARY_TYPE};
        return TYPES[fake(object).value.index()];
    },
    .string_type_id = [] { return cf::TypeId{STRING_TYPE}; },
    .number_type_id = [] { return cf::TypeId{NUMBER_TYPE}; },
    .array_type_id = [] { return cf::TypeId{ARRAY_TYPE}; },
    .string_create = [](cf::Object allocator, const char* text,
                        cf::Encoding encoding) -> cf::Object {
        EXPECT_EQ(allocator, nullptr);
        EXPECT_EQ(encoding, cf::UTF8);
        ++live_keys;
        return new Fake{std::string(text)};
    },
    .string_get_c_string = [](cf::Object string, char* buffer, cf::Index size,
                              cf::Encoding encoding) -> cf::Boolean {
        EXPECT_EQ(encoding, cf::UTF8);
        // CoreFoundation's contract: only a string, and false when it does not fit with its end.
        const auto& text = std::get<std::string>(fake(string).value);
        if (static_cast<cf::Index>(text.size()) >= size) {
            return 0;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return 1;
    },
    .number_get_value = [](cf::Object number, cf::Index type, void* value) -> cf::Boolean {
        EXPECT_EQ(type, cf::SINT32_NUMBER);
        *static_cast<std::int32_t*>(value) = std::get<std::int32_t>(fake(number).value);
        return 1;
    },
    .array_count = [](cf::Object array) -> cf::Index {
        return static_cast<cf::Index>(std::get<FakeArray>(fake(array).value).size());
    },
    .array_value_at = [](cf::Object array, cf::Index index) -> cf::Object {
        return std::get<FakeArray>(fake(array).value).at(static_cast<std::size_t>(index)).get();
    },
    .release =
        [](cf::Object object) {
            --live_keys;
            delete static_cast<const Fake*>(object);
        },
};

std::shared_ptr<Fake> text(std::string value) {
    return std::make_shared<Fake>(Fake{std::move(value)});
}
std::shared_ptr<Fake> number(std::int32_t value) {
    return std::make_shared<Fake>(Fake{value});
}
std::shared_ptr<Fake> array(FakeArray items) {
    return std::make_shared<Fake>(Fake{std::move(items)});
}

// A proxy dictionary as macOS gives it with both proxies set.
FakeDictionary both_proxies() {
    return {
        {"HTTPEnable", number(1)},
        {"HTTPProxy", text("cache.example")},
        {"HTTPPort", number(3128)},
        {"HTTPSEnable", number(1)},
        {"HTTPSProxy", text("secure.example")},
        {"HTTPSPort", number(8443)},
    };
}

TEST(SystemProxyDictionary, EntriesAreKeptOnlyWhenWhole) {
    struct Case {
        std::string name;
        FakeDictionary changes;
        std::optional<std::string> http;  // "host:port", or nothing when left out
    };
    const std::optional<std::string> kept = "cache.example:3128";
    const Case cases[] = {
        {"enabled, with host and port", {}, kept},
        {"disabled", {{"HTTPEnable", number(0)}}, std::nullopt},
        {"no enable flag", {{"HTTPEnable", nullptr}}, std::nullopt},
        {"the enable flag a string", {{"HTTPEnable", text("1")}}, std::nullopt},
        {"no host", {{"HTTPProxy", nullptr}}, std::nullopt},
        {"an empty host", {{"HTTPProxy", text("")}}, std::nullopt},
        {"the host a number", {{"HTTPProxy", number(10)}}, std::nullopt},
        {"a host longer than any setting",
         {{"HTTPProxy", text(std::string(600, 'a'))}},
         std::nullopt},
        {"no port", {{"HTTPPort", nullptr}}, std::nullopt},
        {"port 0", {{"HTTPPort", number(0)}}, std::nullopt},
        {"a negative port", {{"HTTPPort", number(-1)}}, std::nullopt},
        {"a port past 65535", {{"HTTPPort", number(65536)}}, std::nullopt},
        {"the port a string", {{"HTTPPort", text("3128")}}, std::nullopt},
        {"the highest port", {{"HTTPPort", number(65535)}}, "cache.example:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = both_proxies();
        for (const auto& [key, value] : c.changes) {
            if (value) {
                entries[key] = value;
            } else {
                entries.erase(key);
            }
        }
        const Fake dictionary{entries};
        const auto settings = read_proxy_dictionary(STAND_IN, &dictionary);
        EXPECT_EQ(live_keys, 0) << "a key made for a lookup was not released";
        std::optional<std::string> http;
        if (settings.http) {
            http = settings.http->host + ":" + std::to_string(settings.http->port);
        }
        EXPECT_EQ(http, c.http);
        // The other scheme's entry is read on its own.
        ASSERT_TRUE(settings.https.has_value());
        EXPECT_EQ(settings.https->host, "secure.example");
        EXPECT_EQ(settings.https->port, 8443);
    }
}

TEST(SystemProxyDictionary, ExceptionsAndTheSimpleHostFlag) {
    struct Case {
        std::string name;
        FakeDictionary entries;
        std::vector<std::string> exceptions;
        bool exclude_simple_hostnames;
    };
    const Case cases[] = {
        {"none set", {}, {}, false},
        {"a list and the flag",
         {{"ExceptionsList", array({text("*.local"), text("169.254/16")})},
          {"ExcludeSimpleHostnames", number(1)}},
         {"*.local", "169.254/16"},
         true},
        {"entries of another type skipped",
         {{"ExceptionsList", array({number(4), text("localhost")})},
          {"ExcludeSimpleHostnames", number(0)}},
         {"localhost"},
         false},
        {"the list a string", {{"ExceptionsList", text("localhost")}}, {}, false},
        {"the flag a string", {{"ExcludeSimpleHostnames", text("1")}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fake dictionary{c.entries};
        const auto settings = read_proxy_dictionary(STAND_IN, &dictionary);
        EXPECT_EQ(live_keys, 0);
        EXPECT_FALSE(settings.http.has_value());
        EXPECT_FALSE(settings.https.has_value());
        EXPECT_EQ(settings.exceptions, c.exceptions);
        EXPECT_EQ(settings.exclude_simple_hostnames, c.exclude_simple_hostnames);
    }
    // No dictionary at all (the store had none) reads as no settings.
    const auto none = read_proxy_dictionary(STAND_IN, nullptr);
    EXPECT_FALSE(none.http || none.https);
}

TEST(SystemProxyExceptions, WhatCurlCanExpressIsTranslated) {
    struct Case {
        std::vector<std::string> exceptions;
        std::string list;
        std::vector<std::string> left_out;
    };
    const Case cases[] = {
        {{"localhost", "example.com", "10.0.0.0/8", "fe80::/10", "::1"},
         "localhost,example.com,10.0.0.0/8,fe80::/10,::1",
         {}},
        {{"*.local", " *.corp.example "}, ".local,.corp.example", {}},
        {{"169.254/16", "10/8", "192.168.1/24", "172.16.0.0/12"},
         "169.254.0.0/16,10.0.0.0/8,192.168.1.0/24,172.16.0.0/12",
         {}},
        {{"192.168.*", "10.*.*.*", "172.16.5.*"}, "192.168.0.0/16,10.0.0.0/8,172.16.5.0/24", {}},
        {{"*example.com", "www.*.example", "192.*.1.*", "*.*.local", "*.", "300.1/8", "*/8"},
         "",
         {"*example.com", "www.*.example", "192.*.1.*", "*.*.local", "*.", "300.1/8", "*/8"}},
        {{"localhost", "*", "*.local"}, "*", {}},
        {{"", "  "}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const auto translated = curl_no_proxy_list(c.exceptions);
        EXPECT_EQ(translated.list, c.list);
        EXPECT_EQ(translated.left_out, c.left_out);
    }
}

}  // namespace

// Failures print the options, not their bytes.
void PrintTo(const CurlProxy& proxy, std::ostream* out) {
    *out << "proxy \"" << proxy.proxy << "\", no_proxy \"" << proxy.no_proxy << "\"";
}

namespace {

// An environment that sets no_proxy alone. (Built in a function: GCC 12 takes the optional
// inside a designated initializer of the case table for uninitialised.)
ProxyEnvironment with_no_proxy(std::string list) {
    ProxyEnvironment environment;
    environment.no_proxy = std::move(list);
    return environment;
}

TEST(SystemProxyChoice, TheEnvironmentWinsForItsSchemes) {
    const SystemProxySettings system{
        .http = ProxyServer{"cache.example", 3128},
        .https = ProxyServer{"secure.example", 8443},
        .exceptions = {"*.local", "169.254/16"},
        .exclude_simple_hostnames = true,
    };
    const std::string exceptions = ".local,169.254.0.0/16";
    struct Case {
        std::string name;
        ProxyEnvironment environment;
        SystemProxySettings system;
        std::string scheme;
        std::string host;
        std::optional<CurlProxy> proxy;
    };
    const Case cases[] = {
        {"no environment, http",
         {},
         system,
         "http",
         "app.example",
         CurlProxy{"http://cache.example:3128", exceptions}},
        {"no environment, https",
         {},
         system,
         "https",
         "app.example",
         CurlProxy{"http://secure.example:8443", exceptions}},
        {"the environment's http proxy",
         {.names_http_proxy = true},
         system,
         "http",
         "app.example",
         std::nullopt},
        {"the environment's http proxy leaves https to the system",
         {.names_http_proxy = true},
         system,
         "https",
         "app.example",
         CurlProxy{"http://secure.example:8443", exceptions}},
        {"the environment's https proxy",
         {.names_https_proxy = true},
         system,
         "https",
         "app.example",
         std::nullopt},
        {"the environment's all_proxy, http",
         {.names_all_proxy = true},
         system,
         "http",
         "app.example",
         std::nullopt},
        {"the environment's all_proxy, https",
         {.names_all_proxy = true},
         system,
         "https",
         "app.example",
         std::nullopt},
        {"the environment's no_proxy joins the system's exceptions",
         with_no_proxy("intranet.example"), system, "https", "app.example",
         CurlProxy{"http://secure.example:8443", "intranet.example," + exceptions}},
        {"the environment's no_proxy of every host", with_no_proxy("*"), system, "https",
         "app.example", std::nullopt},
        {"a simple host name reached directly", {}, system, "https", "devbox", std::nullopt},
        {"a simple host name when the system proxies it",
         {},
         {.https = ProxyServer{"secure.example", 8443}},
         "https",
         "devbox",
         CurlProxy{"http://secure.example:8443", ""}},
        {"an IPv6 literal is no simple host name",
         {},
         system,
         "https",
         "::1",
         CurlProxy{"http://secure.example:8443", exceptions}},
        {"no system proxy for the scheme",
         {},
         {.https = ProxyServer{"secure.example", 8443}},
         "http",
         "app.example",
         std::nullopt},
        {"an IPv6 proxy is bracketed",
         {},
         {.http = ProxyServer{"fd00::1", 8080}},
         "http",
         "app.example",
         CurlProxy{"http://[fd00::1]:8080", ""}},
        {"a proxy host with a scheme is refused",
         {},
         {.http = ProxyServer{"http://cache.example", 3128}},
         "http",
         "app.example",
         std::nullopt},
        {"a proxy host with user information is refused",
         {},
         {.http = ProxyServer{"user@cache.example", 3128}},
         "http",
         "app.example",
         std::nullopt},
        {"every host excepted",
         {},
         {.http = ProxyServer{"cache.example", 3128}, .exceptions = {"*"}},
         "http",
         "app.example",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system_proxy_for(c.environment, c.system, c.scheme, c.host), c.proxy);
    }
}

}  // namespace
}  // namespace velmo::proxy_detail
