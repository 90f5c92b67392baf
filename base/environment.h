// What the process was given by the system: its arguments, its own path and its environment, as
// UTF-8 text on every platform.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmo {

// The process's own argument list, read from the system so that no thread has to be handed it.
std::vector<std::string> own_arguments();

// The path of the running executable.
std::expected<std::filesystem::path, std::error_code> own_executable();

// The value of our environment variable `name`, or nothing when it is unset. On Windows the name
// is matched without regard to case, as the system does.
std::optional<std::string> environment_value(const char* name);

// A path from UTF-8 text, and a path as UTF-8 text: POSIX paths are bytes taken as they are,
// Windows paths are UTF-16 and converted.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

// True when `text` is UTF-8 as GLib's g_utf8_validate() reads it: no overlong form, no surrogate,
// nothing above U+10FFFF, and no NUL byte.
bool is_valid_utf8(std::string_view text);

}  // namespace velmo
