// Work handed to the main thread, where everything that touches AppKit runs.
#pragma once

#include <functional>

#include "app/macos/objc_runtime.h"

namespace velmo {

// Hands `work` to the main thread through libdispatch's main queue, which NSApplication's loop
// runs between events, each in an autorelease pool of its own. Callable from any thread, before
// the loop runs too: the work then waits for it. Chosen over performSelectorOnMainThread:, which
// needs an object to send to and a Cocoa-aware thread to send from, while the server's threads are
// plain ones; dispatch_async_f is plain C and safe from any thread.
void run_on_main_thread(const objc::Runtime& runtime, std::function<void()> work);

}  // namespace velmo
