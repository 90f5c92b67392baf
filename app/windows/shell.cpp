// The Windows shell, for now: the bridge serves from its own thread, and the main thread only keeps
// the process alive until it is told to end (Ctrl+C or the console closing, when it has one;
// otherwise the session's end).
#include <windows.h>

#include "app/shell.h"

namespace velmo {
namespace {

HANDLE end_requested = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(end_requested);
    return TRUE;
}

}  // namespace

int run_shell(int, char**) {
    end_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_requested == nullptr) {
        Sleep(INFINITE);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    WaitForSingleObject(end_requested, INFINITE);
    return 0;
}

}  // namespace velmo
