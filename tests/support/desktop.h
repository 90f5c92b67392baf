// A private desktop session for tests that start the program: a session bus of its own, the
// StatusNotifierWatcher that panels use, and helpers to call methods on the bus with gdbus.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

}  // namespace velmo::testing
