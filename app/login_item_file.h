// Start at login kept as one file in a directory the desktop reads at login: on Linux an XDG
// autostart entry, on macOS a LaunchAgent's property list. The file operations of
// LoginItemRegistrar (app/login_item.h) are the same for both and live once, in
// login_item_file_posix.cpp; each desktop says only what the file is called and what it holds.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "app/login_item.h"

namespace velmo {

// The registration file's name in the registrar's place ("Velmo.desktop", say). Its temporary
// copy while it is written is the name with a dot before and a random suffix after, which the
// desktop's reader ignores.
std::string registration_file_name(const LoginItemSettings& settings);

// The registration file's full text, or why the settings cannot be written in it.
std::expected<std::string, std::error_code> registration_file_text(
    const LoginItemSettings& settings);

}  // namespace velmo
