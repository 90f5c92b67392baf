// The one thing each desktop's backend does for notify_user (base/notifier.h): show a notice. The
// rule of which notices are shown, and how often, is applied before, once for every platform
// (app/notices.cpp).
#pragma once

#include <string>

namespace velmo {

// Shows a notification with `summary` and `body` (plain text). Callable from any thread; hands the
// texts to the shell's loop and returns at once.
void show_notice(std::string summary, std::string body);

}  // namespace velmo
