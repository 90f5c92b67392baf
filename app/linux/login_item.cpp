#include "app/linux/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velmo {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The entry's path, from the registrar's place: its directory.
fs::path entry_path(const LoginItemRegistrar& registrar) {
    return fs::path(registrar.place()) / (registrar.settings().application_name + ".desktop");
}

// Writes all of `text` to `fd`, retrying short writes.
std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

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

std::string LoginItemRegistrar::location() const {
    return entry_path(*this).string();
}

std::expected<bool, std::error_code> LoginItemRegistrar::is_registered() const {
    struct stat status {};
    if (::stat(entry_path(*this).c_str(), &status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(last_error());
}

std::error_code LoginItemRegistrar::add_registration() const {
    const fs::path directory(place_);
    const fs::path entry = entry_path(*this);
    const fs::path program(settings_.application_path);
    if (!program.is_absolute()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (::access(program.c_str(), F_OK) != 0) {
        return last_error();
    }
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return error;
    }

    // The temporary name does not end in ".desktop", so no desktop reads a half-written entry.
    std::string temporary =
        (directory / ("." + settings_.application_name + ".desktop.XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    error = write_all(fd, autostart_entry(settings_));
    if (!error && ::fchmod(fd, 0644) != 0) {
        error = last_error();
    }
    if (!error && ::fsync(fd) != 0) {
        error = last_error();
    }
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    if (!error && ::rename(temporary.c_str(), entry.c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
    }
    return error;
}

std::error_code LoginItemRegistrar::remove_registration() const {
    if (::unlink(entry_path(*this).c_str()) != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

}  // namespace velmo
