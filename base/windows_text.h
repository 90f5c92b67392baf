// UTF-8 <-> UTF-16 at the edges of the Windows API, and its error codes, for the Windows files of
// the platform helpers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo {

// UTF-8 text as Windows' UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// UTF-16 text as UTF-8, or illegal_byte_sequence when it holds an unpaired surrogate.
std::expected<std::string, std::error_code> narrow_strictly(std::wstring_view text);

// Windows' error `code` (GetLastError's), with the system's own text as its message. The few codes
// that callers compare with std::errc (file not found, access denied and the like) are equivalent
// to them. GCC 12's system_category reads Windows codes as errno values, and so names them wrongly.
std::error_code windows_error(unsigned long code);
std::error_code last_windows_error();

}  // namespace velmo
