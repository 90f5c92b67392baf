#include <cerrno>

#include "base/spawn_setup.h"

namespace velmo {

const DescriptorClosing SYSTEM_DESCRIPTOR_CLOSING = DescriptorClosing::close_from;
const short SYSTEM_SPAWN_FLAGS = 0;

int add_system_step(posix_spawn_file_actions_t* actions, const SpawnStep& step) {
    if (step.action != SpawnStep::Action::close_from) {
        return EINVAL;
    }
    return ::posix_spawn_file_actions_addclosefrom_np(actions, step.descriptor);
}

}  // namespace velmo
