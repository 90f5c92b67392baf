// The tray icon as a desktop sees it: the program on a private session bus, the
// StatusNotifierWatcher that panels use, and everything read back and clicked with gdbus.
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "support/desktop.h"
#include "support/http_client.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

const std::string URL = "http://127.0.0.1:9/?desktop=true";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* HEADLESS_NOTICE = "running without a tray icon";

std::string item_name(const VelmoProcess& velmo) {
    return "org.kde.StatusNotifierItem-" + std::to_string(velmo.pid()) + "-1";
}

std::unique_ptr<VelmoProcess> start_velmo(
    const Desktop& desktop, std::vector<std::string> arguments = {"--auto-run"},
    std::map<std::string, std::optional<std::string>> environment = {}) {
    environment["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
    return std::make_unique<VelmoProcess>(
        VelmoOptions{.arguments = std::move(arguments), .environment = environment});
}

bool is_registered(const Desktop& desktop, const VelmoProcess& velmo) {
    const auto items = desktop.registered_items();
    return std::find(items.begin(), items.end(), item_name(velmo)) != items.end();
}

struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;
    std::string toggle_type;
    std::optional<int> toggle_state;

    bool operator==(const MenuEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
    return out << "{" << e.label << ", type " << e.type << ", toggle " << e.toggle_type << " "
               << (e.toggle_state ? std::to_string(*e.toggle_state) : "none") << "}";
}

std::string string_property(GVariant* properties, const char* name) {
    const gchar* value = nullptr;
    return g_variant_lookup(properties, name, "&s", &value) ? value : "";
}

// The menu's entries as the panel reads them with GetLayout.
std::vector<MenuEntry> menu_layout(const Desktop& desktop, const VelmoProcess& velmo) {
    auto layout = desktop.call(item_name(velmo), "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                               {"0", "-1", "[]"});
    std::vector<MenuEntry> entries;
    if (!layout) {
        return entries;
    }
    // (revision, (id, properties, [<(id, properties, children)>, ...]))
    Variant root = adopt(g_variant_get_child_value(layout->get(), 1));
    Variant children = adopt(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed = adopt(g_variant_get_child_value(children.get(), i));
        Variant child = adopt(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        Variant properties = adopt(g_variant_get_child_value(child.get(), 1));
        g_variant_get_child(child.get(), 0, "i", &entry.id);
        entry.label = string_property(properties.get(), "label");
        entry.type = string_property(properties.get(), "type");
        entry.toggle_type = string_property(properties.get(), "toggle-type");
        gint32 state = 0;
        if (g_variant_lookup(properties.get(), "toggle-state", "i", &state)) {
            entry.toggle_state = state;
        }
        entries.push_back(entry);
    }
    return entries;
}

int entry_id(const Desktop& desktop, const VelmoProcess& velmo, const std::string& label) {
    for (const auto& entry : menu_layout(desktop, velmo)) {
        if (entry.label == label) {
            return entry.id;
        }
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
}

bool click(const Desktop& desktop, const VelmoProcess& velmo, int id) {
    return desktop
        .call(item_name(velmo), "/MenuBar", "com.canonical.dbusmenu.Event",
              {std::to_string(id), "clicked", "<0>", "0"})
        .has_value();
}

std::optional<int> toggle_state(const Desktop& desktop, const VelmoProcess& velmo, int id) {
    auto reply = desktop.call(item_name(velmo), "/MenuBar", "com.canonical.dbusmenu.GetProperty",
                              {std::to_string(id), "toggle-state"});
    if (!reply) {
        return std::nullopt;
    }
    Variant boxed = adopt(g_variant_get_child_value(reply->get(), 0));
    Variant value = adopt(g_variant_get_variant(boxed.get()));
    return g_variant_get_int32(value.get());
}

// One picture of an a(iiay) array: its width and its bytes.
std::pair<int, std::vector<guint8>> pixmap_at(GVariant* pixmaps, gsize index) {
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, index, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    std::vector<guint8> copy(data, data + size);
    g_variant_unref(bytes);
    return {width, copy};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Voluntary context switches of each of the process's threads so far, by thread id. A thread makes
// one each time it goes to sleep, so over a window in which the process has nothing to do, their
// growth counts its wake-ups.
std::map<std::string, long> voluntary_context_switches(pid_t pid) {
    constexpr std::string_view FIELD = "voluntary_ctxt_switches:";
    std::map<std::string, long> switches;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(FIELD)) {
                switches[task.path().filename()] = std::stol(line.substr(FIELD.size()));
            }
        }
    }
    return switches;
}

// The wake-ups between two samples: the growth of every thread, a thread that started meanwhile
// counted from zero, and one for each thread that ended (GLib's idle pool threads do, after a while
// of nothing to do), which woke up to do so.
long wake_ups_between(const std::map<std::string, long>& before,
                      const std::map<std::string, long>& after) {
    long wake_ups = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        wake_ups += count - (earlier == before.end() ? 0 : earlier->second);
    }
    for (const auto& [thread, count] : before) {
        wake_ups += after.contains(thread) ? 0 : 1;
    }
    return wake_ups;
}

TEST(TrayIcon, RegistersWithItsPictureTooltipAndMenu) {
    Desktop desktop;
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }))
        << velmo->standard_error();

    auto all =
        desktop.call(item_name(*velmo), "/StatusNotifierItem",
                     "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
    ASSERT_TRUE(all);
    Variant properties = adopt(g_variant_get_child_value(all->get(), 0));
    const std::pair<const char*, const char*> strings[] = {
        {"Category", "ApplicationStatus"},
        {"Id", "Velmo"},
        {"Title", "Velmo"},
        {"Status", "Active"},
    };
    for (const auto& [name, expected] : strings) {
        EXPECT_EQ(string_property(properties.get(), name), expected) << name;
    }
    gboolean item_is_menu = TRUE;
    ASSERT_TRUE(g_variant_lookup(properties.get(), "ItemIsMenu", "b", &item_is_menu))
        << "ItemIsMenu must be stated";
    EXPECT_FALSE(item_is_menu);
    const gchar* menu = nullptr;
    ASSERT_TRUE(g_variant_lookup(properties.get(), "Menu", "&o", &menu));
    EXPECT_STREQ(menu, "/MenuBar");

    const gchar* tooltip_title = nullptr;
    ASSERT_TRUE(g_variant_lookup(properties.get(), "ToolTip", "(&sa(iiay)&ss)", nullptr, nullptr,
                                 &tooltip_title, nullptr));
    EXPECT_TRUE(g_regex_match_simple("^Velmo \\([a-z]{2}\\)$", tooltip_title, G_REGEX_DEFAULT,
                                     G_REGEX_MATCH_DEFAULT))
        << tooltip_title;

    // Every size a panel might pick, each with exactly 4 x width x height bytes, showing the logo:
    // transparent in the corner, opaque in the middle.
    Variant pixmaps =
        adopt(g_variant_lookup_value(properties.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
    ASSERT_TRUE(pixmaps);
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
        EXPECT_EQ(width, height);
        EXPECT_EQ(size, 4u * width * height) << width;
        if (size == 4u * width * height) {
            EXPECT_EQ(argb[0], 0) << "top left alpha at " << width;
            EXPECT_EQ(argb[4 * (width * height / 2 + width / 2)], 255)
                << "middle alpha at " << width;
        }
        sizes.push_back(width);
        g_variant_unref(bytes);
    }
    EXPECT_EQ(sizes, (std::vector<int>{22, 32, 48, 64}));

    // The attention picture is the same logo at the same sizes, marked in its lower right corner.
    Variant attention = adopt(
        g_variant_lookup_value(properties.get(), "AttentionIconPixmap", G_VARIANT_TYPE("a(iiay)")));
    ASSERT_TRUE(attention);
    ASSERT_EQ(g_variant_n_children(attention.get()), sizes.size());
    for (gsize i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const auto [width, argb] = pixmap_at(pixmaps.get(), i);
        const auto [attention_width, attention_argb] = pixmap_at(attention.get(), i);
        ASSERT_EQ(attention_width, width);
        ASSERT_EQ(attention_argb.size(), argb.size());
        const auto pixel = [&](const std::vector<guint8>& bytes, int x, int y) {
            const auto at = bytes.begin() + 4 * (y * width + x);
            return std::vector<guint8>(at, at + 4);
        };
        EXPECT_EQ(pixel(attention_argb, width / 4, width / 4), pixel(argb, width / 4, width / 4));
        EXPECT_NE(pixel(attention_argb, width * 3 / 4, width * 3 / 4),
                  pixel(argb, width * 3 / 4, width * 3 / 4));
    }

    const auto layout = menu_layout(desktop, *velmo);
    ASSERT_EQ(layout.size(), 4u);
    const MenuEntry expected[] = {
        {.id = layout[0].id, .label = "Open"},
        {.id = layout[1].id,
         .label = "Run at startup",
         .toggle_type = "checkmark",
         .toggle_state = 0},
        {.id = layout[2].id, .type = "separator"},
        {.id = layout[3].id, .label = "Quit"},
    };
    EXPECT_EQ(layout, std::vector<MenuEntry>(std::begin(expected), std::end(expected)));
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayIcon, LeftClickAndOpenEachOpenTheWebAppOnce) {
    Desktop desktop;
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    const std::string name = item_name(*velmo);

    const struct {
        const char* action;
        std::size_t opens;
    } cases[] = {
        {"Activate", 1},
        // A right click only opens the menu, which the panel draws; a middle click means nothing
        // here.
        {"ContextMenu", 1},
        {"SecondaryActivate", 1},
        {"Open", 2},
        {"Open", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        if (std::string(c.action) == "Open") {
            ASSERT_TRUE(click(desktop, *velmo, entry_id(desktop, *velmo, "Open")));
        } else {
            ASSERT_TRUE(desktop.call(name, "/StatusNotifierItem",
                                     std::string("org.kde.StatusNotifierItem.") + c.action,
                                     {"10", "20"}));
        }
        EXPECT_TRUE(eventually([&] { return velmo->opener_calls().size() >= c.opens; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(velmo->opener_calls(), std::vector<std::string>(c.opens, URL + " bound"));
    }
    EXPECT_TRUE(velmo->running());
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayIcon, MenuChoicesQueuedTogetherAreAllCarriedOut) {
    Desktop desktop;
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    const int open = entry_id(desktop, *velmo, "Open");

    // One EventGroup call puts every choice on the menu queue before the handler runs; it takes
    // one per call, so the rest must be handled without waiting for another event to wake the
    // loop.
    for (const std::size_t choices : {2u, 3u}) {
        SCOPED_TRACE(choices);
        const std::size_t before = velmo->opener_calls().size();
        std::string events = "[";
        for (std::size_t i = 0; i < choices; ++i) {
            events += (i == 0 ? "(" : ", (") + std::to_string(open) + ", 'clicked', <0>, 0)";
        }
        ASSERT_TRUE(desktop.call(item_name(*velmo), "/MenuBar", "com.canonical.dbusmenu.EventGroup",
                                 {events + "]"}));
        EXPECT_TRUE(eventually([&] { return velmo->opener_calls().size() >= before + choices; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(velmo->opener_calls(),
                  std::vector<std::string>(before + choices, URL + " bound"));
    }
    EXPECT_TRUE(velmo->running());
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayIcon, RunAtStartupFollowsTheAutostartEntry) {
    Desktop desktop;
    TempDir config;
    const fs::path entry = config.path() / "autostart" / "Velmo.desktop";
    auto velmo =
        start_velmo(desktop, {"--auto-run"}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    const int id = entry_id(desktop, *velmo, "Run at startup");
    // Every mark the program sets is announced, changed or not, so that no panel keeps a mark of
    // its own.
    Peer monitor(
        {"gdbus", "monitor", "--session", "--dest", item_name(*velmo), "--object-path", "/MenuBar"},
        {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}, config.path() / "monitor.log");
    std::this_thread::sleep_for(300ms);

    enum Action { CLICK, CREATE_BEHIND, REMOVE_BEHIND };
    const struct {
        const char* name;
        Action action;
        bool registered;
        int mark;
    } steps[] = {
        {"chosen: registers", CLICK, true, 1},
        {"chosen again: unregisters", CLICK, false, 0},
        {"created behind its back", CREATE_BEHIND, true, 0},
        {"chosen: removes what it finds", CLICK, false, 0},
        {"chosen: registers again", CLICK, true, 1},
        {"removed behind its back", REMOVE_BEHIND, false, 1},
        {"chosen: registers what is missing", CLICK, true, 1},
    };
    int clicks = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.action == CLICK) {
            ASSERT_TRUE(click(desktop, *velmo, id));
            ++clicks;
            EXPECT_TRUE(eventually([&] { return fs::exists(entry) == step.registered; }));
            std::this_thread::sleep_for(100ms);
        } else if (step.action == CREATE_BEHIND) {
            fs::create_directories(entry.parent_path());
            std::ofstream(entry)
                << "[Desktop Entry]\nType=Application\nName=Velmo\nExec=/somewhere/else\n";
        } else {
            fs::remove(entry);
        }
        EXPECT_EQ(fs::exists(entry), step.registered);
        EXPECT_EQ(toggle_state(desktop, *velmo, id), step.mark);
    }
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("\nExec=" + fs::canonical(VELMO_BINARY).string() + " --auto-run\n"),
              std::string::npos)
        << text;

    const std::string announcement =
        "ItemsPropertiesUpdated ([(" + std::to_string(id) + ", {'toggle-state': <";
    EXPECT_TRUE(eventually([&] {
        const auto log = monitor.output();
        std::size_t count = 0;
        for (auto at = log.find(announcement); at != std::string::npos;
             at = log.find(announcement, at + 1)) {
            ++count;
        }
        return count == static_cast<std::size_t>(clicks);
    })) << monitor.output();
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayIcon, AnExistingRegistrationShowsTheMarkAtStart) {
    Desktop desktop;
    TempDir config;
    fs::create_directories(config.path() / "autostart");
    std::ofstream(config.path() / "autostart" / "Velmo.desktop") << "[Desktop Entry]\n";
    auto velmo =
        start_velmo(desktop, {"--auto-run"}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    EXPECT_EQ(toggle_state(desktop, *velmo, entry_id(desktop, *velmo, "Run at startup")), 1);
}

// Start at login is a convenience: a registration that cannot be read is reported and shown as
// absent, and the program goes on.
TEST(TrayIcon, ALoginRegistrationThatCannotBeReadIsReportedAndShownAsAbsent) {
    Desktop desktop;
    TempDir dir;
    // The configuration directory is a plain file from the start, or becomes one while the program
    // runs.
    const fs::path config = dir.path() / "config";
    std::ofstream(config) << "not a directory";
    auto at_start = start_velmo(desktop, {"--auto-run"}, {{"XDG_CONFIG_HOME", config.string()}});
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *at_start); }))
        << at_start->standard_error();
    EXPECT_EQ(toggle_state(desktop, *at_start, entry_id(desktop, *at_start, "Run at startup")), 0);
    EXPECT_EQ(at_start->standard_error(), "run at startup: reading " +
                                              (config / "autostart/Velmo.desktop").string() +
                                              ": Not a directory\n");
    EXPECT_TRUE(at_start->running());
    // One instance per session: the next start would hand over to this one.
    at_start.reset();

    const fs::path later = dir.path() / "later";
    auto on_toggle = start_velmo(desktop, {"--auto-run"}, {{"XDG_CONFIG_HOME", later.string()}});
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *on_toggle); }));
    std::ofstream(later) << "not a directory";
    const int id = entry_id(desktop, *on_toggle, "Run at startup");
    ASSERT_TRUE(click(desktop, *on_toggle, id));
    const std::string line = "run at startup: reading " +
                             (later / "autostart/Velmo.desktop").string() + ": Not a directory\n";
    EXPECT_TRUE(on_toggle->wait_for_error(line)) << on_toggle->standard_error();
    EXPECT_EQ(toggle_state(desktop, *on_toggle, id), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(on_toggle->standard_error(), line);
    EXPECT_TRUE(on_toggle->running());
}

TEST(TrayIcon, QuitRemovesTheIconAndEndsWithStatusZeroWhileConnectionsAreOpen) {
    Desktop desktop;
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    ASSERT_TRUE(velmo->wait_for_port());
    // A connection the server holds open, as it would hold a relay's.
    RawConnection open_connection(15037);
    open_connection.send("GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:15037\r\n");

    ASSERT_TRUE(click(desktop, *velmo, entry_id(desktop, *velmo, "Quit")));
    EXPECT_EQ(velmo->wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return desktop.registered_items().empty(); }));
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayIcon, RegistersWithAWatcherThatComesLaterOrReplacesAnother) {
    Desktop desktop;
    desktop.stop_watcher();
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(velmo->wait_for_port());
    std::this_thread::sleep_for(300ms);
    for (const char* moment : {"first watcher, after the program", "a replacement watcher"}) {
        SCOPED_TRACE(moment);
        desktop.start_watcher();
        EXPECT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
        desktop.stop_watcher();
    }
    EXPECT_TRUE(velmo->running());
    EXPECT_EQ(velmo->standard_error(), "");
}

// A watcher that owns its bus name a while before it answers calls, as a panel starting at login
// does. No Debian watcher can be held in that state on purpose, so this one is the test's own, on
// its own thread.
class LateWatcher {
  public:
    LateWatcher(const std::string& address, std::chrono::milliseconds delay)
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this, address, delay] { run(address, delay); });
    }
    ~LateWatcher() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::vector<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }

  private:
    void run(const std::string& address, std::chrono::milliseconds delay) {
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", WATCHER, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        EXPECT_NE(owned, nullptr);
        if (owned != nullptr) {
            g_variant_unref(owned);
        }
        std::this_thread::sleep_for(delay);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
                <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
              </interface></node>)xml",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<LateWatcher*>(data);
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                {
                    std::lock_guard lock(self->mutex_);
                    self->registered_.push_back(service);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        const guint object =
            g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_loop_run(loop_);
        g_dbus_connection_unregister_object(connection, object);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
};

TEST(TrayIcon, RegistersWithAWatcherThatAnswersOnlyAMomentAfterItAppears) {
    Desktop desktop;
    desktop.stop_watcher();
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(velmo->wait_for_port());
    LateWatcher watcher(desktop.address(), 500ms);
    EXPECT_TRUE(eventually([&] {
        return watcher.registered() == std::vector<std::string>{item_name(*velmo)};
    })) << ::testing::PrintToString(watcher.registered());
    EXPECT_EQ(velmo->standard_error(), "");
}

// What the icon says of the bridge, as a panel reads it: its status and its tooltip's
// description.
struct BridgeShown {
    std::string status;
    std::string description;

    bool operator==(const BridgeShown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BridgeShown& shown) {
    return out << "{" << shown.status << " | " << shown.description << "}";
}

std::optional<BridgeShown> bridge_shown(const Desktop& desktop, const VelmoProcess& velmo) {
    const auto status = desktop.property(item_name(velmo), "/StatusNotifierItem",
                                         "org.kde.StatusNotifierItem", "Status");
    const auto tooltip = desktop.property(item_name(velmo), "/StatusNotifierItem",
                                          "org.kde.StatusNotifierItem", "ToolTip");
    if (!status || !tooltip) {
        return std::nullopt;
    }
    const gchar* description = nullptr;
    g_variant_get(tooltip->get(), "(&sa(iiay)&s&s)", nullptr, nullptr, nullptr, &description);
    return BridgeShown{g_variant_get_string(status->get(), nullptr), description};
}

// Waits until the icon shows `expected`; what it showed last, when it never does.
std::optional<BridgeShown> wait_for_shown(const Desktop& desktop, const VelmoProcess& velmo,
                                          const BridgeShown& expected) {
    std::optional<BridgeShown> shown;
    eventually([&] {
        shown = bridge_shown(desktop, velmo);
        return shown == expected;
    });
    return shown;
}

const std::string SERVING = "Serving on 127.0.0.1:15037";
const std::string ANSWERING = "ADB server: answering";
const std::string NO_ADB_SERVER = "ADB server: none could be started";
// A bridge that does not start checks for no ADB server, whether one listens or not.
const std::string NOT_CHECKED = "ADB server: not checked";

std::string described(const std::string& serving, const std::string& adb_server, int pages) {
    return serving + "\n" + adb_server + "\nPages connected: " + std::to_string(pages);
}

// The status icon's signals as a panel receives them, in order: "NewToolTip", "NewStatus Active"
// and so on. Received on a connection and a thread of its own.
class ItemSignals {
  public:
    explicit ItemSignals(const std::string& address)
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<void> subscribed;
        auto ready = subscribed.get_future();
        thread_ = std::thread([this, address, &subscribed] { run(address, subscribed); });
        ready.wait();
    }
    ~ItemSignals() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Returns once every signal that `item` sent before answering a call made now has been
    // received. The item sends its messages in order and the bus passes them on in order, so the
    // signals arrive before the answer; their callbacks are then queued on this thread's loop
    // ahead of the one queued here.
    void catch_up(const std::string& item) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        EXPECT_NE(reply, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        std::promise<void> passed;
        g_main_context_invoke(
            context_,
            [](gpointer passed) -> gboolean {
                static_cast<std::promise<void>*>(passed)->set_value();
                return G_SOURCE_REMOVE;
            },
            &passed);
        passed.get_future().wait();
    }

  private:
    void run(const std::string& address, std::promise<void>& subscribed) {
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        EXPECT_NE(connection, nullptr);
        connection_ = connection;
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GVariant* parameters, gpointer data) {
                auto* self = static_cast<ItemSignals*>(data);
                std::string text = name;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                    const gchar* argument = nullptr;
                    g_variant_get(parameters, "(&s)", &argument);
                    text += std::string(" ") + argument;
                }
                std::lock_guard lock(self->mutex_);
                self->received_.push_back(text);
            },
            this, nullptr);
        // The bus handles a connection's messages in order: once it has answered this call, it
        // has added the subscription's match rule, and sends every signal that matches.
        GVariant* id = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        EXPECT_NE(id, nullptr);
        if (id != nullptr) {
            g_variant_unref(id);
        }
        subscribed.set_value();
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    // Set before the constructor returns, and kept until the loop ends.
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

// A page connected to the bridge, and the relay's connection to the stand-in ADB server that
// belongs to it.
struct OpenPage {
    std::optional<PlainPeer> page;
    std::optional<PlainPeer> adb;
};

OpenPage connect_page(StandInAdbServer& adb_server) {
    OpenPage connected{.page = open_plain_page()};
    EXPECT_TRUE(connected.page.has_value());
    connected.adb = adb_server.accept();
    EXPECT_TRUE(connected.adb.has_value());
    return connected;
}

// The page closes, and the ADB server ends the relay's connection once it has read to the end.
void leave(OpenPage& connected) {
    ASSERT_TRUE(connected.page->write(masked_frame(0x88, "\x03\xe8")));
    EXPECT_EQ(connected.page->read(4), "\x88\x02\x03\xe8");
    EXPECT_TRUE(connected.adb->reads_end_of_stream());
    connected.adb.reset();
    EXPECT_TRUE(connected.page->reads_end_of_stream());
    connected.page.reset();
}

TEST(TrayStatus, TellsWhetherTheBridgeServesAndAnAdbServerAnswers) {
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        bool bridge_port_taken;
        bool adb_server_listening;
        BridgeShown shown;
        std::vector<std::string> arguments = {"--auto-run"};
    } cases[] = {
        {"a normal start", {}, false, true, {"Active", described(SERVING, ANSWERING, 0)}},
        // Opening the browser is a convenience: its failure says nothing about the bridge.
        {"no URL opener at a start that opens the web app",
         {{"PATH", "/nonexistent"}},
         false,
         true,
         {"Active", described(SERVING, ANSWERING, 0)},
         {}},
        {"the port held by another program",
         {},
         true,
         true,
         {"NeedsAttention", described("Not serving: 127.0.0.1:15037 is in use", NOT_CHECKED, 0)}},
        {"an unreadable web-app origin",
         {{"VELMO_WEB_APP_ORIGIN", "app.velmo.dev"}},
         false,
         true,
         {"NeedsAttention",
          described("Not serving: the web-app origin configuration cannot be read", NOT_CHECKED,
                    0)}},
        // The build's directory "adb" stands beside the program, and is no program.
        {"no adb on PATH nor beside the program",
         {{"PATH", "/nonexistent"}},
         false,
         false,
         {"NeedsAttention", described(SERVING, NO_ADB_SERVER, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        std::optional<StandInAdbServer> adb_server;
        if (c.adb_server_listening) {
            adb_server.emplace();
        }
        const int other_program = c.bridge_port_taken ? listen_on_loopback(15037) : -1;
        auto velmo = start_velmo(desktop, c.arguments, c.environment);
        ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }))
            << velmo->standard_error();
        EXPECT_EQ(wait_for_shown(desktop, *velmo, c.shown), c.shown) << velmo->standard_error();
        EXPECT_TRUE(velmo->running());
        if (other_program >= 0) {
            ::close(other_program);
        }
    }
}

TEST(TrayStatus, EachPageThatConnectsOrLeavesIsAnnounced) {
    StandInAdbServer adb_server;
    Desktop desktop;
    ItemSignals signals(desktop.address());
    auto velmo = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    const BridgeShown idle{"Active", described(SERVING, ANSWERING, 0)};
    ASSERT_EQ(wait_for_shown(desktop, *velmo, idle), idle);
    // The start-up probe's connection, closed without a byte.
    auto probe = adb_server.accept();
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->reads_end_of_stream());
    signals.catch_up(item_name(*velmo));
    const std::size_t at_start = signals.received().size();

    OpenPage first;
    OpenPage second;
    const struct {
        const char* name;
        std::function<void()> step;
        int pages;
    } steps[] = {
        {"a page connects", [&] { first = connect_page(adb_server); }, 1},
        {"a second page connects", [&] { second = connect_page(adb_server); }, 2},
        {"the first page leaves", [&] { leave(first); }, 1},
        {"the second page leaves", [&] { leave(second); }, 0},
    };
    std::vector<std::string> announced;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.step();
        const BridgeShown expected{"Active", described(SERVING, ANSWERING, s.pages)};
        EXPECT_EQ(wait_for_shown(desktop, *velmo, expected), expected);
        // One announcement per change, and the status, unchanged, is not announced.
        announced.push_back("NewToolTip");
        signals.catch_up(item_name(*velmo));
        const auto received = signals.received();
        EXPECT_EQ(std::vector<std::string>(received.begin() + at_start, received.end()), announced);
    }
    EXPECT_EQ(velmo->standard_error(), "");
}

TEST(TrayStatus, AttentionEndsWhenAPageGetsAnAdbServer) {
    Desktop desktop;
    ItemSignals signals(desktop.address());
    auto velmo = start_velmo(desktop, {"--auto-run"}, {{"PATH", "/nonexistent"}});
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }));
    const BridgeShown without{"NeedsAttention", described(SERVING, NO_ADB_SERVER, 0)};
    ASSERT_EQ(wait_for_shown(desktop, *velmo, without), without) << velmo->standard_error();
    signals.catch_up(item_name(*velmo));
    const std::size_t at_start = signals.received().size();

    // An ADB server comes up (started by hand, say), and the next page reaches it.
    StandInAdbServer adb_server;
    OpenPage page = connect_page(adb_server);
    const BridgeShown recovered{"Active", described(SERVING, ANSWERING, 1)};
    EXPECT_EQ(wait_for_shown(desktop, *velmo, recovered), recovered);
    signals.catch_up(item_name(*velmo));
    // The page and the ADB server it reached are shown at once or one after the other: the tooltip
    // is announced once or twice, and the status once, carrying the new one, after the tooltip
    // that says why.
    const auto received = signals.received();
    const std::vector<std::string> recovering(received.begin() + at_start, received.end());
    const std::vector<std::string> together{"NewToolTip", "NewStatus Active"};
    const std::vector<std::string> in_turn{"NewToolTip", "NewToolTip", "NewStatus Active"};
    EXPECT_TRUE(recovering == together || recovering == in_turn)
        << ::testing::PrintToString(recovering);

    leave(page);
    const BridgeShown idle{"Active", described(SERVING, ANSWERING, 0)};
    EXPECT_EQ(wait_for_shown(desktop, *velmo, idle), idle);
    signals.catch_up(item_name(*velmo));
    const auto all = signals.received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + at_start + recovering.size(), all.end()),
              std::vector<std::string>{"NewToolTip"});
    EXPECT_TRUE(velmo->running());
}

TEST(SecondLaunch, OpensTheWebAppInTheRunningInstanceAndExits) {
    Desktop desktop;
    auto first = start_velmo(desktop);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *first); }));

    const struct {
        std::vector<std::string> arguments;
        std::size_t opens;
    } cases[] = {
        {{}, 1},
        {{"--auto-run"}, 1},
        {{"unknown", "-x"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto second = start_velmo(desktop, c.arguments);
        EXPECT_EQ(second->wait_exit(), 0) << second->standard_error();
        EXPECT_TRUE(eventually([&] { return first->opener_calls().size() >= c.opens; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(first->opener_calls(), std::vector<std::string>(c.opens, URL + " bound"));
        EXPECT_EQ(second->opener_calls(), std::vector<std::string>{});
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->standard_error(), "");
}

// What a failed convenience says: "Open", a click or a second launch without a URL opener, and
// "Run at startup" where the autostart entry cannot be written.
const std::string OPENER_MISSING_LINE =
    "opening the web app failed: xdg-open (looked for on PATH: /nonexistent): No such file or "
    "directory; the bridge keeps running";
const Notification OPENER_MISSING_NOTICE{
    "Velmo", "Velmo could not open the web app",
    "Starting xdg-open (looked for on PATH: /nonexistent) failed: No such file or directory. The "
    "bridge keeps running: open " +
        URL +
        " in your browser by hand, and install xdg-utils, which provides xdg-open, so that Velmo "
        "can open it for you."};

Notification run_at_startup_notice(const std::string& step, const fs::path& entry,
                                   const std::string& reason) {
    return {"Velmo", "Velmo could not change \"Run at startup\"",
            step + " " + entry.string() + " failed: " + reason +
                ". The bridge keeps running; the check mark of \"Run at startup\" shows whether "
                "Velmo starts when you log in."};
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    return static_cast<std::size_t>(std::ranges::count(lines_of(text), line));
}

TEST(FailedConvenience, AStartWithoutAURLOpenerServesAndSaysSoOnce) {
    Desktop desktop({.activatable_services = false});
    NotificationDaemon daemon(desktop);
    const int adb_server = listen_on_loopback(5037);
    auto velmo = start_velmo(desktop, {}, {{"PATH", "/nonexistent"}});
    ASSERT_TRUE(velmo->wait_for_port()) << velmo->standard_error();
    const auto ping = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200u);
    ASSERT_TRUE(eventually([&] { return !daemon.received().empty(); }, 10s))
        << velmo->standard_error();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.received(), std::vector<Notification>{OPENER_MISSING_NOTICE});
    EXPECT_EQ(velmo->standard_error(), OPENER_MISSING_LINE + "\n");
    const BridgeShown serving{"Active", described(SERVING, ANSWERING, 0)};
    EXPECT_EQ(wait_for_shown(desktop, *velmo, serving), serving);
    EXPECT_TRUE(velmo->running());
    ::close(adb_server);
}

// A request of the user's that fails is answered each time: the program goes on, says so, and the
// next request tries again.
TEST(FailedConvenience, OpenAClickAndASecondLaunchWithoutAURLOpenerEachSaySoAndTryAgain) {
    Desktop desktop({.activatable_services = false});
    NotificationDaemon daemon(desktop);
    const int adb_server = listen_on_loopback(5037);
    const std::map<std::string, std::optional<std::string>> environment{{"PATH", "/nonexistent"}};
    auto velmo = start_velmo(desktop, {"--auto-run"}, environment);
    ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }))
        << velmo->standard_error();
    const int open = entry_id(desktop, *velmo, "Open");

    const struct {
        const char* name;
        std::function<void()> request;
    } requests[] = {
        {"Open", [&] { ASSERT_TRUE(click(desktop, *velmo, open)); }},
        {"Open again", [&] { ASSERT_TRUE(click(desktop, *velmo, open)); }},
        {"a click on the icon",
         [&] {
             ASSERT_TRUE(desktop.call(item_name(*velmo), "/StatusNotifierItem",
                                      "org.kde.StatusNotifierItem.Activate", {"10", "20"}));
         }},
        {"a second launch",
         [&] {
             auto second = start_velmo(desktop, {}, environment);
             EXPECT_EQ(second->wait_exit(), 0) << second->standard_error();
         }},
    };
    std::size_t attempts = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        r.request();
        ++attempts;
        EXPECT_TRUE(eventually([&] { return daemon.received().size() == attempts; }, 10s))
            << velmo->standard_error();
        EXPECT_EQ(daemon.received(), std::vector<Notification>(attempts, OPENER_MISSING_NOTICE));
        EXPECT_EQ(count_lines(velmo->standard_error(), OPENER_MISSING_LINE), attempts)
            << velmo->standard_error();
        EXPECT_EQ(lines_of(velmo->standard_error()).size(), attempts) << velmo->standard_error();
        EXPECT_TRUE(velmo->running());
    }
    EXPECT_TRUE(is_registered(desktop, *velmo));
    ::close(adb_server);
}

// Makes `directory` unwritable for this test's processes, root included, while the object lives:
// its mode for everyone else, and for root, which the mode does not stop, the immutable attribute
// of its file system. What the system then answers a write is `reason`; empty when the file
// system has no such attribute and root is not stopped.
class UnwritableDirectory {
  public:
    explicit UnwritableDirectory(fs::path directory) : directory_(std::move(directory)) {
        fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        if (::geteuid() != 0) {
            reason_ = "Permission denied";
            return;
        }
        const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
                immutable_ = true;
                reason_ = "Operation not permitted";
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~UnwritableDirectory() {
        if (immutable_) {
            const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        fs::permissions(directory_, fs::perms::owner_all);
    }
    UnwritableDirectory(const UnwritableDirectory&) = delete;
    UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

    const std::string& reason() const { return reason_; }

  private:
    fs::path directory_;
    bool immutable_ = false;
    std::string reason_;
};

TEST(FailedConvenience, RunAtStartupThatCannotChangeTheEntrySaysSoAndShowsTheRealState) {
    const struct {
        const char* name;
        bool registered;
        const char* step;
    } cases[] = {
        {"registering", false, "Writing"},
        {"unregistering", true, "Removing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop({.activatable_services = false});
        NotificationDaemon daemon(desktop);
        TempDir config;
        const fs::path autostart = config.path() / "autostart";
        const fs::path entry = autostart / "Velmo.desktop";
        fs::create_directories(autostart);
        if (c.registered) {
            std::ofstream(entry) << "[Desktop Entry]\n";
        }
        UnwritableDirectory unwritable(autostart);
        if (unwritable.reason().empty()) {
            GTEST_SKIP() << "no way to make " << autostart << " unwritable for root";
        }
        auto velmo =
            start_velmo(desktop, {"--auto-run"}, {{"XDG_CONFIG_HOME", config.path().string()}});
        ASSERT_TRUE(eventually([&] { return is_registered(desktop, *velmo); }))
            << velmo->standard_error();
        const int id = entry_id(desktop, *velmo, "Run at startup");
        std::string step = c.step;
        step.front() = static_cast<char>(std::tolower(step.front()));
        const std::string line =
            "run at startup: " + step + " " + entry.string() + ": " + unwritable.reason();
        // Chosen twice: each attempt tries again, and says so again.
        for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_TRUE(click(desktop, *velmo, id));
            EXPECT_TRUE(eventually([&] { return daemon.received().size() == attempt; }, 10s))
                << velmo->standard_error();
            EXPECT_EQ(daemon.received(),
                      std::vector<Notification>(
                          attempt, run_at_startup_notice(c.step, entry, unwritable.reason())));
            EXPECT_EQ(velmo->standard_error(), [&] {
                std::string lines;
                for (std::size_t i = 0; i < attempt; ++i) {
                    lines += line + "\n";
                }
                return lines;
            }());
            EXPECT_EQ(toggle_state(desktop, *velmo, id), c.registered ? 1 : 0);
            EXPECT_EQ(fs::exists(entry), c.registered);
            EXPECT_TRUE(velmo->running());
        }
    }
}

// A desktop without a tray (GNOME without its AppIndicator extension) shows nothing of the
// program: a user who launched it is told, once, after the tray has had its time to appear.
TEST(NoTray, ALaunchThatNoTrayShowsIsToldOnceAfterTheDelay) {
    // The program's delay, and the time a case gives it beyond.
    constexpr auto NO_TRAY_NOTICE_DELAY = 5s;
    constexpr auto PAST_THE_DELAY = 2s;
    const std::string line =
        "status icon: no tray shows it 5 s after the start; the bridge is running, its icon "
        "appears once a tray does (on GNOME: the AppIndicator extension), and launching Velmo "
        "again opens the web app";
    const Notification notice{
        "Velmo", "Velmo is running without a tray icon",
        "The bridge is running, but no tray on this desktop shows Velmo's icon. It appears once a "
        "tray does (on GNOME: install and enable the AppIndicator extension). Until then, "
        "launching Velmo again opens the web app."};
    const struct {
        const char* name;
        bool watcher;
        std::vector<std::string> arguments;
        bool told;
    } cases[] = {
        {"a launch without a tray", false, {}, true},
        {"a launch with a tray", true, {}, false},
        // At login the panel may come later than the program.
        {"a start at login without a tray", false, {"--auto-run"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop({.activatable_services = false});
        if (!c.watcher) {
            desktop.stop_watcher();
        }
        NotificationDaemon daemon(desktop);
        const int adb_server = listen_on_loopback(5037);
        auto velmo = start_velmo(desktop, c.arguments);
        ASSERT_TRUE(velmo->wait_for_port());
        std::this_thread::sleep_for(NO_TRAY_NOTICE_DELAY + PAST_THE_DELAY);
        EXPECT_EQ(daemon.received(),
                  c.told ? std::vector<Notification>{notice} : std::vector<Notification>{});
        EXPECT_EQ(velmo->standard_error(), c.told ? line + "\n" : "");
        EXPECT_TRUE(velmo->running());
        ::close(adb_server);
    }
}

TEST(Headless, WithoutASessionBusTheServerRunsAndOneNoticeIsWritten) {
    TempDir dir;
    const struct {
        const char* name;
        std::optional<std::string> address;
    } cases[] = {
        {"no address", std::nullopt},
        {"empty address", ""},
        {"nothing at the address", "unix:path=" + (dir.path() / "no-bus").string()},
        {"not an address", "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A display must not make the program start a bus of its own.
        VelmoProcess velmo{
            {.arguments = {"--auto-run"},
             .environment = {{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"DISPLAY", ":99"}}}};
        ASSERT_TRUE(velmo.wait_for_port());
        ASSERT_TRUE(velmo.wait_for_error(HEADLESS_NOTICE));
        std::this_thread::sleep_for(200ms);
        const auto lines = lines_of(velmo.standard_error());
        ASSERT_EQ(lines.size(), 1u) << velmo.standard_error();
        EXPECT_TRUE(lines[0].starts_with("session bus: ")) << lines[0];
        const auto reply = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_TRUE(velmo.running());
    }
}

// An idle program sleeps until something happens: the tray reports clicks and menu choices as
// callbacks on the loop, so nothing needs polling. A loop that polled its queues every 16 ms would
// wake about 190 times in the window.
TEST(Idle, AnIdleProgramDoesNotWakeUp) {
    constexpr auto WINDOW = 3s;
    // Room for a stray wake-up or two of the libraries underneath, far below any polling.
    constexpr long MOST_WAKE_UPS = 10;
    // Past the start-up work that ends by itself: the ADB probe's attempts, the tray's
    // registration.
    constexpr auto SETTLE = 1s;

    for (const bool with_tray : {false, true}) {
        SCOPED_TRACE(with_tray ? "with the tray registered" : "headless");
        std::optional<Desktop> desktop;
        std::unique_ptr<VelmoProcess> velmo;
        if (with_tray) {
            desktop.emplace();
            velmo = start_velmo(*desktop);
            ASSERT_TRUE(eventually([&] { return is_registered(*desktop, *velmo); }));
        } else {
            velmo = std::make_unique<VelmoProcess>(VelmoOptions{.arguments = {"--auto-run"}});
        }
        ASSERT_TRUE(velmo->wait_for_port());
        std::this_thread::sleep_for(SETTLE);

        const auto before = voluntary_context_switches(velmo->pid());
        std::this_thread::sleep_for(WINDOW);
        const auto after = voluntary_context_switches(velmo->pid());
        EXPECT_LT(wake_ups_between(before, after), MOST_WAKE_UPS);
        EXPECT_TRUE(velmo->running());
    }
}

}  // namespace
}  // namespace velmo::testing
