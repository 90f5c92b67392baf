// The desktop shell on Linux: the tray icon and its menu on the session bus, start at login through
// an XDG autostart entry, and the GLib main loop that carries every user action on the main thread.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop.h"
#include "app/icon_image.h"
#include "app/linux/login_item.h"
#include "app/linux/notifier.h"
#include "app/linux/tray.h"
#include "app/shell.h"
#include "base/bridge_status.h"
#include "base/notifier.h"
#include "base/web_app.h"
#include "base/web_app_opener.h"

// The program's compiled-in resources (app/resources/velmo.gresource.xml).
extern "C" GResource* velmo_get_resource(void);

namespace velmo {
namespace {

// This build's edition tag, in the icon's tooltip title. The bridge's state is the description
// below it.
constexpr std::string_view EDITION = "lx";
// The name under which the running instance is found by a second launch.
constexpr const char* APPLICATION_ID = "dev.velmo.Bridge";
// ICON_PNG, compiled in as a GResource.
constexpr const char* ICON_PNG_RESOURCE = "/dev/velmo/Bridge/icon.png";
// How long after the start a tray has to take the icon before the user is told that none shows it.
// Panels that start with the session register their watcher within a second or two; a desktop
// without any tray (GNOME without its AppIndicator extension) never does.
constexpr guint NO_TRAY_NOTICE_DELAY_SECONDS = 5;

struct ShellState {
    LoginItemRegistrar login_item;
    // Empty until the loop's start event, and again after "Quit"; releasing it removes the icon.
    std::unique_ptr<StatusIcon> status_icon;
    MenuItem menu;
    std::deque<MenuItemId>* menu_events;
    MenuItem open_item;
    MenuItem run_at_startup_item;
    MenuItem quit_item;
    std::deque<IconEvent>* icon_events;
    // The session bus the icon is published on; null when the program runs headless.
    GDBusConnection* bus;
    // Whether this start is one at login (AUTO_RUN_FLAG), when the panel may well come later.
    bool started_at_login = false;
    // The pending check that a tray shows the icon, or 0.
    guint no_tray_check = 0;
};

enum class UiEvent {
    // Once, first, when the loop has started.
    start,
    // A second launch of the program while this one runs.
    reopen,
    // The bridge's state has changed, once or several times since this event was last handled.
    bridge_changed,
    // The tray has queued an event, or the loop has ended (its final event).
    other,
};

// What the loop does after the handler returns: wait for the next event, or end the process with
// exit_code. The tray reports every click and menu choice as a callback on the loop, so waiting
// needs no deadline: the loop sleeps until there is something to handle.
struct ControlFlow {
    bool exit = false;
    int exit_code = 0;
};

void fail(ControlFlow& flow, const Failure& failure) {
    flow = {.exit = true, .exit_code = fatal(failure)};
}

ToolTip bridge_tooltip(const BridgeStatus& status) {
    return {icon_tooltip_title(EDITION), describe_bridge_status(status)};
}

IconStatus bridge_icon_status(const BridgeStatus& status) {
    return needs_attention(status) ? IconStatus::needs_attention : IconStatus::active;
}

// Shows the status icon. Without a session bus the picture is still prepared, so a broken icon
// fails alike everywhere, but nothing is shown.
std::expected<void, Failure> create_status_icon(ShellState& state) {
    GError* error = nullptr;
    GBytes* png = g_resource_lookup_data(velmo_get_resource(), ICON_PNG_RESOURCE,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (png == nullptr) {
        Failure failure{"load icon", error->message};
        g_error_free(error);
        return std::unexpected(failure);
    }
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(png, &size));
    const auto image = decode_png_rgba({data, size});
    g_bytes_unref(png);
    if (!image) {
        return std::unexpected(Failure{"decode icon", image.error()});
    }
    auto picture = make_icon_picture(*image);
    if (!picture) {
        return std::unexpected(Failure{"icon picture", picture.error().message()});
    }
    auto attention_picture = make_attention_picture(*image);
    if (!attention_picture) {
        return std::unexpected(Failure{"icon picture", attention_picture.error().message()});
    }
    if (state.bus == nullptr) {
        return {};
    }
    // The state as it is now; every later change is shown as a bridge_changed event.
    const BridgeStatus status = bridge_status();
    auto icon = StatusIcon::create(state.bus,
                                   {.tooltip = bridge_tooltip(status),
                                    .status = bridge_icon_status(status),
                                    .picture = std::move(*picture),
                                    .attention_picture = std::move(*attention_picture)},
                                   state.menu);
    if (!icon) {
        return std::unexpected(Failure{"status icon", icon.error()});
    }
    state.status_icon = std::move(*icon);
    // The icon is published by the bus calls it has queued, which run as soon as the handler
    // returns; there is nothing to draw here and so nothing to wake.
    return {};
}

// A tray has had its time to show the icon: when none does, the user, who has just launched the
// program and sees nothing of it, is told that the bridge runs all the same and how to reach it.
gboolean on_no_tray_check(gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    state.no_tray_check = 0;
    if (state.status_icon && !state.status_icon->is_shown()) {
        std::fprintf(stderr,
                     "status icon: no tray shows it %u s after the start; the bridge is running, "
                     "its icon appears once a tray does (on GNOME: the AppIndicator extension), "
                     "and launching Velmo again opens the web app\n",
                     NO_TRAY_NOTICE_DELAY_SECONDS);
        notify_user(UserNotice::no_tray, "Velmo is running without a tray icon",
                    "The bridge is running, but no tray on this desktop shows Velmo's icon. It "
                    "appears once a tray does (on GNOME: install and enable the AppIndicator "
                    "extension). Until then, launching Velmo again opens the web app.");
    }
    return G_SOURCE_REMOVE;
}

// Called by the loop for every event, one at a time, on the main thread; sets what the loop does
// next.
void handle_ui_event(ShellState& state, UiEvent event, ControlFlow& flow) {
    // Wait for the next event: the loop calls again as soon as the tray queues one.
    flow = {};

    if (event == UiEvent::reopen) {
        open_web_app();
        return;
    }
    if (event == UiEvent::bridge_changed) {
        // The tooltip first, so that a panel that shows the attention picture can already say why.
        if (state.status_icon) {
            const BridgeStatus status = bridge_status();
            state.status_icon->set_tooltip(bridge_tooltip(status));
            state.status_icon->set_status(bridge_icon_status(status));
        }
        return;
    }
    if (event == UiEvent::start) {
        if (const auto created = create_status_icon(state); !created) {
            fail(flow, created.error());
            return;
        }
        if (state.status_icon && !state.started_at_login) {
            state.no_tray_check =
                g_timeout_add_seconds(NO_TRAY_NOTICE_DELAY_SECONDS, on_no_tray_check, &state);
        }
    }

    if (!state.menu_events->empty()) {
        const MenuItemId id = state.menu_events->front();
        state.menu_events->pop_front();
        if (id == state.open_item.id()) {
            open_web_app();
            return;
        }
        if (id == state.run_at_startup_item.id()) {
            toggle_run_at_startup(state.login_item, [&](bool checked) {
                set_check_state(state.run_at_startup_item, checked);
            });
            return;
        }
        if (id == state.quit_item.id()) {
            state.status_icon.reset();
            flow = {.exit = true, .exit_code = 0};
            return;
        }
    }

    if (!state.icon_events->empty()) {
        const IconEvent click = state.icon_events->front();
        state.icon_events->pop_front();
        if (click.button == MouseButton::left && click.state == ButtonState::down) {
            open_web_app();
        }
    }
}

// The user-interface event loop: a GLib main loop whose one source of its own wakes the handler
// when the loop starts and whenever the tray queues an event. The tray's bus traffic and the reopen
// requests run on the same loop. While nothing happens the source is not scheduled at all, so an
// idle program does not wake.
struct UiLoop {
    ShellState state;
    ControlFlow flow;
    GMainLoop* loop = nullptr;
    GSource* wake = nullptr;
    // Ready once the bridge's state has changed; any number of changes before it runs make one
    // event. Null when there is no icon to show the state on.
    GSource* bridge_changed = nullptr;
    bool started = false;
    std::optional<int> exit_code;
};

// A GLib ready time that makes a source ready at the next iteration, and one that never does.
constexpr gint64 READY_AT_ONCE = 0;
constexpr gint64 NEVER_READY = -1;

// The handler takes at most one event from each queue per call, and a reopen request or a menu
// choice leaves the icon queue alone; what is left calls for another call straight away. The start
// event counts too, in case a reopen request is handled before it.
bool has_pending_events(const UiLoop& ui) {
    return !ui.started || !ui.state.menu_events->empty() || !ui.state.icon_events->empty();
}

void deliver(UiLoop& ui, UiEvent event) {
    if (ui.exit_code) {
        g_source_set_ready_time(ui.wake, NEVER_READY);
        return;
    }
    handle_ui_event(ui.state, event, ui.flow);
    if (ui.flow.exit) {
        ui.exit_code = ui.flow.exit_code;
        g_source_set_ready_time(ui.wake, NEVER_READY);
        g_main_loop_quit(ui.loop);
        return;
    }
    g_source_set_ready_time(ui.wake, has_pending_events(ui) ? READY_AT_ONCE : NEVER_READY);
}

// The tray's listener: an event has been queued, so the handler runs at the next iteration.
void on_queued(void* data) {
    auto& ui = *static_cast<UiLoop*>(data);
    if (!ui.exit_code) {
        g_source_set_ready_time(ui.wake, READY_AT_ONCE);
    }
}

gboolean on_wake(gpointer data) {
    auto& ui = *static_cast<UiLoop*>(data);
    const UiEvent event = ui.started ? UiEvent::other : UiEvent::start;
    ui.started = true;
    deliver(ui, event);
    return G_SOURCE_CONTINUE;
}

// The bridge status observer, on the thread that changed the state: wakes the loop, which reads the
// state itself. Setting a ready time is safe from any thread (GLib takes the context's lock), and
// setting the one already set does not wake the loop again, so a burst of changes costs one wake.
void on_bridge_status_published(void* source) {
    g_source_set_ready_time(static_cast<GSource*>(source), READY_AT_ONCE);
}

gboolean on_bridge_status_changed(gpointer data) {
    auto& ui = *static_cast<UiLoop*>(data);
    // Before the state is read: a change from here on makes the source ready again.
    g_source_set_ready_time(ui.bridge_changed, NEVER_READY);
    deliver(ui, UiEvent::bridge_changed);
    return G_SOURCE_CONTINUE;
}

gboolean dispatch_wake(GSource*, GSourceFunc callback, gpointer data) {
    return callback(data);
}

GSourceFuncs WAKE_SOURCE_FUNCS = {nullptr, nullptr, dispatch_wake, nullptr, nullptr, nullptr};

void on_activate(GApplication*, gpointer data) {
    deliver(*static_cast<UiLoop*>(data), UiEvent::reopen);
}

bool is_socket(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The session bus, or null (after one diagnostic) when there is none to reach. Without an address
// GLib would fall back to the user bus in XDG_RUNTIME_DIR, which is a real session, and failing
// that, with a display set, to starting a bus of its own, which is not: only the first is let
// through.
GDBusConnection* connect_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || !is_socket(std::string(runtime) + "/bus")) {
            std::fprintf(stderr, "session bus: DBUS_SESSION_BUS_ADDRESS is not set; %s\n",
                         HEADLESS_NOTICE);
            return nullptr;
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "session bus: %s; %s\n", error->message, HEADLESS_NOTICE);
        g_error_free(error);
    }
    return bus;
}

}  // namespace

int run_shell(int argc, char** argv) {
    MenuItem open_item = make_menu_item("Open");

    auto login_item = make_login_item();
    if (!login_item) {
        return fatal(login_item.error());
    }

    MenuItem run_at_startup_item =
        make_check_item("Run at startup", read_registration_at_start(*login_item));
    MenuItem quit_item = make_menu_item("Quit");
    MenuItem menu = make_menu();
    if (const auto error =
            append_entries(menu, {open_item, run_at_startup_item, make_separator(), quit_item})) {
        return fatal({"menu", error.message()});
    }

    // The loop, and with it the bus and the single-instance check. A second launch hands its
    // request to the running instance and ends here: with AUTO_RUN_FLAG (a login start while the
    // program already runs) it asks for nothing.
    // GLib's main context and the tray's callbacks belong to the thread that runs the loop, which
    // must be the one all of the shell's state lives on.
    if (::gettid() != ::getpid()) {
        return fatal({"event loop", "not on the main thread"});
    }
    GDBusConnection* bus = connect_session_bus();
    GApplication* application = nullptr;
    if (bus != nullptr) {
        application = g_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
        GError* error = nullptr;
        if (!g_application_register(application, nullptr, &error)) {
            const int status = fatal({"register application", error->message});
            g_error_free(error);
            return status;
        }
        if (g_application_get_is_remote(application)) {
            if (should_open_at_startup({argv, argv + argc})) {
                g_application_activate(application);
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
            return 0;
        }
    }

    // Notices of start-up failures are shown from the loop below, on the same bus as the icon.
    attach_notifications(bus);

    // The program never creates a window, so it has no task-bar entry and no application menu: the
    // tray icon is all there is of it.
    auto ui = std::make_unique<UiLoop>(UiLoop{
        .state = {.login_item = std::move(*login_item),
                  .menu = menu,
                  .menu_events = &menu_event_queue(),
                  .open_item = open_item,
                  .run_at_startup_item = run_at_startup_item,
                  .quit_item = quit_item,
                  .icon_events = &icon_event_queue(),
                  .bus = bus,
                  .started_at_login = !should_open_at_startup({argv, argv + argc})},
        .loop = g_main_loop_new(nullptr, FALSE),
        .wake = g_source_new(&WAKE_SOURCE_FUNCS, sizeof(GSource)),
    });
    if (application != nullptr) {
        g_signal_connect(application, "activate", G_CALLBACK(on_activate), ui.get());
    }
    g_source_set_callback(ui->wake, on_wake, ui.get(), nullptr);
    g_source_set_ready_time(ui->wake, READY_AT_ONCE);
    g_source_attach(ui->wake, nullptr);
    set_queue_listener(on_queued, ui.get());
    if (bus != nullptr) {
        ui->bridge_changed = g_source_new(&WAKE_SOURCE_FUNCS, sizeof(GSource));
        g_source_set_callback(ui->bridge_changed, on_bridge_status_changed, ui.get(), nullptr);
        g_source_attach(ui->bridge_changed, nullptr);
        set_bridge_status_observer(on_bridge_status_published, ui->bridge_changed);
    }
    g_main_loop_run(ui->loop);
    if (ui->state.no_tray_check != 0) {
        g_source_remove(ui->state.no_tray_check);
    }
    set_bridge_status_observer(nullptr, nullptr);
    set_queue_listener(nullptr, nullptr);

    // The loop's final event: handled like any other, and it can still fail.
    const int exit_code = *ui->exit_code;
    handle_ui_event(ui->state, UiEvent::other, ui->flow);
    return ui->flow.exit ? ui->flow.exit_code : exit_code;
}

}  // namespace velmo
