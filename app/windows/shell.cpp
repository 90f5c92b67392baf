// The desktop shell on Windows: the tray icon and its menu, start at login through the user's Run
// key, one instance per session, and the message loop of a window that is never shown, which
// carries every user action on the main thread.
#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "app/desktop.h"
#include "app/shell.h"
#include "app/windows/login_item.h"
#include "app/windows/notifier.h"
#include "app/windows/tray.h"
#include "base/bridge_status.h"
#include "base/web_app.h"
#include "base/web_app_opener.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

// This build's edition tag, in the icon's tooltip title. The bridge's state follows the title, a
// line each.
constexpr std::string_view EDITION = "wn";
// The icon resource compiled into the program (velmo.rc.in).
constexpr WORD ICON_RESOURCE = 1;
// The window's class, by which a second launch (and the installer, which closes the program before
// it replaces or removes it) finds the running instance's window.
constexpr const wchar_t* WINDOW_CLASS = VELMO_SHELL_WINDOW_CLASS;
// Held by the running instance; "Local\" puts it in the session's namespace, so that each user
// logged in to the machine has an instance of their own.
constexpr const wchar_t* INSTANCE_MUTEX = L"Local\\dev.velmo.Bridge";
// What a second launch asks the running instance for: open the web app.
constexpr const wchar_t* REOPEN_MESSAGE = L"dev.velmo.Bridge.Reopen";
// What the taskbar broadcasts when it starts (Explorer restarted) or redraws its icons at another
// size: every icon must be added again.
constexpr const wchar_t* TASKBAR_CREATED_MESSAGE = L"TaskbarCreated";

// The window's own messages.
constexpr UINT TRAY_EVENT = WM_APP + 1;
// The bridge's state has changed, once or several times since it was last shown.
constexpr UINT BRIDGE_CHANGED = WM_APP + 2;
// A notice to show; LPARAM is a PendingNotice* to take ownership of.
constexpr UINT NOTICE = WM_APP + 3;

// The menu's entries, by their command identifiers.
enum MenuItem : UINT { OPEN_ITEM = 1, RUN_AT_STARTUP_ITEM, QUIT_ITEM };

struct ShellState {
    LoginItemRegistrar login_item;
    HMENU menu = nullptr;
    HWND window = nullptr;
    // Made once this launch is the instance that runs; shown once a taskbar takes it.
    std::unique_ptr<TrayIcon> status_icon;
    UINT taskbar_created = 0;
    UINT reopen = 0;
    // Set while a BRIDGE_CHANGED message is on its way, so that a burst of changes posts one.
    std::atomic<bool> bridge_change_posted = false;
    // Notices that came while no taskbar held the icon, oldest first.
    std::deque<std::unique_ptr<PendingNotice>> waiting_notices;
};

// Ends the loop after the failure's one diagnostic line. The icon goes first: the taskbar would
// otherwise show it until the pointer passes over it.
void fail(ShellState& state, const Failure& failure) {
    const int status = fatal(failure);
    state.status_icon->remove();
    PostQuitMessage(status);
}

void quit(ShellState& state) {
    state.status_icon->remove();
    PostQuitMessage(0);
}

void set_check_state(HMENU menu, bool checked) {
    CheckMenuItem(menu, RUN_AT_STARTUP_ITEM, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

void on_menu_choice(ShellState& state, UINT choice) {
    switch (choice) {
        case OPEN_ITEM:
            open_web_app();
            return;
        case RUN_AT_STARTUP_ITEM:
            toggle_run_at_startup(state.login_item,
                                  [&](bool checked) { set_check_state(state.menu, checked); });
            return;
        case QUIT_ITEM:
            quit(state);
            return;
    }
}

// Shows the menu at `at` and carries out the entry chosen, if any.
void do_show_menu(ShellState& state, POINT at) {
    // A menu closes when the user clicks elsewhere only while its window is the foreground one,
    // and the taskbar has just let us take the foreground with the click.
    SetForegroundWindow(state.window);
    const UINT alignment =
        GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const auto choice = static_cast<UINT>(TrackPopupMenuEx(
        state.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | alignment,
        at.x, at.y, state.window, nullptr));
    // Without a message after it, a menu opened this way may not open again at the next click.
    PostMessageW(state.window, WM_NULL, 0, 0);
    on_menu_choice(state, choice);
}

// A click or key on the icon (version 4: the event in LPARAM's low word, the anchor point in
// WPARAM). A click or Enter opens the web app, the right button or the menu key opens the menu;
// the presses and releases around those are not told apart.
void on_tray_event(ShellState& state, WPARAM anchor, LPARAM event) {
    switch (LOWORD(event)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
            open_web_app();
            return;
        case WM_CONTEXTMENU:
            do_show_menu(state, {GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)});
            return;
    }
}

TrayContent bridge_content(const BridgeStatus& status) {
    return {.tooltip = widen(icon_tooltip_title(EDITION) + "\n" + describe_bridge_status(status)),
            .attention = needs_attention(status)};
}

void on_bridge_changed(ShellState& state) {
    // Before the state is read: a change from here on posts the message again.
    state.bridge_change_posted = false;
    state.status_icon->set_content(bridge_content(bridge_status()));
}

// The bridge status observer, on the thread that changed the state: hands the news to the window,
// which reads the state itself.
void on_bridge_status_published(void* data) {
    auto& state = *static_cast<ShellState*>(data);
    if (!state.bridge_change_posted.exchange(true)) {
        PostMessageW(state.window, BRIDGE_CHANGED, 0, 0);
    }
}

void show_waiting_notices(ShellState& state) {
    while (!state.waiting_notices.empty() &&
           state.status_icon->show_notice(state.waiting_notices.front()->title,
                                          state.waiting_notices.front()->text)) {
        state.waiting_notices.pop_front();
    }
}

void on_notice(ShellState& state, std::unique_ptr<PendingNotice> notice) {
    state.waiting_notices.push_back(std::move(notice));
    show_waiting_notices(state);
}

// Adds the icon, at the start and each time a taskbar announces itself. Notices that waited for a
// taskbar are shown then.
void do_show_icon(ShellState& state) {
    if (const auto error = state.status_icon->show()) {
        fail(state, {"status icon", error.message()});
        return;
    }
    show_waiting_notices(state);
}

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* state = reinterpret_cast<ShellState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr || state->status_icon == nullptr) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    switch (message) {
        case TRAY_EVENT:
            on_tray_event(*state, wparam, lparam);
            return 0;
        case BRIDGE_CHANGED:
            on_bridge_changed(*state);
            return 0;
        case NOTICE:
            on_notice(*state,
                      std::unique_ptr<PendingNotice>(reinterpret_cast<PendingNotice*>(lparam)));
            return 0;
        // Someone asks the program to end, as the installer does before it replaces the program.
        case WM_CLOSE:
            quit(*state);
            return 0;
    }
    // Registered messages have numbers known only at run time.
    if (message == state->taskbar_created) {
        do_show_icon(*state);
        return 0;
    }
    if (message == state->reopen) {
        open_web_app();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Asks the running instance, whose window is `running`, to open the web app, unless this launch is
// a start at login. Returns the exit status of this launch.
int hand_over(HWND running, UINT reopen) {
    if (!should_open_at_startup(process_arguments())) {
        return 0;
    }
    // The user started this launch, so it may bring a window to the front; the running instance,
    // whose browser's window that will be, may do so too.
    DWORD process = 0;
    GetWindowThreadProcessId(running, &process);
    AllowSetForegroundWindow(process);
    if (!PostMessageW(running, reopen, 0, 0)) {
        return fatal({"reopen", last_windows_error().message()});
    }
    return 0;
}

// Without a desktop to create the window on (a service's session; wine without a display) the
// bridge serves all the same: the main thread keeps the process alive until it is told to end
// (Ctrl+C or the console closing, when it has one; otherwise the session's end).
HANDLE end_requested = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(end_requested);
    return TRUE;
}

int run_headless(DWORD error) {
    std::fprintf(stderr, "tray window: %s; %s\n",
                 error == ERROR_SUCCESS ? "no desktop to create it on"
                                        : windows_error(error).message().c_str(),
                 HEADLESS_NOTICE);
    end_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_requested == nullptr) {
        Sleep(INFINITE);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    WaitForSingleObject(end_requested, INFINITE);
    return 0;
}

}  // namespace

int run_shell(int, char**) {
    auto login_item = make_login_item();
    if (!login_item) {
        return fatal(login_item.error());
    }
    const bool registered = read_registration_at_start(*login_item);

    HMENU menu = CreatePopupMenu();
    if (menu == nullptr || !AppendMenuW(menu, MF_STRING, OPEN_ITEM, L"Open") ||
        !AppendMenuW(menu, MF_STRING | (registered ? MF_CHECKED : MF_UNCHECKED),
                     RUN_AT_STARTUP_ITEM, L"Run at startup") ||
        !AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) ||
        !AppendMenuW(menu, MF_STRING, QUIT_ITEM, L"Quit")) {
        return fatal({"menu", last_windows_error().message()});
    }
    // What a click on the icon does, shown in bold as Windows shows a default action.
    SetMenuDefaultItem(menu, OPEN_ITEM, FALSE);

    // Made in place: the state holds an atomic, which cannot be moved.
    std::unique_ptr<ShellState> state(
        new ShellState{.login_item = std::move(*login_item),
                       .menu = menu,
                       .taskbar_created = RegisterWindowMessageW(TASKBAR_CREATED_MESSAGE),
                       .reopen = RegisterWindowMessageW(REOPEN_MESSAGE)});
    if (state->taskbar_created == 0 || state->reopen == 0) {
        return fatal({"register messages", last_windows_error().message()});
    }

    // The window that carries the icon's messages. A message-only window would do for those, but
    // it gets no broadcast, and the taskbar announces its restart by one: this one is a top-level
    // window that is never shown, and a tool window, so that it never gets a taskbar button.
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = on_window_message;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0) {
        return fatal({"window class", last_windows_error().message()});
    }
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"Velmo", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, state.get());
    if (window == nullptr) {
        return run_headless(GetLastError());
    }
    state->window = window;

    // One instance per session. The window exists before the mutex is taken, so that a second
    // launch that finds the mutex held also finds the window to hand its request to; its own
    // window goes first, so that it is not found instead.
    HANDLE instance_mutex = CreateMutexW(nullptr, FALSE, INSTANCE_MUTEX);
    if (instance_mutex == nullptr) {
        return fatal({"instance mutex", last_windows_error().message()});
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        DestroyWindow(window);
        HWND running = FindWindowW(WINDOW_CLASS, nullptr);
        if (running == nullptr) {
            return fatal({"reopen", "the running instance has no window"});
        }
        return hand_over(running, state->reopen);
    }

    // The taskbar and a second launch may run with other rights than ours (an elevated program is
    // not sent messages from below by default); both messages are let through.
    ChangeWindowMessageFilterEx(window, state->taskbar_created, MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(window, state->reopen, MSGFLT_ALLOW, nullptr);

    state->status_icon = std::make_unique<TrayIcon>(window, TRAY_EVENT, instance, ICON_RESOURCE);
    // The state as it is now; every change from here on arrives as BRIDGE_CHANGED.
    set_bridge_status_observer(on_bridge_status_published, state.get());
    state->status_icon->set_content(bridge_content(bridge_status()));
    do_show_icon(*state);
    // Notices of start-up failures, reported before or after this, come to the window.
    attach_notifications(window, NOTICE);

    MSG message{};
    BOOL got = 0;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1) {
            state->status_icon->remove();
            return fatal({"event loop", last_windows_error().message()});
        }
        DispatchMessageW(&message);
    }
    set_bridge_status_observer(nullptr, nullptr);
    return static_cast<int>(message.wParam);
}

}  // namespace velmo
