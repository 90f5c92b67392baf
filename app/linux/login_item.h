// Start at login on the Linux desktop (app/login_item.h): an XDG autostart entry,
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart, that runs the program with its arguments when the
// user logs in. The registrar's place is that directory; the file operations are shared
// (app/login_item_file.h). Below, the pure parts of the entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/login_item.h"

namespace velmo {

// Where the user's autostart entries live: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when
// that variable is unset, empty or relative. An error when neither it nor HOME is usable.
std::expected<std::filesystem::path, std::error_code> autostart_directory();

// One argument of an Exec line as the Desktop Entry format requires it: quoted when it is empty or
// holds a reserved character, with the characters special inside quotes (", `, $, \) escaped and
// the escapes themselves escaped again as part of the string value; a percent sign doubled, so that
// it is not a field code.
std::string quote_exec_argument(std::string_view argument);

// The full text of the autostart entry for `settings`.
std::string autostart_entry(const LoginItemSettings& settings);

}  // namespace velmo
