// The seam between the program and the desktop it runs on: the tray icon, its menu, the
// start-at-login registration and the user-interface event loop live behind this one call, which
// each platform's folder of app/ implements; what the platforms do alike is in app/desktop.h.
#pragma once

namespace velmo {

// Builds the menu and the login-item registrar, then runs the user-interface event loop on the
// calling thread, which must be the main thread. Returns only when the process is to end, with its
// exit status (0 after "Quit"; non-zero after a fatal failure, already reported on standard error).
int run_shell(int argc, char** argv);

}  // namespace velmo
