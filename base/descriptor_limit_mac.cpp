#include <sys/resource.h>
#include <sys/select.h>

namespace velmo {

// macOS refuses a soft limit above OPEN_MAX, and its hard limit is usually unlimited; its default
// soft limit, 256, would hold about 120 relays. The limit is raised to FD_SETSIZE (1,024) and no
// further: curl, as the macOS build makes it, checks its sockets with select() and refuses a
// descriptor numbered FD_SETSIZE or above, so that a connection to the web app on such a
// descriptor could never be made. A curl that uses poll() there would lift this ceiling to
// OPEN_MAX.
extern const rlim_t DESCRIPTOR_LIMIT_CEILING = FD_SETSIZE;

}  // namespace velmo
