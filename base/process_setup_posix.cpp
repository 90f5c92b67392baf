#include <csignal>
#include <cstdio>

#include "base/descriptor_limit.h"
#include "base/process_setup.h"

namespace velmo {

void prepare_process() noexcept {
    // A write to a peer that has gone away must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Each relay holds two descriptors and each connection one: the usual soft limit of 1,024
    // would cap the bridge at about 500 relays although the system allows far more. Every
    // descriptor wait of the program's own goes through the event loop's reactor (epoll on Linux,
    // kqueue on macOS) or poll, never select, so no descriptor number is too high for it; each
    // system's ceiling is in its file of descriptor_limit.
    if (const auto ec = raise_descriptor_limit()) {
        std::fprintf(stderr, "raising the open-file limit failed: %s\n", ec.message().c_str());
    }
}

}  // namespace velmo
