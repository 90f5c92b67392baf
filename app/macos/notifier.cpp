// Notices without a desktop to show them (base/notifier.h): the failure's diagnostic line on
// standard error, which its reporter has written, is all there is, as on Linux without a bus.
#include "app/notices.h"

namespace velmo {

void show_notice(std::string, std::string) {}

}  // namespace velmo
