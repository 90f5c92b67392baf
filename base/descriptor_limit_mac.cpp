#include <sys/resource.h>
#include <sys/syslimits.h>

namespace velmo {

// macOS refuses a soft limit above OPEN_MAX with EINVAL, and its hard limit is usually unlimited:
// setrlimit(2) there asks for min(OPEN_MAX, the hard limit). The default soft limit is 256, which
// would hold about 120 relays.
extern const rlim_t DESCRIPTOR_LIMIT_CEILING = OPEN_MAX;

}  // namespace velmo
