#include "base/process_setup.h"

namespace velmo {

void prepare_process() noexcept {
    // Nothing to do: Winsock reports a peer that has gone as an error and raises no signal, and
    // Windows sets sockets no per-process limit.
}

}  // namespace velmo
