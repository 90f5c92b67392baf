#include <windows.h>

#include "adb/adb_places.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

constexpr const wchar_t* ADB_FILE = L"adb.exe";
// The SDK's own variables (the current one first), and Android Studio's default SDK in the local
// application data.
constexpr SdkPlace SDK_PLACES[] = {
    {"in %ANDROID_HOME%", "ANDROID_HOME", "it", ""},
    {"in %ANDROID_SDK_ROOT%", "ANDROID_SDK_ROOT", "it", ""},
    {"in %LOCALAPPDATA%\\Android\\Sdk", "LOCALAPPDATA", "%LOCALAPPDATA%", "Android\\Sdk"},
};

}  // namespace

std::filesystem::path adb_program_path_in(const std::filesystem::path& directory) {
    return directory / ADB_FILE;
}

std::expected<std::string, std::error_code> adb_program_in(const std::filesystem::path& directory) {
    const auto joined = adb_program_path_in(directory);
    auto text = narrow_strictly(joined.native());
    if (!text) {
        return std::unexpected(text.error());
    }
    // Windows has no permission to execute apart from reading: any file of that name counts, as
    // it does for the system when it starts one; a directory of that name does not.
    const DWORD attributes = GetFileAttributesW(joined.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(last_windows_error());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return std::move(*text);
}

std::span<const SdkPlace> sdk_places() {
    return SDK_PLACES;
}

}  // namespace velmo
