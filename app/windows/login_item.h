// Start at login on Windows (app/login_item.h): a value under the user's Run key
// (HKEY_CURRENT_USER, so no administrator rights are needed) named after the program, whose data is
// the command Windows runs when the user logs in. The registrar's place is the key, under
// HKEY_CURRENT_USER. Below, the pure parts of the command.
#pragma once

#include <string>
#include <string_view>

#include "app/login_item.h"

namespace velmo {

// The key, under HKEY_CURRENT_USER, whose values Windows runs at the user's login.
inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One argument as CommandLineToArgvW and the C runtime read it back: as it is when it holds no
// blank and no quote and is not empty; otherwise in quotes, with each quote and the backslashes
// before it, and the backslashes before the closing quote, escaped.
std::wstring quote_argument(std::wstring_view argument);

// The Run value's data for `settings`: the application path, always in quotes, so that a path with
// blanks is never read as a shorter path and arguments, then each argument.
std::wstring run_command(const LoginItemSettings& settings);

}  // namespace velmo
