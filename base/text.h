// The small text operations that HTTP's fields need, in ASCII only: field names, tokens and list
// elements are ASCII by definition (RFC 9110 5.1, 5.6), and the C library's locale must not change
// what a peer's bytes mean.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The optional white space that may surround a field value or a list element (RFC 9110 5.6.3).
inline constexpr std::string_view OPTIONAL_WHITESPACE = " \t";

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = OPTIONAL_WHITESPACE);

// Whether `a` and `b` are the same, ignoring the case of ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// `text` with its ASCII letters in lower case; other bytes unchanged.
std::string lower_case(std::string_view text);

// The elements of a comma-separated list value (RFC 9110 5.6.1), each trimmed, in order. Empty
// elements are kept, so that a caller decides what an empty element means: a list of codings that
// holds one is read differently from one that does not. A value without commas is one element.
std::vector<std::string_view> list_elements(std::string_view list);

}  // namespace velmo
