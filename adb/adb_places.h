// Where an adb program may stand on this platform, and what makes a file there one.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace velmo {

// The adb program's file in `directory` ("adb", "adb.exe" on Windows), as UTF-8 text, when it is a
// regular file we may execute (a link to one counts). Otherwise there is none, and the error says
// why: not found, a directory (is_a_directory), something else that is no executable file
// (permission_denied), or a path not valid UTF-8 (illegal_byte_sequence).
std::expected<std::string, std::error_code> adb_program_in(const std::filesystem::path& directory);

// The adb program's path in `directory`, for the texts that say why it is none.
std::filesystem::path adb_program_path_in(const std::filesystem::path& directory);

// An SDK's place, tried after the place beside the program: the directory that an environment
// variable names, and below it where the SDK lies.
struct SdkPlace {
    // How a failure names the place: "in $ANDROID_HOME", say.
    const char* name;
    // The variable that names the directory, and how a failure names the variable: "it" when the
    // place is named after it, "$HOME" otherwise.
    const char* variable;
    const char* subject;
    // Where the SDK lies in that directory; empty when the variable names the SDK itself.
    const char* below;
};

// The SDK's places in the order they are tried: $ANDROID_HOME, $ANDROID_SDK_ROOT, then where
// Android Studio puts the SDK when asked nothing.
std::span<const SdkPlace> sdk_places();

}  // namespace velmo
