// Start at login on Windows: a value under the user's Run key (HKEY_CURRENT_USER, so no
// administrator rights are needed) named after the program, whose data is the command Windows runs
// when the user logs in. The value is the only record of the registration; the program keeps no
// copy of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmo {

// The name the registration is known by: the Run value's name.
inline constexpr std::wstring_view LOGIN_ITEM_NAME = L"Velmo";
// The key, under HKEY_CURRENT_USER, whose values Windows runs at the user's login.
inline constexpr std::wstring_view RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct LoginItemSettings {
    std::wstring application_name;
    // The executable's absolute path.
    std::wstring application_path;
    std::vector<std::wstring> arguments;
};

// One argument as CommandLineToArgvW and the C runtime read it back: as it is when it holds no
// blank and no quote and is not empty; otherwise in quotes, with each quote and the backslashes
// before it, and the backslashes before the closing quote, escaped.
std::wstring quote_argument(std::wstring_view argument);

// The Run value's data for `settings`: the application path, always in quotes, so that a path with
// blanks is never read as a shorter path and arguments, then each argument.
std::wstring run_command(const LoginItemSettings& settings);

class LoginItemRegistrar {
  public:
    // `key` is the key under HKEY_CURRENT_USER that holds the value: RUN_KEY, or another for tests.
    // Fails with invalid_argument when the name or the path is empty.
    static std::expected<LoginItemRegistrar, std::error_code> create(LoginItemSettings settings,
                                                                     std::wstring key);

    // Whether the value exists, whatever its data. Any error other than its (or its key's) absence
    // is returned.
    std::expected<bool, std::error_code> is_registered() const;
    // Writes the value, replacing one of the same name, creating the key when it is missing. Fails
    // when the application path is not absolute or does not exist.
    std::error_code add_registration() const;
    // Removes the value; a value that is already gone is no error.
    std::error_code remove_registration() const;

  private:
    LoginItemRegistrar(LoginItemSettings settings, std::wstring key);

    LoginItemSettings settings_;
    std::wstring key_;
};

}  // namespace velmo
