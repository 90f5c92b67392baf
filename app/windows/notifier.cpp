// Notices on Windows: until the tray icon can show them as balloons, their diagnostic line, which
// the caller writes, is all there is.
#include "base/notifier.h"

namespace velmo {

void notify_user(UserNotice, std::string, std::string) {}

}  // namespace velmo
