// Notices as osascript's notifications, started from the main thread's loop so that no thread of
// the server ever waits for them.
#include "app/macos/notifier.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/macos/main_thread.h"
#include "app/notices.h"
#include "base/process.h"

namespace velmo {
namespace {

// The notification's title: the program's name, as the other desktops show it.
constexpr const char* NOTICE_TITLE = "Velmo";

struct PendingNotice {
    std::string summary;
    std::string body;
};

std::mutex notices_mutex;
// Set by attach_notices; until then the notices wait in `waiting`.
const objc::Runtime* notices_runtime = nullptr;
std::vector<PendingNotice> waiting;

// Starts osascript and lets a thread of its own collect its exit, so that none is left defunct.
// Its failure is the notice's one diagnostic line: there is nowhere else to show it.
void show_now(const PendingNotice& notice) {
    auto started = start_program({.arguments = notice_command(notice.summary, notice.body)});
    if (!started) {
        std::fprintf(stderr, "notice: starting %s failed: %s\n", NOTICE_PROGRAM.data(),
                     started.error().message().c_str());
        return;
    }
    const auto pid = static_cast<pid_t>(started->release());
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        // Left defunct until the program ends: one notice's worth.
        std::fprintf(stderr, "notice: waiting for %s: %s\n", NOTICE_PROGRAM.data(), error.what());
    }
}

void hand_to_main_thread(const objc::Runtime& runtime, PendingNotice notice) {
    run_on_main_thread(runtime, [notice = std::move(notice)] { show_now(notice); });
}

}  // namespace

std::vector<std::string> notice_command(std::string_view summary, std::string_view body) {
    return {std::string(NOTICE_PROGRAM),
            "-e",
            "on run argv",
            "-e",
            "display notification (item 3 of argv) with title (item 1 of argv) subtitle (item 2 "
            "of argv)",
            "-e",
            "end run",
            NOTICE_TITLE,
            std::string(summary),
            std::string(body)};
}

void attach_notices(const objc::Runtime& runtime) {
    const std::lock_guard lock(notices_mutex);
    notices_runtime = &runtime;
    for (auto& notice : waiting) {
        hand_to_main_thread(runtime, std::move(notice));
    }
    waiting.clear();
}

void show_notice(std::string summary, std::string body) {
    const std::lock_guard lock(notices_mutex);
    if (notices_runtime == nullptr) {
        waiting.push_back({std::move(summary), std::move(body)});
        return;
    }
    hand_to_main_thread(*notices_runtime, {std::move(summary), std::move(body)});
}

}  // namespace velmo
