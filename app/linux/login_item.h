// Start at login on the Linux desktop: an XDG autostart entry, "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart, that runs the program with its arguments when the user logs in. The
// entry is the only record of the registration; the program keeps no copy of it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmo {

// The name the registration is known by; also the autostart entry's file name and its Name.
inline constexpr std::string_view LOGIN_ITEM_NAME = "Velmo";

struct LoginItemSettings {
    std::string application_name;
    // The executable's absolute path, as UTF-8.
    std::string application_path;
    std::vector<std::string> arguments;
};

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

class LoginItemRegistrar {
  public:
    // Fails with invalid_argument when the name or the path is empty.
    static std::expected<LoginItemRegistrar, std::error_code> create(
        LoginItemSettings settings, std::filesystem::path directory);

    // Whether the entry exists. Any error other than its absence is returned.
    std::expected<bool, std::error_code> is_registered() const;
    // Writes the entry, replacing one of the same name. The entry appears whole or not at all (it
    // is written beside its place and renamed). Fails when the application path is not absolute or
    // does not exist.
    std::error_code add_registration() const;
    // Removes the entry; an entry that is already gone is no error.
    std::error_code remove_registration() const;

    const std::filesystem::path& entry_path() const { return entry_; }

  private:
    LoginItemRegistrar(LoginItemSettings settings, std::filesystem::path directory);

    LoginItemSettings settings_;
    std::filesystem::path directory_;
    std::filesystem::path entry_;
};

}  // namespace velmo
