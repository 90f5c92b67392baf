// The registrar's file operations for the desktops that keep the registration as one file
// (app/login_item_file.h): written whole under a temporary name and renamed into place, so that a
// desktop reading the directory at login never sees half of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/login_item_file.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Readable by everyone, as the desktop's own tools write these files; written by the user alone.
constexpr mode_t REGISTRATION_FILE_MODE = 0644;

std::error_code last_error() {
    return {errno, std::system_category()};
}

fs::path registration_path(const LoginItemRegistrar& registrar) {
    return fs::path(registrar.place()) / registration_file_name(registrar.settings());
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

std::string LoginItemRegistrar::location() const {
    return registration_path(*this).string();
}

std::expected<bool, std::error_code> LoginItemRegistrar::is_registered() const {
    struct stat status {};
    if (::stat(registration_path(*this).c_str(), &status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(last_error());
}

std::error_code LoginItemRegistrar::add_registration() const {
    const fs::path directory(place_);
    const std::string name = registration_file_name(settings_);
    const fs::path program(settings_.application_path);
    if (!program.is_absolute()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (::access(program.c_str(), F_OK) != 0) {
        return last_error();
    }
    const auto text = registration_file_text(settings_);
    if (!text) {
        return text.error();
    }
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return error;
    }

    // The temporary name ends in neither ".desktop" nor ".plist", so no desktop reads it.
    std::string temporary = (directory / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    error = write_all(fd, *text);
    if (!error && ::fchmod(fd, REGISTRATION_FILE_MODE) != 0) {
        error = last_error();
    }
    if (!error && ::fsync(fd) != 0) {
        error = last_error();
    }
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    if (!error && ::rename(temporary.c_str(), (directory / name).c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
    }
    return error;
}

std::error_code LoginItemRegistrar::remove_registration() const {
    if (::unlink(registration_path(*this).c_str()) != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

}  // namespace velmo
