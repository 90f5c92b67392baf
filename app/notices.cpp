// notify_user's rule, for every desktop: a notice of the background is shown once per run, one that
// answers a request each time; the backend's show_notice does the showing.
#include <array>
#include <atomic>

#include "app/notices.h"
#include "base/notifier.h"

namespace velmo {
namespace {

// Which notices were shown already, from any thread.
std::array<std::atomic<bool>, USER_NOTICE_KINDS> shown{};

}  // namespace

void notify_user(UserNotice notice, std::string summary, std::string body) {
    if (shown_once_per_run(notice) && shown[std::to_underlying(notice)].exchange(true)) {
        return;
    }
    show_notice(std::move(summary), std::move(body));
}

}  // namespace velmo
