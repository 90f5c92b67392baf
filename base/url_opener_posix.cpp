#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/url_opener.h"

extern char** environ;

namespace velmo {
namespace {

constexpr const char* URL_OPENER = "xdg-open";

// Starts argv[0] through PATH in a new session with its standard streams on /dev/null and no other
// descriptor of ours. Runs in the short-lived intermediate child, so it must only make system
// calls.
int spawn_detached(char* const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Starts the opener for `url` and waits for the intermediate child; the error is the spawn's.
std::error_code start_opener(const std::string& url) {
    std::string opener = URL_OPENER;
    char* const argv[] = {opener.data(), const_cast<char*>(url.c_str()), nullptr};

    // The opener is started from an intermediate child that exits at once, so that the opener is
    // re-parented to init: it may run as long as the browser does, and nobody here has to reap it.
    // Waiting for the intermediate child takes only as long as one spawn, and its exit status
    // carries the spawn's error.
    const pid_t child = fork();
    if (child < 0) {
        return {errno, std::system_category()};
    }
    if (child == 0) {
        _exit(spawn_detached(argv));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return {errno, std::system_category()};
        }
    }
    if (!WIFEXITED(status)) {
        return std::make_error_code(std::errc::interrupted);
    }
    if (WEXITSTATUS(status) != 0) {
        return {WEXITSTATUS(status), std::system_category()};
    }
    return {};
}

}  // namespace

void open_url(const std::string& url, UrlOpenFailed on_failure) {
    if (const auto error = start_opener(url)) {
        const char* path = std::getenv("PATH");
        on_failure({.error = error,
                    .opener = std::string(URL_OPENER) +
                              " (looked for on PATH: " + (path != nullptr ? path : "unset") + ")",
                    .remedy = "install xdg-utils, which provides xdg-open, so that Velmo can "
                              "open it for you"});
    }
}

}  // namespace velmo
