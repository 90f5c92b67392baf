// Start at login: a registration that the desktop reads when the user logs in and that runs the
// program with its arguments. Each platform keeps it its own way (app/linux: an XDG autostart
// entry; app/windows: a value under the user's Run key) and implements the operations below; the
// registration is the only record of itself, and the program keeps no copy of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmo {

// The name the registration is known by.
inline constexpr std::string_view LOGIN_ITEM_NAME = "Velmo";

// Everything here is UTF-8; the Windows backend converts at its edge.
struct LoginItemSettings {
    std::string application_name;
    // The executable's absolute path.
    std::string application_path;
    std::vector<std::string> arguments;
};

// Where this platform keeps the user's registrations: on Linux the autostart directory, on Windows
// the Run key under HKEY_CURRENT_USER. An error when it cannot be found (no usable HOME, say).
std::expected<std::string, std::error_code> default_login_item_place();

class LoginItemRegistrar {
  public:
    // Keeps the registration in `place` (default_login_item_place(), or another for tests). Fails
    // with invalid_argument when the name or the path is empty.
    static std::expected<LoginItemRegistrar, std::error_code> create(LoginItemSettings settings,
                                                                     std::string place);

    // Whether the registration exists, whatever it holds. Any error other than its absence (or
    // its place's) is returned.
    std::expected<bool, std::error_code> is_registered() const;
    // Writes the registration, replacing one of the same name and creating its place when it is
    // missing. Fails when the application path is not absolute or does not exist.
    std::error_code add_registration() const;
    // Removes the registration; one that is already gone is no error.
    std::error_code remove_registration() const;

    // The registration as the user would look for it: the autostart entry's path; the Run key's
    // full name and the value's.
    std::string location() const;

    const LoginItemSettings& settings() const { return settings_; }
    const std::string& place() const { return place_; }

  private:
    LoginItemRegistrar(LoginItemSettings settings, std::string place)
        : settings_(std::move(settings)), place_(std::move(place)) {}

    LoginItemSettings settings_;
    std::string place_;
};

}  // namespace velmo
