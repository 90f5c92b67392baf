#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include "base/environment.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

// The longest path GetModuleFileNameW is asked for: the limit of a path with the "\\?\" prefix.
constexpr DWORD LONGEST_PATH = 32768;

}  // namespace

std::vector<std::string> own_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(narrow(split[i]));
    }
    LocalFree(split);
    return arguments;
}

std::expected<std::filesystem::path, std::error_code> own_executable() {
    // The size is only known by trying: a path that fills the buffer may have been cut short.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            return std::unexpected(last_windows_error());
        }
        if (size < buffer.size()) {
            buffer.resize(size);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= LONGEST_PATH) {
            return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment_value(const char* name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
        if (size == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (size < value.size()) {
            value.resize(size);
            return narrow(value);
        }
        // Too small: size is what it needs, its terminating NUL included.
        value.resize(size);
    }
}

}  // namespace velmo
