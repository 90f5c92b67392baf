#include <windows.h>

#include "base/windows_text.h"

namespace velmo {
namespace {

std::expected<std::string, std::error_code> narrow_with(std::wstring_view text, DWORD flags) {
    if (text.empty()) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    std::string narrowed(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), narrowed.data(),
                        size, nullptr, nullptr);
    return narrowed;
}

class WindowsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        wchar_t* text = nullptr;
        const DWORD size = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
            reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::string message = size == 0 ? "Windows error " + std::to_string(code)
                                        : narrow(std::wstring_view(text, size));
        LocalFree(text);
        // The system's texts end with a full stop and a line break, which a diagnostic line
        // has no room for.
        while (!message.empty() &&
               (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
            message.pop_back();
        }
        return message;
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
                return std::errc::permission_denied;
            case ERROR_BAD_EXE_FORMAT:
                return std::errc::executable_format_error;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                return std::errc::not_enough_memory;
            case ERROR_INVALID_PARAMETER:
                return std::errc::invalid_argument;
            case ERROR_DIRECTORY:
                return std::errc::not_a_directory;
            case ERROR_FILENAME_EXCED_RANGE:
                return std::errc::filename_too_long;
            default:
                return {code, *this};
        }
    }
};

}  // namespace

std::error_code windows_error(unsigned long code) {
    static const WindowsCategory category;
    return {static_cast<int>(code), category};
}

std::error_code last_windows_error() {
    return windows_error(GetLastError());
}

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            size);
    }
    return wide;
}

std::string narrow(std::wstring_view text) {
    return narrow_with(text, 0).value_or(std::string());
}

std::expected<std::string, std::error_code> narrow_strictly(std::wstring_view text) {
    return narrow_with(text, WC_ERR_INVALID_CHARS);
}

}  // namespace velmo
