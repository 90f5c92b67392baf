// Notices as balloons of the tray icon: show_notice copies the texts and posts them to the shell's
// window, so that no thread of the server ever touches the icon or waits for the desktop.
#include "app/windows/notifier.h"

#include <memory>
#include <mutex>
#include <vector>

#include "app/notices.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

// Where notices go, and those reported before there was anywhere.
struct {
    std::mutex mutex;
    HWND window = nullptr;
    UINT message = 0;
    std::vector<std::unique_ptr<PendingNotice>> waiting;
} destination;

// Posts the notice; one the window cannot be given (it has gone) is dropped with the message.
void post(std::unique_ptr<PendingNotice> notice) {
    if (PostMessageW(destination.window, destination.message, 0,
                     reinterpret_cast<LPARAM>(notice.get()))) {
        notice.release();
    }
}

}  // namespace

void attach_notifications(HWND window, UINT message) {
    std::lock_guard lock(destination.mutex);
    destination.window = window;
    destination.message = message;
    for (auto& notice : destination.waiting) {
        post(std::move(notice));
    }
    destination.waiting.clear();
}

void show_notice(std::string summary, std::string body) {
    auto pending = std::make_unique<PendingNotice>(PendingNotice{widen(summary), widen(body)});
    std::lock_guard lock(destination.mutex);
    if (destination.window == nullptr) {
        destination.waiting.push_back(std::move(pending));
        return;
    }
    post(std::move(pending));
}

}  // namespace velmo
