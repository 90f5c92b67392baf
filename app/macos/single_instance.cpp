#include "app/macos/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first instance binds its socket right after it takes the lock; a second start that finds
// the lock taken tries to connect this often, this far apart, before it gives up.
constexpr int CONNECT_ATTEMPTS = 50;
constexpr auto CONNECT_RETRY_DELAY = 20ms;
// How long the running instance waits for a connected second start's one byte: it sends it at
// once, so only a stuck or hostile peer takes longer, and it must not hold up the next one.
constexpr int REQUEST_READ_TIMEOUT_SECONDS = 1;
// After accept fails for lack of descriptors, the listener waits this long before it tries again,
// instead of spinning on a socket that stays readable.
constexpr auto ACCEPT_RETRY_DELAY = 1s;
// The socket and its lock are the user's alone.
constexpr mode_t INSTANCE_FILE_MODE = 0600;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// A descriptor with close-on-exec set, or -1: macOS has no SOCK_CLOEXEC or O_CLOEXEC for pipes.
int close_on_exec(int fd) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::expected<sockaddr_un, std::error_code> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    text.copy(address.sun_path, text.size());
    return address;
}

// Sends `request` to the instance listening at `address`. False when none listens there (yet).
std::expected<bool, std::error_code> send_request(const sockaddr_un& address,
                                                  InstanceRequest request) {
    const int fd = close_on_exec(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        if (error == std::errc::connection_refused ||
            error == std::errc::no_such_file_or_directory) {
            return false;
        }
        return std::unexpected(error);
    }
    const char byte = static_cast<char>(request);
    ssize_t written = 0;
    while ((written = ::write(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    const std::error_code error = written == 1 ? std::error_code{} : last_error();
    ::close(fd);
    if (error) {
        return std::unexpected(error);
    }
    return true;
}

// Binds and listens at `address`, replacing what a previous instance that ended without cleaning
// up left there: the caller holds the lock, so no other instance uses it.
std::expected<int, std::error_code> listen_at(const fs::path& path, const sockaddr_un& address) {
    ::unlink(path.c_str());
    const int fd = close_on_exec(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), INSTANCE_FILE_MODE) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

}  // namespace

std::expected<fs::path, std::error_code> instance_socket_path() {
    constexpr std::string_view NAME = "dev.velmo.Bridge.instance";
    const char* temporary = std::getenv("TMPDIR");
    if (temporary != nullptr && *temporary == '/') {
        return fs::path(temporary) / NAME;
    }
    return fs::path("/tmp") / (std::string(NAME) + "." + std::to_string(::getuid()));
}

InstanceListener::InstanceListener(int lock_fd, int listen_fd, int stop_read, int stop_write,
                                   fs::path socket_path, OnRequest on_request)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_read_(stop_read),
      stop_write_(stop_write),
      socket_path_(std::move(socket_path)),
      on_request_(std::move(on_request)),
      thread_([this] { serve(); }) {}

InstanceListener::~InstanceListener() {
    const char stop = 0;
    while (::write(stop_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::unlink(socket_path_.c_str());
    for (const int fd : {listen_fd_, stop_read_, stop_write_, lock_fd_}) {
        ::close(fd);
    }
}

void InstanceListener::serve() {
    // One bad connection never ends the program: everything is caught here.
    try {
        for (;;) {
            pollfd watched[] = {{.fd = listen_fd_, .events = POLLIN},
                                {.fd = stop_read_, .events = POLLIN}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::fprintf(stderr, "single instance: poll: %s\n", last_error().message().c_str());
                return;
            }
            if (watched[1].revents != 0) {
                return;
            }
            const int client = close_on_exec(::accept(listen_fd_, nullptr, nullptr));
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    std::fprintf(stderr, "single instance: accept: %s\n",
                                 last_error().message().c_str());
                    std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
                }
                continue;
            }
            const timeval timeout{.tv_sec = REQUEST_READ_TIMEOUT_SECONDS, .tv_usec = 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char byte = 0;
            ssize_t got = 0;
            while ((got = ::read(client, &byte, 1)) < 0 && errno == EINTR) {
            }
            ::close(client);
            // Anything but a known request is ignored: the peer is another process.
            if (got == 1 && byte == static_cast<char>(InstanceRequest::open_web_app)) {
                on_request_(InstanceRequest::open_web_app);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "single instance: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "single instance: unknown exception\n");
    }
}

std::expected<std::unique_ptr<InstanceListener>, std::error_code> claim_instance(
    const fs::path& socket_path, InstanceRequest request, InstanceListener::OnRequest on_request) {
    const auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(address.error());
    }
    const fs::path lock_path = socket_path.string() + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, INSTANCE_FILE_MODE);
    if (lock_fd < 0) {
        return std::unexpected(last_error());
    }
    // The lock is held for the instance's life and let go by the system however it ends, so a
    // crashed instance never blocks the next one.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code error = last_error();
        ::close(lock_fd);
        if (error != std::errc::operation_would_block) {
            return std::unexpected(error);
        }
        for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
            const auto sent = send_request(*address, request);
            if (!sent) {
                return std::unexpected(sent.error());
            }
            if (*sent) {
                return nullptr;
            }
            std::this_thread::sleep_for(CONNECT_RETRY_DELAY);
        }
        return std::unexpected(std::make_error_code(std::errc::timed_out));
    }

    const auto listen_fd = listen_at(socket_path, *address);
    if (!listen_fd) {
        ::close(lock_fd);
        return std::unexpected(listen_fd.error());
    }
    int stop[2];
    if (::pipe(stop) != 0) {
        const std::error_code error = last_error();
        ::close(*listen_fd);
        ::close(lock_fd);
        return std::unexpected(error);
    }
    close_on_exec(stop[0]);
    close_on_exec(stop[1]);
    try {
        return std::make_unique<InstanceListener>(lock_fd, *listen_fd, stop[0], stop[1],
                                                  socket_path, std::move(on_request));
    } catch (const std::system_error& error) {
        for (const int fd : {*listen_fd, stop[0], stop[1], lock_fd}) {
            ::close(fd);
        }
        ::unlink(socket_path.c_str());
        return std::unexpected(error.code());
    }
}

}  // namespace velmo
