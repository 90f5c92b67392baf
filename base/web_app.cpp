#include "base/web_app.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/config.h"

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

}  // namespace

std::error_code open_web_app() {
    const std::string url = web_app_url();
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

bool should_open_at_startup(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), AUTO_RUN_FLAG) == arguments.end();
}

std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return arguments;
}

std::error_code startup_browser_open() {
    if (!should_open_at_startup(process_arguments())) {
        return {};
    }
    return open_web_app();
}

}  // namespace velmo
