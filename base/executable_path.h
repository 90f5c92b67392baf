// The running executable's path as macOS gives it: _NSGetExecutablePath fills a buffer of the
// caller's and, when the buffer is too small, answers -1 with the size it needs. Written for every
// POSIX system so that the reading is tested where the tests run; only macOS's file uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace velmo {

// Called as _NSGetExecutablePath is: `buffer` holds `*size` bytes; 0 when the path (ended by a
// NUL) fits, otherwise -1 with `*size` set to the size needed.
using ExecutablePathQuery = std::function<int(char* buffer, std::uint32_t* size)>;

// The path `query` gives, with every symbolic link and "." or ".." resolved (the query may answer
// the path the program was started by), or the error: filename_too_long when the query keeps
// asking for more room than it was given, or the resolution's error when the path names nothing.
std::expected<std::filesystem::path, std::error_code> read_executable_path(
    const ExecutablePathQuery& query);

}  // namespace velmo
