// What the desktop tests (desktop_test.cpp) ask of the wine desktop they run the program on, from
// inside it: `desktop_probe tray` prints the taskbar's rectangle, `desktop_probe menu` that of the
// popup menu on screen (exit status 1 when there is none), `desktop_probe taskbar-created`
// broadcasts the message a starting taskbar sends, `desktop_probe close` asks the running program
// to end as the installer does, `desktop_probe keep-desktop` keeps the desktop open while it runs,
// `desktop_probe end-desktop` closes the desktop itself, and
// `desktop_probe deny-run-key-writes` / `allow-run-key-writes` set the user's Run key so that no
// value can be written under it, or back. A rectangle is printed as "left top right bottom" in
// desktop coordinates.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "key_access.h"

namespace {

// The classes wine's desktop gives the taskbar and popup menus, as Windows does.
constexpr const wchar_t* TASKBAR_CLASS = L"Shell_TrayWnd";
constexpr const wchar_t* POPUP_MENU_CLASS = L"#32768";
// The program's window (app/windows/shell.cpp), named by the build.
constexpr const wchar_t* PROGRAM_WINDOW_CLASS = VELMO_SHELL_WINDOW_CLASS;

int print_rect(const wchar_t* window_class) {
    HWND window = FindWindowW(window_class, nullptr);
    RECT rect{};
    if (window == nullptr || !IsWindowVisible(window) || !GetWindowRect(window, &rect)) {
        return 1;
    }
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
    return 0;
}

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
int set_run_key_access(const wchar_t* sddl) {
    const LSTATUS status = velmo::testing::set_key_access(RUN_KEY, sddl);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "desktop_probe: Run key's access (%ld)\n", status);
        return 1;
    }
    return 0;
}

// Holds the desktop open until it is killed. Wine closes a desktop a second after the last program
// on it ends, and its explorer with it; between two cases, on a busy machine, there can be no
// program on it for that long. A window, never shown, makes this process one of the desktop's
// users.
int keep_desktop() {
    HWND window = CreateWindowExW(0, L"STATIC", L"desktop_probe keep-desktop", 0, 0, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "desktop_probe: window (%lu)\n", GetLastError());
        return 1;
    }
    for (MSG message; GetMessageW(&message, nullptr, 0, 0) > 0;) {
        DispatchMessageW(&message);
    }
    return 0;
}

int post_to(HWND window, UINT message) {
    if (window == nullptr || !PostMessageW(window, message, 0, 0)) {
        std::fprintf(stderr, "desktop_probe: no window to post to (%lu)\n", GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = argc == 2 ? argv[1] : "";
    if (std::strcmp(command, "tray") == 0) {
        return print_rect(TASKBAR_CLASS);
    }
    if (std::strcmp(command, "menu") == 0) {
        return print_rect(POPUP_MENU_CLASS);
    }
    if (std::strcmp(command, "taskbar-created") == 0) {
        const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
        return SendNotifyMessageW(HWND_BROADCAST, message, 0, 0) ? 0 : 1;
    }
    if (std::strcmp(command, "close") == 0) {
        return post_to(FindWindowW(PROGRAM_WINDOW_CLASS, nullptr), WM_CLOSE);
    }
    if (std::strcmp(command, "keep-desktop") == 0) {
        return keep_desktop();
    }
    if (std::strcmp(command, "end-desktop") == 0) {
        return post_to(GetDesktopWindow(), WM_CLOSE);
    }
    if (std::strcmp(command, "deny-run-key-writes") == 0) {
        return set_run_key_access(velmo::testing::WRITES_DENIED);
    }
    if (std::strcmp(command, "allow-run-key-writes") == 0) {
        return set_run_key_access(velmo::testing::ALL_ALLOWED);
    }
    std::fprintf(stderr,
                 "usage: desktop_probe tray|menu|taskbar-created|close|keep-desktop|end-desktop|"
                 "deny-run-key-writes|allow-run-key-writes\n");
    return 2;
}
