#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/spawn_setup.h"
#include "base/url_opener.h"
#include "base/url_opener_system.h"

extern char** environ;

namespace velmo {
namespace {

// Starts the opener for `url` and waits for the intermediate child; the error is the spawn's.
std::error_code start_opener(const std::string& url) {
    std::string opener = URL_OPENER;
    char* const argv[] = {opener.data(), const_cast<char*>(url.c_str()), nullptr};
    // Made before the fork: the intermediate child only makes system calls, since another thread
    // may have held the allocator's lock when it was forked.
    const SpawnPreparation preparation({.input = ChildInput::null_device, .new_session = true});
    if (preparation.error()) {
        return preparation.error();
    }

    // The opener is started from an intermediate child that exits at once, so that the opener is
    // re-parented to init: it may run as long as the browser does, and nobody here has to reap it.
    // Waiting for the intermediate child takes only as long as one spawn, and its exit status
    // carries the spawn's error.
    const pid_t child = fork();
    if (child < 0) {
        return {errno, std::system_category()};
    }
    if (child == 0) {
        pid_t opener_process = 0;
        _exit(posix_spawnp(&opener_process, argv[0], preparation.actions(),
                           preparation.attributes(), argv, environ));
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
        on_failure(opener_failure(error));
    }
}

}  // namespace velmo
