#include <glib.h>

#include "app/shell.h"

namespace velmo {

int run_shell(int, char**) {
    // The tray icon and its menu attach to this loop; until then it only keeps the main thread
    // alive.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace velmo
