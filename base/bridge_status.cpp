#include "base/bridge_status.h"

#include <mutex>

namespace velmo {
namespace {

// The server's fixed address (server/server.cpp), as users type it.
constexpr const char* BRIDGE_ADDRESS = "127.0.0.1:15037";

// One per process, like the server it describes.
struct {
    std::mutex mutex;
    BridgeStatus status;
    BridgeStatusObserver observer = nullptr;
    void* data = nullptr;
} published;

// Applies `change` and tells the observer when it changed anything.
template <class Change>
void update(Change change) {
    std::lock_guard lock(published.mutex);
    const BridgeStatus before = published.status;
    change(published.status);
    if (published.status != before && published.observer != nullptr) {
        published.observer(published.data);
    }
}

std::string describe_serving(Serving serving) {
    const std::string address = BRIDGE_ADDRESS;
    switch (serving) {
        case Serving::starting:
            return "Starting on " + address;
        case Serving::serving:
            return "Serving on " + address;
        case Serving::port_in_use:
            return "Not serving: " + address + " is in use";
        case Serving::cannot_listen:
            return "Not serving: cannot listen on " + address;
        case Serving::origins_unreadable:
            return "Not serving: the web-app origin configuration cannot be read";
    }
    return "Not serving";
}

const char* describe_adb_server(Serving serving, AdbServer adb_server) {
    switch (adb_server) {
        case AdbServer::checking:
            // A server that did not start checks for none.
            return serving == Serving::starting || serving == Serving::serving
                       ? "ADB server: checking"
                       : "ADB server: not checked";
        case AdbServer::answering:
            return "ADB server: answering";
        case AdbServer::unavailable:
            return "ADB server: none could be started";
    }
    return "ADB server: unknown";
}

}  // namespace

void report_serving(Serving serving) {
    update([serving](BridgeStatus& status) { status.serving = serving; });
}

void report_adb_server(bool answering) {
    update([answering](BridgeStatus& status) {
        status.adb_server = answering ? AdbServer::answering : AdbServer::unavailable;
    });
}

ConnectedPage::ConnectedPage() {
    update([](BridgeStatus& status) { ++status.pages; });
}

ConnectedPage::~ConnectedPage() {
    update([](BridgeStatus& status) { --status.pages; });
}

BridgeStatus bridge_status() {
    std::lock_guard lock(published.mutex);
    return published.status;
}

void set_bridge_status_observer(BridgeStatusObserver observer, void* data) {
    std::lock_guard lock(published.mutex);
    published.observer = observer;
    published.data = data;
}

bool needs_attention(const BridgeStatus& status) {
    return (status.serving != Serving::starting && status.serving != Serving::serving) ||
           status.adb_server == AdbServer::unavailable;
}

std::string describe_bridge_status(const BridgeStatus& status) {
    return describe_serving(status.serving) + "\n" +
           describe_adb_server(status.serving, status.adb_server) +
           "\nPages connected: " + std::to_string(status.pages);
}

}  // namespace velmo
