#include "support/desktop.h"
#include "support/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace velmo::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";

// The fields of each notification in dunstctl's JSON history, one record per notification. The
// history holds the newest first.
constexpr const char* HISTORY_FIELDS = R"(import json, sys
for n in reversed(json.load(sys.stdin)["data"][0]):
    sys.stdout.write("\x1f".join(n[k]["data"] for k in ("appname", "summary", "body")) + "\x1e"))";

std::string run(const std::string& command) {
    return run_command(command, COMMAND_TIME_LIMIT, StandardError::to_test_log).output;
}

// A session bus that starts nothing on demand: no service directories, so a method call to a name
// nobody owns fails at once, whatever the machine has installed.
constexpr const char* BUS_WITHOUT_SERVICES = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Peer::Peer(std::vector<std::string> arguments,
           const std::map<std::string, std::string>& environment, fs::path output)
    : output_(std::move(output)) {
    SpawnOptions options{.output = output_};
    options.environment.insert(environment.begin(), environment.end());
    try {
        pid_ = spawn_program(arguments, options);
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
    }
}

Peer::~Peer() {
    stop();
}

void Peer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

Variant adopt(GVariant* value) {
    return Variant(value, g_variant_unref);
}

Desktop::Desktop(DesktopOptions options) {
    std::vector<std::string> bus{"dbus-daemon", "--nofork", "--nopidfile",
                                 "--address=" + address()};
    if (options.activatable_services) {
        bus.insert(bus.begin() + 1, "--session");
    } else {
        const auto config = dir_.path() / "bus.conf";
        std::ofstream(config) << BUS_WITHOUT_SERVICES;
        bus.insert(bus.begin() + 1, "--config-file=" + config.string());
    }
    bus_ =
        std::make_unique<Peer>(bus, std::map<std::string, std::string>{}, dir_.path() / "bus.log");
    EXPECT_TRUE(eventually([&] {
        return call("org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId").has_value();
    }));
    start_watcher();
}

std::string Desktop::address() const {
    return "unix:path=" + (dir_.path() / "bus").string();
}

void Desktop::start_watcher() {
    watcher_.reset();
    watcher_ = std::make_unique<Peer>(
        std::vector<std::string>{"status-notifier-watcher"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address()}},
        dir_.path() / "watcher.log");
}

void Desktop::stop_watcher() {
    watcher_.reset();
}

std::optional<Variant> Desktop::call(const std::string& destination, const std::string& path,
                                     const std::string& method,
                                     const std::vector<std::string>& arguments) const {
    std::string command = "DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address()) +
                          " gdbus call --session --timeout 5 --dest " + shell_quote(destination) +
                          " --object-path " + shell_quote(path) + " --method " +
                          shell_quote(method) + " --";
    for (const auto& argument : arguments) {
        command += " " + shell_quote(argument);
    }
    const auto result = run_command(command + " 2>/dev/null");
    if (!result.succeeded()) {
        return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, result.output.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
        ADD_FAILURE() << error->message << " in " << result.output;
        g_error_free(error);
        return std::nullopt;
    }
    return adopt(value);
}

std::optional<Variant> Desktop::property(const std::string& destination, const std::string& path,
                                         const std::string& interface,
                                         const std::string& name) const {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties.Get", {interface, name});
    if (!reply) {
        return std::nullopt;
    }
    // (<value>,)
    GVariant* boxed = g_variant_get_child_value(reply->get(), 0);
    Variant value = adopt(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
    return value;
}

std::vector<std::string> Desktop::registered_items() const {
    auto items =
        property(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredStatusNotifierItems");
    std::vector<std::string> names;
    if (items) {
        gsize count = 0;
        const gchar** strings = g_variant_get_strv(items->get(), &count);
        names.assign(strings, strings + count);
        g_free(strings);
    }
    return names;
}

std::ostream& operator<<(std::ostream& out, const Notification& n) {
    return out << "{" << n.application << " | " << n.summary << " | " << n.body << "}";
}

NotificationDaemon::NotificationDaemon(const Desktop& desktop)
    : desktop_(desktop),
      display_file_(desktop.dir() / "display"),
      xvfb_({"sh", "-c",
             "exec Xvfb -displayfd 3 -nolisten tcp -nolisten unix -nolock 3>" +
                 shell_quote(display_file_.string())},
            {}, desktop.dir() / "xvfb.log") {
    EXPECT_TRUE(eventually([&] { return read_file(display_file_).ends_with("\n"); }, 10s))
        << read_file(desktop.dir() / "xvfb.log");
    const std::string display = ":" + split(read_file(display_file_), '\n').at(0);
    dunst_.emplace(std::vector<std::string>{"dunst"},
                   std::map<std::string, std::string>{
                       {"DISPLAY", display},
                       {"DBUS_SESSION_BUS_ADDRESS", desktop.address()},
                       {"HOME", desktop.dir().string()},
                       {"XDG_CONFIG_HOME", (desktop.dir() / "config").string()}},
                   desktop.dir() / "dunst.log");
    EXPECT_TRUE(eventually(
        [&] {
            return desktop
                .call(NOTIFICATIONS, "/org/freedesktop/Notifications",
                      "org.freedesktop.Notifications.GetServerInformation")
                .has_value();
        },
        10s))
        << dunst_->output();
}

std::vector<Notification> NotificationDaemon::received() const {
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quote(desktop_.address());
    run(bus + " dunstctl close-all 2>&1");
    const std::string records =
        run(bus + " dunstctl history | python3 -c " + shell_quote(HISTORY_FIELDS));
    std::vector<Notification> notifications;
    for (const auto& record : split(records, '\x1e')) {
        const auto fields = split(record, '\x1f');
        if (fields.size() == 3) {
            notifications.push_back({fields[0], fields[1], fields[2]});
        }
    }
    return notifications;
}

}  // namespace velmo::testing
