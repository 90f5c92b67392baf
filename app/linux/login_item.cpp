#include "app/linux/login_item.h"

#include <algorithm>
#include <cstdlib>

#include "app/login_item_file.h"

namespace velmo {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> autostart_directory() {
    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') {
        return fs::path(config) / "autostart";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        return fs::path(home) / ".config" / "autostart";
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::string quote_exec_argument(std::string_view argument) {
    // The characters that make the Desktop Entry format require an argument to be quoted.
    constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    const bool plain =
        !argument.empty() && argument.find_first_of(RESERVED) == std::string_view::npos &&
        std::ranges::none_of(argument, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (plain) {
        std::string text;
        for (const char c : argument) {
            text += c;
            // A percent sign would start a field code.
            if (c == '%') {
                text += '%';
            }
        }
        return text;
    }

    std::string quoted = "\"";
    for (const char c : argument) {
        switch (c) {
            // A backslash added for the quoting is itself escaped as part of the string value.
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string autostart_entry(const LoginItemSettings& settings) {
    std::string exec = quote_exec_argument(settings.application_path);
    for (const auto& argument : settings.arguments) {
        exec += ' ';
        exec += quote_exec_argument(argument);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.4\n"
           "Name=" +
           settings.application_name +
           "\n"
           "Comment=Bridge between the Velmo web app and the Android Debug Bridge\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<std::string, std::error_code> default_login_item_place() {
    const auto directory = autostart_directory();
    if (!directory) {
        return std::unexpected(directory.error());
    }
    return directory->string();
}

std::string registration_file_name(const LoginItemSettings& settings) {
    return settings.application_name + ".desktop";
}

std::expected<std::string, std::error_code> registration_file_text(
    const LoginItemSettings& settings) {
    return autostart_entry(settings);
}

}  // namespace velmo
