#include <cerrno>

#include "base/spawn_setup.h"

namespace velmo {

// macOS has no action that closes a range; instead the child keeps only what the file actions
// name, which covers descriptors opened without close-on-exec just as well.
const DescriptorClosing SYSTEM_DESCRIPTOR_CLOSING = DescriptorClosing::named_only;
const short SYSTEM_SPAWN_FLAGS = POSIX_SPAWN_CLOEXEC_DEFAULT;

int add_system_step(posix_spawn_file_actions_t* actions, const SpawnStep& step) {
    if (step.action != SpawnStep::Action::inherit) {
        return EINVAL;
    }
    return ::posix_spawn_file_actions_addinherit_np(actions, step.descriptor);
}

}  // namespace velmo
