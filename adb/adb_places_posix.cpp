#include <sys/stat.h>
#include <unistd.h>

#include "adb/adb_places.h"
#include "base/environment.h"

namespace velmo {
namespace {

constexpr const char* ADB_FILE = "adb";

}  // namespace

std::filesystem::path adb_program_path_in(const std::filesystem::path& directory) {
    return directory / ADB_FILE;
}

std::expected<std::string, std::error_code> adb_program_in(const std::filesystem::path& directory) {
    auto joined = adb_program_path_in(directory).native();
    if (!is_valid_utf8(joined)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // Only a program counts: a build tree holds the directory "adb" of our own sources' build
    // beside the executable, and launching that would fail with an error that hides the real
    // cause, that there is no adb.
    struct stat status {};
    if (::stat(joined.c_str(), &status) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(status.st_mode) || ::access(joined.c_str(), X_OK) != 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return joined;
}

}  // namespace velmo
