#include "app/macos/objc_messages.h"

#include <array>
#include <cctype>

namespace velmo::objc {
namespace {

template <class... Entries>
constexpr auto as_array(const std::tuple<Entries...>& entries, auto* kind) {
    using Pointer = decltype(kind);
    return std::apply(
        [](auto... entry) { return std::array<Pointer, sizeof...(Entries)>{entry...}; }, entries);
}

constexpr auto MESSAGE_LIST = as_array(ALL_MESSAGES, static_cast<const MessageInfo*>(nullptr));
constexpr auto METHOD_LIST = as_array(ALL_METHODS, static_cast<const MethodInfo*>(nullptr));

// The table's encoding as the runtime of this architecture writes it.
std::string native_encoding(std::string_view types) {
    std::string native(types);
    for (char& c : native) {
        c = native_encoding_char(c);
    }
    return native;
}

std::string compare(std::string_view what, const char* table_types, const char* runtime_types) {
    if (runtime_types == nullptr) {
        return std::string(what) + ": the runtime gives no type encoding";
    }
    // Qualifiers (const, oneway) are the compiler's to add or leave out: only the types count.
    const std::string expected = plain_encoding(native_encoding(table_types));
    const std::string actual = plain_encoding(runtime_types);
    if (expected == actual) {
        return {};
    }
    return std::string(what) + ": the table says " + expected + ", the runtime " + runtime_types;
}

}  // namespace

std::span<const MessageInfo* const> all_messages() {
    return MESSAGE_LIST;
}

std::span<const MethodInfo* const> all_methods() {
    return METHOD_LIST;
}

std::string plain_encoding(std::string_view encoding) {
    // The qualifiers that may precede a type: const, in, inout, out, bycopy, byref, oneway.
    constexpr std::string_view QUALIFIERS = "rnNoORV";
    std::string plain;
    // Inside a structure's braces the letters are member types, which are never qualified.
    int depth = 0;
    for (const char c : encoding) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            continue;
        }
        if (depth == 0 && QUALIFIERS.find(c) != std::string_view::npos) {
            continue;
        }
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        plain += c;
    }
    return plain;
}

std::vector<std::string> check_message_table(const Runtime& runtime) {
    std::vector<std::string> problems;
    for (const MessageInfo* message : all_messages()) {
        const std::string what = std::string(message->class_message ? "+[" : "-[") +
                                 message->receiver_class + " " + message->selector + "]";
        const Id cls = runtime.get_class(message->receiver_class);
        if (cls == nullptr) {
            problems.push_back(what + ": no such class");
            continue;
        }
        const Sel name = runtime.register_selector(message->selector);
        const Method method = message->class_message ? runtime.get_class_method(cls, name)
                                                     : runtime.get_instance_method(cls, name);
        if (method == nullptr) {
            problems.push_back(what + ": no such method");
            continue;
        }
        if (auto problem = compare(what, message->types, runtime.method_type_encoding(method));
            !problem.empty()) {
            problems.push_back(std::move(problem));
        }
    }
    for (const MethodInfo* method : all_methods()) {
        if (*method->protocol == '\0') {
            // An action's signature is AppKit's convention, not a method of a class to look up.
            continue;
        }
        const std::string what = std::string(method->protocol) + " " + method->selector;
        void* protocol = runtime.get_protocol(method->protocol);
        if (protocol == nullptr) {
            // The runtime knows only the protocols that a loaded image refers to; one that none
            // does cannot be checked, which is no disagreement.
            continue;
        }
        // The application delegate's methods are all optional instance methods.
        const MethodDescription description = runtime.protocol_method_description(
            protocol, runtime.register_selector(method->selector), NO, YES);
        if (description.name == nullptr) {
            problems.push_back(what + ": not in the protocol");
            continue;
        }
        if (auto problem = compare(what, method->types, description.types); !problem.empty()) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

}  // namespace velmo::objc
