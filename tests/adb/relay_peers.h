// The relay's test peers are shared support (support/relay_peers.h). This name is kept for the
// desktop tests that include it (tests/app/tray_test.cpp, tests/windows/desktop_test.cpp,
// launch_test.cpp) and goes once they include the shared header.
#pragma once

#include "support/relay_peers.h"
