#include "app/macos/system_runtime.h"

#include <dlfcn.h>

#include <string>

namespace velmo {
namespace {

// Where macOS keeps them; both are in the dyld shared cache, which dlopen reads these paths from.
constexpr const char* OBJC_LIBRARY = "/usr/lib/libobjc.A.dylib";
constexpr const char* APPKIT_FRAMEWORK = "/System/Library/Frameworks/AppKit.framework/AppKit";

// objc_msgSend, whatever the message's types: on x86-64 and arm64 alike it serves every message
// that returns no structure, which the table has none of.
objc::Imp message_function(void* msg_send, const char*) {
    return reinterpret_cast<objc::Imp>(msg_send);
}

std::string dl_error() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

template <class Function>
bool find(void* library, const char* name, Function& function, std::string& missing) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr && missing.empty()) {
        missing = name;
    }
    return function != nullptr;
}

std::expected<objc::Runtime, Failure> load() {
    void* objc = dlopen(OBJC_LIBRARY, RTLD_LAZY | RTLD_GLOBAL);
    if (objc == nullptr) {
        return std::unexpected(Failure{"load Objective-C runtime", dl_error()});
    }
    // Loading AppKit registers its classes with the runtime; nothing is read from it directly.
    if (dlopen(APPKIT_FRAMEWORK, RTLD_LAZY | RTLD_GLOBAL) == nullptr) {
        return std::unexpected(Failure{"load AppKit", dl_error()});
    }
    objc::Runtime runtime{.message_function = message_function};
    std::string missing;
    find(objc, "objc_getClass", runtime.get_class, missing);
    find(objc, "sel_registerName", runtime.register_selector, missing);
    find(objc, "objc_allocateClassPair", runtime.allocate_class_pair, missing);
    find(objc, "class_addMethod", runtime.add_method, missing);
    find(objc, "objc_registerClassPair", runtime.register_class_pair, missing);
    find(objc, "objc_msgSend", runtime.message_context, missing);
    find(objc, "objc_autoreleasePoolPush", runtime.autorelease_pool_push, missing);
    find(objc, "objc_autoreleasePoolPop", runtime.autorelease_pool_pop, missing);
    find(objc, "class_getInstanceMethod", runtime.get_instance_method, missing);
    find(objc, "class_getClassMethod", runtime.get_class_method, missing);
    find(objc, "method_getTypeEncoding", runtime.method_type_encoding, missing);
    find(objc, "objc_getProtocol", runtime.get_protocol, missing);
    find(objc, "protocol_getMethodDescription", runtime.protocol_method_description, missing);
    // libdispatch is part of libSystem, which every program has loaded. The main queue is a
    // variable (dispatch_get_main_queue() is a macro that takes its address).
    find(RTLD_DEFAULT, "dispatch_async_f", runtime.dispatch_async, missing);
    find(RTLD_DEFAULT, "_dispatch_main_q", runtime.main_queue, missing);
    if (!missing.empty()) {
        return std::unexpected(Failure{"load Objective-C runtime", missing + " not found"});
    }
    return runtime;
}

}  // namespace

std::expected<const objc::Runtime*, Failure> load_system_runtime() {
    static const auto runtime = load();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    return &*runtime;
}

}  // namespace velmo
