// How the POSIX files start a program with posix_spawn (start_program and the URL opener): the
// child's standard streams, the closing of every other descriptor of ours, and its signal state.
// The file actions are worked out as plain steps first, so that the form each system needs is
// tested on every system; only their application to posix_spawn's structures is the system's.
#pragma once

#include <spawn.h>

#include <system_error>
#include <vector>

namespace velmo {

// What the child's standard input is. Its standard output and error are the null device.
enum class ChildInput { ours, null_device };

struct ChildSetup {
    ChildInput input = ChildInput::ours;
    // The child leads a session of its own, apart from our terminal and process group.
    bool new_session = false;
};

// How a system closes the descriptors that a child must not hold.
enum class DescriptorClosing {
    // A last file action closes every descriptor from a number up (Linux's
    // posix_spawn_file_actions_addclosefrom_np).
    close_from,
    // The child keeps only the descriptors that file actions name and loses every other at exec
    // (macOS's POSIX_SPAWN_CLOEXEC_DEFAULT): a stream it keeps as ours must be named by an
    // inherit action, or the child starts without it.
    named_only,
};

struct SpawnStep {
    enum class Action {
        open_null_for_reading,
        open_null_for_writing,
        // `descriptor` becomes a copy of `source`.
        duplicate,
        // `descriptor` is kept as it is (named_only).
        inherit,
        // Every descriptor from `descriptor` up is closed (close_from).
        close_from,
    };
    Action action;
    int descriptor;
    int source = -1;

    bool operator==(const SpawnStep&) const = default;
};

// The file actions for `setup` under `closing`, in the order they must run.
std::vector<SpawnStep> spawn_steps(const ChildSetup& setup, DescriptorClosing closing);

// How this system closes a child's descriptors.
extern const DescriptorClosing SYSTEM_DESCRIPTOR_CLOSING;

// A posix_spawn call's file actions and attributes for a setup, owned while the object lives: the
// steps above, SIGPIPE at its default action (we ignore it; a child must not inherit that) and no
// signal blocked, whatever the starting thread's mask. Nothing here allocates after construction,
// so a child of fork may spawn with a preparation its parent made.
class SpawnPreparation {
  public:
    explicit SpawnPreparation(const ChildSetup& setup);
    ~SpawnPreparation();
    SpawnPreparation(const SpawnPreparation&) = delete;
    SpawnPreparation& operator=(const SpawnPreparation&) = delete;

    // The first failure of the preparation; the structures must not be used after one.
    std::error_code error() const { return error_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
    std::error_code error_;
};

// The system's own file actions (inherit, close_from), and the attribute flags its closing needs;
// the error number of the call, as posix_spawn's functions return it.
int add_system_step(posix_spawn_file_actions_t* actions, const SpawnStep& step);
extern const short SYSTEM_SPAWN_FLAGS;

}  // namespace velmo
