// The Windows backend of show_notice (app/notices.h): the tray icon's balloon notices, shown by the
// shell's window.
#pragma once

#include <windows.h>

#include <string>

namespace velmo {

// One notice on its way to the shell's window, which takes ownership of it with the message.
struct PendingNotice {
    std::wstring title;
    std::wstring text;
};

// Hands notices to `window` from now on, each as a posted `message` whose LPARAM is a
// PendingNotice* that the window deletes; notices reported before are posted at once. Called once,
// on the window's thread, when the window can show them: until then they wait, and a process that
// never calls it (a second launch that hands over to the running instance) shows none.
void attach_notifications(HWND window, UINT message);

}  // namespace velmo
