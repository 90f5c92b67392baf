// The bridge's state as a user sees it at a glance: whether the server serves, whether an ADB
// server answers, and how many pages are connected. The server and the ADB link publish it from
// their threads; the desktop's backend observes it and shows it (on Linux, the tray icon's tooltip
// and status). Part of the platform seam: no desktop or event-loop library here.
#pragma once

#include <cstdint>
#include <string>

namespace velmo {

// Where the server stands with its listening socket.
enum class Serving {
    // Start-up has not reached the listening socket yet.
    starting,
    serving,
    // Another program holds the bridge's port.
    port_in_use,
    // Listening failed for another reason.
    cannot_listen,
    // The web-app origin configuration cannot be read, so the server does not start.
    origins_unreadable,
};

// What the last attempt to reach an ADB server found.
enum class AdbServer {
    // No attempt has ended yet.
    checking,
    answering,
    // None ran and none could be started.
    unavailable,
};

struct BridgeStatus {
    Serving serving = Serving::starting;
    AdbServer adb_server = AdbServer::checking;
    // Relay sessions open.
    std::uint32_t pages = 0;

    bool operator==(const BridgeStatus&) const = default;
};

// Publishing, callable from any thread. Each call that changes the state tells the observer.
void report_serving(Serving serving);
// The outcome of an attempt to reach an ADB server: the last one counts.
void report_adb_server(bool answering);

// Counts one page as connected for as long as the object lives: one per relay session.
class ConnectedPage {
  public:
    ConnectedPage();
    ~ConnectedPage();
    ConnectedPage(const ConnectedPage&) = delete;
    ConnectedPage& operator=(const ConnectedPage&) = delete;
};

// The state as it is now.
BridgeStatus bridge_status();

// Called with `data` after each change, on the thread that made it, while the state is locked: it
// must only hand the news on (wake a loop, say), never read the state or wait. Replaces the
// observer set before; a null `observer` sets none. Once this returns, the previous observer is not
// called again.
using BridgeStatusObserver = void (*)(void* data);
void set_bridge_status_observer(BridgeStatusObserver observer, void* data);

// Whether the state calls for the user's attention: the bridge cannot serve, or no ADB server
// could be had. Start-up still under way does not.
bool needs_attention(const BridgeStatus& status);

// The state in words, one line each for serving, the ADB server and the pages, separated by '\n';
// plain text without markup characters, as tray tooltips may read it as markup.
std::string describe_bridge_status(const BridgeStatus& status);

}  // namespace velmo
