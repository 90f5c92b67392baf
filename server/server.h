// The bridge server's thread body.
#pragma once

namespace velmo {

// Builds the runtime, binds 127.0.0.1:15037, starts the ADB probe, opens the browser unless started
// at login, and serves until the process ends. Returns early only after a start-up failure,
// reported on standard error.
void run_bridge_server();

}  // namespace velmo
