// The desktop shell on macOS: one instance per session, the menu-bar item through AppKit reached
// at run time (menu_bar.h), start at login through a LaunchAgent (login_item.h) and notices shown
// by osascript (notifier.h).
#include <unistd.h>

#include <cstdio>
#include <span>

#include "app/desktop.h"
#include "app/icon_image.h"
#include "app/macos/menu_bar.h"
#include "app/macos/notifier.h"
#include "app/macos/objc_messages.h"
#include "app/macos/single_instance.h"
#include "app/macos/system_runtime.h"
#include "app/shell.h"
#include "base/web_app.h"
#include "base/web_app_opener.h"

namespace velmo {

// The artwork's PNG, compiled in (icon_png.cpp, generated from app/resources/velmo.png).
extern const std::span<const std::uint8_t> ICON_PNG;

namespace {

// A debug build checks the message table against the runtime before it sends anything.
#ifdef NDEBUG
constexpr bool CHECK_MESSAGE_TABLE = false;
#else
constexpr bool CHECK_MESSAGE_TABLE = true;
#endif

// Without AppKit the bridge still serves; the main thread has nothing left to do but wait.
[[noreturn]] void run_headless() {
    for (;;) {
        ::pause();
    }
}

}  // namespace

int run_shell(int argc, char** argv) {
    auto login_item = make_login_item();
    if (!login_item) {
        return fatal(login_item.error());
    }

    // A second start hands its request to the running instance and ends here; with AUTO_RUN_FLAG
    // (a start at login while the program already runs) it asks for nothing. The running
    // instance opens the web app from the listener's thread, as open_web_app allows.
    const bool started_by_user = should_open_at_startup({argv, argv + argc});
    std::unique_ptr<InstanceListener> instance;
    const auto socket_path = instance_socket_path();
    auto claimed = socket_path ? claim_instance(*socket_path,
                                                started_by_user ? InstanceRequest::open_web_app
                                                                : InstanceRequest::nothing,
                                                [](InstanceRequest) { open_web_app(); })
                               : std::unexpected(socket_path.error());
    if (!claimed) {
        // The bridge's own port still keeps a second bridge from serving.
        std::fprintf(stderr, "single instance: %s: %s; a second start is not handed over\n",
                     socket_path ? socket_path->c_str() : "no path",
                     claimed.error().message().c_str());
    } else if (*claimed == nullptr) {
        return 0;
    } else {
        instance = std::move(*claimed);
    }

    const auto runtime = load_system_runtime();
    if (!runtime) {
        std::fprintf(stderr, "%s: %s; %s\n", runtime.error().step.c_str(),
                     runtime.error().error.c_str(), HEADLESS_NOTICE);
        run_headless();
    }
    if constexpr (CHECK_MESSAGE_TABLE) {
        const auto problems = objc::check_message_table(**runtime);
        for (const auto& problem : problems) {
            std::fprintf(stderr, "message table: %s\n", problem.c_str());
        }
        if (!problems.empty()) {
            return fatal({"message table",
                          std::to_string(problems.size()) + " entries differ from the runtime"});
        }
    }
    // Notices of start-up failures are shown once the loop below runs.
    attach_notices(**runtime);

    const auto artwork = decode_png_rgba(ICON_PNG);
    if (!artwork) {
        return fatal({"decode icon", artwork.error()});
    }
    const auto status = run_menu_bar(
        **runtime, {.login_item = &*login_item, .artwork = *artwork, .open_web_app = open_web_app});
    if (!status) {
        return fatal(status.error());
    }
    return *status;
}

}  // namespace velmo
