// The Objective-C runtime as the menu-bar layer reaches it, without any SDK header or framework
// stub: a table of function pointers that on a Mac come from libobjc and libdispatch through dlsym
// (system_runtime.cpp) and on Linux from the recording stand-in of the tests. Every message is
// sent through `send`, typed by its entry in the message table (objc_messages.h), never through
// the variadic objc_msgSend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo::objc {

// The runtime's handles, opaque here. A class is an object too, and is passed the same way.
struct Object;
using Id = Object*;
struct Selector;
using Sel = Selector*;
struct MethodData;
using Method = MethodData*;
using Imp = void (*)();

// Objective-C's BOOL: a signed char on x86-64 (encoded 'c'), a bool on arm64 ('B').
#if defined(__aarch64__)
using Bool = bool;
#else
using Bool = signed char;
#endif
inline constexpr Bool YES = 1;
inline constexpr Bool NO = 0;

// AppKit's integer and floating-point types on 64-bit macOS.
using NSInteger = long;
using NSUInteger = unsigned long;
using CGFloat = double;

// NSSize (CGSize): passed by value, in two floating-point registers.
struct Size {
    CGFloat width = 0;
    CGFloat height = 0;
};

// The Objective-C type encoding of each C++ type that a message in the table carries, as the
// compiler writes it and method_getTypeEncoding returns it (without the frame offsets).
template <class T>
constexpr std::string_view encoding_of() {
    if constexpr (std::is_same_v<T, void>) {
        return "v";
    } else if constexpr (std::is_same_v<T, Id>) {
        return "@";
    } else if constexpr (std::is_same_v<T, Sel>) {
        return ":";
    } else if constexpr (std::is_same_v<T, Bool>) {
        return std::is_same_v<Bool, bool> ? "B" : "c";
    } else if constexpr (std::is_same_v<T, NSInteger>) {
        return "q";
    } else if constexpr (std::is_same_v<T, NSUInteger>) {
        return "Q";
    } else if constexpr (std::is_same_v<T, CGFloat>) {
        return "d";
    } else if constexpr (std::is_same_v<T, const char*>) {
        return "r*";
    } else if constexpr (std::is_same_v<T, unsigned char*>) {
        return "*";
    } else if constexpr (std::is_same_v<T, unsigned char**>) {
        return "^*";
    } else if constexpr (std::is_same_v<T, Size>) {
        return "{CGSize=dd}";
    } else {
        static_assert(!sizeof(T), "no Objective-C type encoding for this type");
    }
}

// The table's encodings are written as on x86-64, the architecture the program is specified for;
// BOOL, the one type that differs on arm64, is read there as 'B'. No message in the table carries
// a plain char.
constexpr char native_encoding_char(char c) {
    return c == 'c' ? encoding_of<Bool>()[0] : c;
}

// Whether `types` (a method's encoding, return type first, then self and _cmd) is exactly the
// encoding of R(Id, Sel, A...).
template <class R, class... A>
constexpr bool encoding_matches(std::string_view types) {
    std::string native(types);
    for (char& c : native) {
        c = native_encoding_char(c);
    }
    std::string expected(encoding_of<R>());
    expected += "@:";
    ((expected += encoding_of<A>()), ...);
    return native == expected;
}

// `encoding` without what method_getTypeEncoding adds and the table leaves out: the frame offsets
// (digits) and the type qualifiers (const, in, out, inout, bycopy, byref, oneway). Keeps a
// structure's or a pointer's inner types as they are.
std::string plain_encoding(std::string_view encoding);

// A message the layer may send: to instances of `receiver_class` (or its subclasses), or to the
// class itself when `class_message` is set. `types` is the method's signature as Apple documents
// it, written as an Objective-C type encoding (return type, '@' for self, ':' for _cmd, then the
// arguments). `object_arguments` names, for each object argument in order, the class its value
// must be an instance of ("" for any; a trailing '?' allows nil). `result` names the class of the
// object returned: "new" for an instance of the receiving class (+alloc), "self" for the receiver
// itself (an -init method), "" for no object.
struct MessageInfo {
    const char* receiver_class;
    bool class_message;
    const char* selector;
    const char* types;
    std::string_view object_arguments[3] = {};
    const char* result = "";
};

template <class Signature>
struct Message;

template <class R, class... A>
struct Message<R(A...)> : MessageInfo {
    using Result = R;
    consteval Message(MessageInfo info) : MessageInfo(info) {
        // A table entry whose written encoding and C++ types disagree does not compile.
        if (!encoding_matches<R, A...>(info.types)) {
            throw "the message's C++ types differ from its type encoding";
        }
    }
};

// A method that the layer implements on a class of its own, as AppKit will call it: a delegate
// method (`protocol` names the protocol that documents it) or a menu item's or a control's action
// ("" as protocol; the action signature AppKit documents, one sender argument).
struct MethodInfo {
    const char* selector;
    const char* types;
    const char* protocol = "";
};

template <class Signature>
struct MethodEntry;

template <class R, class... A>
struct MethodEntry<R(A...)> : MethodInfo {
    using Implementation = R (*)(Id self, Sel command, A...);
    consteval MethodEntry(MethodInfo info) : MethodInfo(info) {
        if (!encoding_matches<R, A...>(info.types)) {
            throw "the method's C++ types differ from its type encoding";
        }
    }
};

// A protocol method as protocol_getMethodDescription returns it.
struct MethodDescription {
    Sel name;
    const char* types;
};

// The runtime's functions and libdispatch's main queue, as the layer uses them. On a Mac each is
// the system's function of that name (objc_getClass, sel_registerName, ...).
struct Runtime {
    Id (*get_class)(const char* name);
    Sel (*register_selector)(const char* name);
    Id (*allocate_class_pair)(Id superclass, const char* name, std::size_t extra_bytes);
    Bool (*add_method)(Id cls, Sel name, Imp implementation, const char* types);
    void (*register_class_pair)(Id cls);
    // The function through which a message of this signature (`types`, as encoding_of writes it)
    // is sent, to be cast to that signature: objc_msgSend on a Mac, whatever the types, since the
    // table has no message that returns a structure.
    Imp (*message_function)(void* context, const char* types);
    void* message_context;
    // objc_autoreleasePoolPush and objc_autoreleasePoolPop: the main thread has no pool of its
    // own until the application's loop runs.
    void* (*autorelease_pool_push)();
    void (*autorelease_pool_pop)(void* pool);
    // dispatch_async_f and dispatch_get_main_queue()'s queue: work handed to the main thread,
    // which NSApplication's loop runs between events.
    void (*dispatch_async)(void* queue, void* context, void (*work)(void* context));
    void* main_queue;
    // For the check of the table against the runtime (check_message_table).
    Method (*get_instance_method)(Id cls, Sel name);
    Method (*get_class_method)(Id cls, Sel name);
    const char* (*method_type_encoding)(Method method);
    void* (*get_protocol)(const char* name);
    MethodDescription (*protocol_method_description)(void* protocol, Sel name, Bool required,
                                                     Bool instance_method);
};

inline Sel selector(const Runtime& runtime, const MessageInfo& message) {
    return runtime.register_selector(message.selector);
}

// Sends `message` to `receiver` with the arguments its table entry declares.
template <class R, class... A>
R send(const Runtime& runtime, const Message<R(A...)>& message, Id receiver,
       std::type_identity_t<A>... arguments) {
    static_assert(!std::is_class_v<R>, "a structure return would need objc_msgSend_stret");
    using Function = R (*)(Id, Sel, A...);
    const auto function = reinterpret_cast<Function>(
        runtime.message_function(runtime.message_context, message.types));
    return function(receiver, selector(runtime, message), arguments...);
}

// Sends a class message (`message.class_message`) to its class.
template <class R, class... A>
R send_to_class(const Runtime& runtime, const Message<R(A...)>& message,
                std::type_identity_t<A>... arguments) {
    return send(runtime, message, runtime.get_class(message.receiver_class), arguments...);
}

// Adds `implementation` to `cls` as the method `method`, with its table's types.
template <class R, class... A>
bool add_method(const Runtime& runtime, Id cls, const MethodEntry<R(A...)>& method,
                typename MethodEntry<R(A...)>::Implementation implementation) {
    return runtime.add_method(cls, runtime.register_selector(method.selector),
                              reinterpret_cast<Imp>(implementation), method.types) != NO;
}

}  // namespace velmo::objc
