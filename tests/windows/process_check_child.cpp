// The child that process_check starts: records what it was given in the file that VELMO_MARKER
// names (its arguments, the environment entries the check looks at, whether it has a console
// of its own and a window for it, and where its standard output goes), then lives a moment longer,
// so that an exit noticed by polling right after the start would be seen to come too early, and
// writes "ended" last.
#include <windows.h>

#include <fstream>
#include <string>

#include "base/environment.h"

namespace {

// Long enough that the parent's loop has surely gone to sleep on the handle before the end.
constexpr DWORD LIFETIME_MS = 300;

}  // namespace

int main() {
    const auto marker = velmo::environment_value("VELMO_MARKER");
    if (!marker) {
        return 2;
    }
    {
        std::ofstream out(velmo::path_from_utf8(*marker), std::ios::binary);
        for (const auto& argument : velmo::own_arguments()) {
            out << "argument=" << argument << "\n";
        }
        for (const char* name : {"VELMO_CHECK", "ADB_MDNS_OPENSCREEN", "ANDROID_ADB_SERVER_PORT"}) {
            out << name << "=" << velmo::environment_value(name).value_or("(unset)") << "\n";
        }
        out << "console window=" << (GetConsoleWindow() != nullptr ? "yes" : "no") << "\n";
        // CREATE_NO_WINDOW gives a console program a console of its own, hidden; without it the
        // child would share its parent's console or, as under wine here, have none.
        DWORD attached[2];
        const bool own_console =
            GetConsoleProcessList(attached, 2) == 1 && attached[0] == GetCurrentProcessId();
        out << "console of its own=" << (own_console ? "yes" : "no") << "\n";
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        out << "standard output="
            << (output == nullptr || output == INVALID_HANDLE_VALUE ? "none"
                : GetFileType(output) == FILE_TYPE_CHAR             ? "device"
                                                                    : "other")
            << "\n";
    }
    Sleep(LIFETIME_MS);
    std::ofstream(velmo::path_from_utf8(*marker), std::ios::binary | std::ios::app) << "ended\n";
    return 0;
}
