// The runtime interface (objc_runtime.h) filled from the system: libobjc, AppKit and libdispatch,
// opened with dlopen and read with dlsym at run time, so that the program links against
// libSystem alone and needs no SDK.
#pragma once

#include <expected>

#include "app/desktop.h"
#include "app/macos/objc_runtime.h"

namespace velmo {

// Loads the runtime and AppKit once; later calls return the same table. The failure names the
// library or function that could not be had, with dlerror's words.
std::expected<const objc::Runtime*, Failure> load_system_runtime();

}  // namespace velmo
