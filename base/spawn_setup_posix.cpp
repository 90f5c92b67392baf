#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/spawn_setup.h"

namespace velmo {
namespace {

constexpr const char* NULL_DEVICE = "/dev/null";

int add_step(posix_spawn_file_actions_t* actions, const SpawnStep& step) {
    using enum SpawnStep::Action;
    switch (step.action) {
        case open_null_for_reading:
            return ::posix_spawn_file_actions_addopen(actions, step.descriptor, NULL_DEVICE,
                                                      O_RDONLY, 0);
        case open_null_for_writing:
            return ::posix_spawn_file_actions_addopen(actions, step.descriptor, NULL_DEVICE,
                                                      O_WRONLY, 0);
        case duplicate:
            return ::posix_spawn_file_actions_adddup2(actions, step.source, step.descriptor);
        case inherit:
        case close_from:
            return add_system_step(actions, step);
    }
    return EINVAL;
}

}  // namespace

std::vector<SpawnStep> spawn_steps(const ChildSetup& setup, DescriptorClosing closing) {
    using enum SpawnStep::Action;
    std::vector<SpawnStep> steps;
    if (setup.input == ChildInput::null_device) {
        steps.push_back({open_null_for_reading, STDIN_FILENO});
    } else if (closing == DescriptorClosing::named_only) {
        steps.push_back({inherit, STDIN_FILENO});
    }
    // The child's chatter goes nowhere.
    steps.push_back({open_null_for_writing, STDOUT_FILENO});
    steps.push_back({duplicate, STDERR_FILENO, STDOUT_FILENO});
    // Every descriptor of ours is close-on-exec already; closing all above the standard streams
    // also covers one that another library opened without that flag.
    if (closing == DescriptorClosing::close_from) {
        steps.push_back({close_from, STDERR_FILENO + 1});
    }
    return steps;
}

SpawnPreparation::SpawnPreparation(const ChildSetup& setup) {
    int rc = ::posix_spawn_file_actions_init(&actions_);
    actions_ready_ = rc == 0;
    if (rc == 0) {
        rc = ::posix_spawnattr_init(&attributes_);
        attributes_ready_ = rc == 0;
    }
    for (const auto& step : spawn_steps(setup, SYSTEM_DESCRIPTOR_CLOSING)) {
        if (rc == 0) {
            rc = add_step(&actions_, step);
        }
    }
    // Unqualified: macOS defines the signal-set functions as macros.
    sigset_t default_signals;
    sigset_t no_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigemptyset(&no_signals);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(&attributes_, &default_signals);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(&attributes_, &no_signals);
    }
    if (rc == 0) {
        const short session = setup.new_session ? POSIX_SPAWN_SETSID : 0;
        rc = ::posix_spawnattr_setflags(
            &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                             session | SYSTEM_SPAWN_FLAGS));
    }
    if (rc != 0) {
        error_ = std::error_code(rc, std::system_category());
    }
}

SpawnPreparation::~SpawnPreparation() {
    if (attributes_ready_) {
        ::posix_spawnattr_destroy(&attributes_);
    }
    if (actions_ready_) {
        ::posix_spawn_file_actions_destroy(&actions_);
    }
}

}  // namespace velmo
