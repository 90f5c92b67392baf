#include <sys/resource.h>

namespace velmo {

// Linux takes any soft limit up to the hard one.
extern const rlim_t DESCRIPTOR_LIMIT_CEILING = RLIM_INFINITY;

}  // namespace velmo
