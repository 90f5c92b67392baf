// What the process sets up for itself before its threads start.
#pragma once

namespace velmo {

// Makes a write to a peer that has gone fail with an error instead of ending the process, and
// raises the limit on open descriptors. A step that fails is reported on standard error; the
// process goes on without it.
void prepare_process() noexcept;

}  // namespace velmo
