#include "app/windows/login_item.h"

#include <windows.h>

#include <filesystem>

#include "base/windows_text.h"

namespace velmo {

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring run_command(const LoginItemSettings& settings) {
    // A quoted argument needs no blank or quote to be quoted: one is written around the path
    // always. A path cannot hold a quote, and an executable's path does not end in a backslash.
    std::wstring command = L"\"" + widen(settings.application_path) + L"\"";
    for (const auto& argument : settings.arguments) {
        command += L" " + quote_argument(widen(argument));
    }
    return command;
}

std::expected<std::string, std::error_code> default_login_item_place() {
    return std::string(RUN_KEY);
}

std::string LoginItemRegistrar::location() const {
    return "HKEY_CURRENT_USER\\" + place_ + " (value \"" + settings_.application_name + "\")";
}

std::expected<bool, std::error_code> LoginItemRegistrar::is_registered() const {
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, widen(place_).c_str(),
                                        widen(settings_.application_name).c_str(),
                                        RRF_RT_ANY | RRF_NOEXPAND, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) {
        return true;
    }
    if (status == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    return std::unexpected(windows_error(static_cast<unsigned long>(status)));
}

std::error_code LoginItemRegistrar::add_registration() const {
    const std::wstring program = widen(settings_.application_path);
    if (!std::filesystem::path(program).is_absolute()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return last_windows_error();
    }
    const std::wstring command = run_command(settings_);
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, widen(place_).c_str(),
                        widen(settings_.application_name).c_str(), REG_SZ, command.c_str(), bytes);
    return status == ERROR_SUCCESS ? std::error_code()
                                   : windows_error(static_cast<unsigned long>(status));
}

std::error_code LoginItemRegistrar::remove_registration() const {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(place_).c_str(),
                                              widen(settings_.application_name).c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    return windows_error(static_cast<unsigned long>(status));
}

}  // namespace velmo
