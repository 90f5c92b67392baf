// A private desktop session for tests that start the program: a session bus of its own, the
// StatusNotifierWatcher that panels use, a notification daemon when a test asks for one, and
// helpers to call methods on the bus with gdbus.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/velmo_process.h"

namespace velmo::testing {

// A peer program started for one test, with its output in a file, ended when the object goes away.
class Peer {
  public:
    Peer(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
         std::filesystem::path output);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void stop();
    std::string output() const { return read_file(output_); }

  private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

Variant adopt(GVariant* value);

struct DesktopOptions {
    // Whether services installed on the machine (a notification daemon, say) are started on demand,
    // as on a user's desktop. Without, only the peers a test starts answer.
    bool activatable_services = true;
};

// A private session bus with a StatusNotifierWatcher on it, as a desktop's panel provides.
class Desktop {
  public:
    explicit Desktop(DesktopOptions options = {});

    std::string address() const;

    void start_watcher();
    void stop_watcher();

    // Calls a method with gdbus and returns its reply, parsed; nothing when the call fails.
    std::optional<Variant> call(const std::string& destination, const std::string& path,
                                const std::string& method,
                                const std::vector<std::string>& arguments = {}) const;

    std::optional<Variant> property(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& name) const;

    // The StatusNotifierItems registered with the watcher, by bus name.
    std::vector<std::string> registered_items() const;

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::unique_ptr<Peer> bus_;
    std::unique_ptr<Peer> watcher_;
};

// A desktop notification as the daemon received it.
struct Notification {
    std::string application;
    std::string summary;
    std::string body;

    bool operator==(const Notification&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Notification& n);

// A display and a real notification daemon (dunst, drawing on Xvfb) on the desktop's bus, whose
// history is read back with its own control command. Xvfb listens in the abstract socket namespace
// only and takes no lock file, so it stays inside the test's network namespace and touches no file
// of another X server; it picks a free display and writes its number to a file.
class NotificationDaemon {
  public:
    explicit NotificationDaemon(const Desktop& desktop);

    // Every notification received so far, oldest first. Shown ones are closed first, so that all of
    // them are in the history that dunstctl prints.
    std::vector<Notification> received() const;

  private:
    const Desktop& desktop_;
    std::filesystem::path display_file_;
    Peer xvfb_;
    std::optional<Peer> dunst_;
};

}  // namespace velmo::testing
