/*
 * Reads the macOS proxy settings by opening two system frameworks at run time and calling them
 * through function pointers. The first call to read_system_proxy_settings looks the functions up,
 * and the resulting table, or the failure, is kept for the life of the process. Each later call
 * with a full table asks the system afresh, so changed settings are seen, and hands the dictionary
 * to read_proxy_dictionary for conversion.
 */
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "proxy/system_proxy_source.h"

namespace velmo::proxy_detail {
namespace {

// Where macOS keeps them; both are in the dyld shared cache, which dlopen reads these paths from.
// The program links against libSystem alone, so the frameworks are reached at run time.
constexpr const char* CORE_FOUNDATION_FRAMEWORK =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
constexpr const char* SYSTEM_CONFIGURATION_FRAMEWORK =
    "/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration";

// SCDynamicStoreCopyProxies(SCDynamicStoreRef store): a null store asks for the current settings.
using CopyProxies = cf::Object (*)(cf::Object store);

// Handed out by load only with every pointer set, so its users call through it without null
// checks.
struct Frameworks {
    cf::Api api{};
    CopyProxies copy_proxies = nullptr;
};

// dlerror clears its message as it returns it and gives null when there is none, so this is called
// once, right after the failing call.
std::string dl_error() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

// The type to cast to is deduced from the field being filled, so a field's declared signature must
// match the real function. `missing` keeps the first name not found: with CFGetTypeID and
// CFRelease both absent, it stays "CFGetTypeID".
template <class Function>
void find(void* library, const char* name, Function& function, std::string& missing) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr && missing.empty()) {
        missing = name;
    }
}

std::optional<Frameworks> load() {
    void* core_foundation = dlopen(CORE_FOUNDATION_FRAMEWORK, RTLD_LAZY | RTLD_LOCAL);
    if (core_foundation == nullptr) {
        std::fprintf(stderr,
                     "proxy: loading CoreFoundation for the system's proxy settings failed: %s\n",
                     dl_error().c_str());
        return std::nullopt;
    }
    void* system_configuration = dlopen(SYSTEM_CONFIGURATION_FRAMEWORK, RTLD_LAZY | RTLD_LOCAL);
    if (system_configuration == nullptr) {
        std::fprintf(
            stderr,
            "proxy: loading SystemConfiguration for the system's proxy settings failed: %s\n",
            dl_error().c_str());
        return std::nullopt;
    }
    Frameworks frameworks;
    auto& api = frameworks.api;
    std::string missing;
    find(core_foundation, "CFDictionaryGetValue", api.dictionary_get_value, missing);
    find(core_foundation, "CFGetTypeID", api.get_type_id, missing);
    find(core_foundation, "CFStringGetTypeID", api.string_type_id, missing);
    find(core_foundation, "CFNumberGetTypeID", api.number_type_id, missing);
    find(core_foundation, "CFArrayGetTypeID", api.array_type_id, missing);
    find(core_foundation, "CFStringCreateWithCString", api.string_create, missing);
    find(core_foundation, "CFStringGetCString", api.string_get_c_string, missing);
    find(core_foundation, "CFNumberGetValue", api.number_get_value, missing);
    find(core_foundation, "CFArrayGetCount", api.array_count, missing);
    find(core_foundation, "CFArrayGetValueAtIndex", api.array_value_at, missing);
    find(core_foundation, "CFRelease", api.release, missing);
    find(system_configuration, "SCDynamicStoreCopyProxies", frameworks.copy_proxies, missing);
    if (!missing.empty()) {
        std::fprintf(stderr, "proxy: reading the system's proxy settings failed: %s not found\n",
                     missing.c_str());
        return std::nullopt;
    }
    // The libraries stay open, as these pointers lead into them.
    return frameworks;
}

}  // namespace

std::optional<SystemProxySettings> read_system_proxy_settings() {
    // Loaded once, so that a failure is reported once however many clients are made.
    static const auto frameworks = load();
    if (!frameworks) {
        return std::nullopt;
    }
    // A Copy function's result belongs to the caller, hence the release below.
    cf::Object dictionary = frameworks->copy_proxies(nullptr);
    // CFRelease must not be given null, so this returns before it.
    if (dictionary == nullptr) {
        return std::nullopt;
    }
    auto settings = read_proxy_dictionary(frameworks->api, dictionary);
    // Released only after the reading; the settings hold their own strings and outlive the
    // dictionary.
    frameworks->api.release(dictionary);
    return settings;
}

}  // namespace velmo::proxy_detail
