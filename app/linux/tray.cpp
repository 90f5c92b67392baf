#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>

#include "app/linux/tray.h"

namespace velmo {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

// A watcher can own its bus name a moment before it answers calls (a panel starting at login does
// this), so a failed registration is tried again, every 100 ms for about two seconds, before
// waiting for the next watcher.
constexpr guint REGISTER_RETRY_DELAY_MS = 100;
constexpr int REGISTER_ATTEMPTS = 20;

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One per process, like the queues it is told about.
struct {
    QueueListener listener = nullptr;
    void* data = nullptr;
} queue_listener;

void notify_queue_listener() {
    if (queue_listener.listener != nullptr) {
        queue_listener.listener(queue_listener.data);
    }
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer) {
    menu_event_queue().push_back(dbusmenu_menuitem_get_id(item));
    notify_queue_listener();
}

MenuItem make_entry(std::string_view title) {
    MenuItem item(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   std::string(title).c_str());
    dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(on_item_activated), nullptr);
    return item;
}

GVariant* pixmap_array(const IconPicture& picture) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : picture) {
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                        pixmap.argb.size(), 1));
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

}  // namespace

std::deque<MenuItemId>& menu_event_queue() {
    static std::deque<MenuItemId> queue;
    return queue;
}

std::deque<IconEvent>& icon_event_queue() {
    static std::deque<IconEvent> queue;
    return queue;
}

void set_queue_listener(QueueListener listener, void* data) {
    queue_listener = {listener, data};
}

MenuItem::MenuItem(DbusmenuMenuitem* adopted) : item_(adopted) {}
MenuItem::MenuItem(const MenuItem& other) : item_(DBUSMENU_MENUITEM(g_object_ref(other.item_))) {}
MenuItem& MenuItem::operator=(const MenuItem& other) {
    DbusmenuMenuitem* previous = item_;
    item_ = DBUSMENU_MENUITEM(g_object_ref(other.item_));
    g_object_unref(previous);
    return *this;
}
MenuItem::~MenuItem() {
    g_object_unref(item_);
}

MenuItemId MenuItem::id() const {
    return dbusmenu_menuitem_get_id(item_);
}

MenuItem make_menu_item(std::string_view title) {
    return make_entry(title);
}

MenuItem make_check_item(std::string_view title, bool checked) {
    MenuItem item = make_entry(title);
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    return item;
}

MenuItem make_separator() {
    MenuItem item(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                   DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return item;
}

MenuItem make_menu() {
    return MenuItem(dbusmenu_menuitem_new());
}

std::error_code append_entries(const MenuItem& menu, std::initializer_list<MenuItem> entries) {
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (!dbusmenu_menuitem_child_append(menu.get(), entry->get())) {
            for (auto added = entries.begin(); added != entry; ++added) {
                dbusmenu_menuitem_child_delete(menu.get(), added->get());
            }
            return std::make_error_code(std::errc::invalid_argument);
        }
    }
    return {};
}

void set_check_state(const MenuItem& item, bool checked) {
    const int state =
        checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
    if (dbusmenu_menuitem_property_get_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) !=
        state) {
        // The menu server announces a changed value by itself.
        dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
        return;
    }
    // An unchanged value is not announced by the menu server; raising the item's change signal
    // makes it announce the current value all the same.
    GVariant* value =
        dbusmenu_menuitem_property_get_variant(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
    g_signal_emit_by_name(item.get(), DBUSMENU_MENUITEM_SIGNAL_PROPERTY_CHANGED,
                          DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, value);
}

namespace {

// The badge is drawn on each size after scaling, so that its edge is as sharp at 22 pixels as
// at 64.
std::expected<IconPicture, std::error_code> make_picture(const RgbaImage& image, bool badge) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{4} * image.width * image.height) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    IconPicture picture;
    for (const auto size : ICON_PIXMAP_SIZES) {
        auto scaled = scale_rgba(image, size, size);
        if (badge) {
            scaled = with_attention_badge(std::move(scaled));
        }
        picture.push_back({.width = static_cast<std::int32_t>(size),
                           .height = static_cast<std::int32_t>(size),
                           .argb = to_argb32_network(scaled)});
    }
    return picture;
}

}  // namespace

std::expected<IconPicture, std::error_code> make_icon_picture(const RgbaImage& image) {
    return make_picture(image, false);
}

std::expected<IconPicture, std::error_code> make_attention_picture(const RgbaImage& image) {
    return make_picture(image, true);
}

struct StatusIcon::State {
    GDBusConnection* connection = nullptr;
    std::string bus_name;
    ToolTip tooltip;
    IconStatus status = IconStatus::active;
    GVariant* pixmaps = nullptr;
    GVariant* attention_pixmaps = nullptr;
    MenuItem menu;
    DbusmenuServer* menu_server = nullptr;
    guint object_id = 0;
    guint owner_id = 0;
    guint watch_id = 0;
    // The registration with the current watcher: the call in flight (cancelled when the watcher
    // goes away or the icon is removed) or the pending retry.
    GCancellable* registering = nullptr;
    guint retry_source = 0;
    int attempts = 0;
    // Whether the current watcher has taken the registration, so that a panel shows the icon.
    bool registered = false;

    void stop_registering() {
        if (registering != nullptr) {
            g_cancellable_cancel(registering);
            g_clear_object(&registering);
        }
        if (retry_source != 0) {
            g_source_remove(retry_source);
            retry_source = 0;
        }
    }
};

namespace {

using State = StatusIcon::State;

const char* status_name(IconStatus status) {
    return status == IconStatus::needs_attention ? "NeedsAttention" : "Active";
}

void register_with_watcher(State* state);

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        static_cast<State*>(data)->registered = true;
        return;
    }
    // A cancelled call belongs to a watcher that has gone or to an icon that has been removed:
    // nothing to do, and `data` may no longer exist.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* state = static_cast<State*>(data);
    if (++state->attempts < REGISTER_ATTEMPTS) {
        state->retry_source = g_timeout_add(
            REGISTER_RETRY_DELAY_MS,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                state->retry_source = 0;
                register_with_watcher(state);
                return G_SOURCE_REMOVE;
            },
            state);
    } else {
        std::fprintf(stderr, "register status icon: %s\n", error->message);
    }
    g_error_free(error);
}

void register_with_watcher(State* state) {
    g_dbus_connection_call(
        state->connection, WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE,
        "RegisterStatusNotifierItem", g_variant_new("(s)", state->bus_name.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, state->registering, on_registered, state);
}

// Called when a watcher owns its name, at first and after each replacement.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->stop_registering();
    state->registered = false;
    state->registering = g_cancellable_new();
    state->attempts = 0;
    register_with_watcher(state);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->stop_registering();
    state->registered = false;
}

void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->watch_id == 0) {
        state->watch_id = g_bus_watch_name_on_connection(
            connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
            on_watcher_vanished, state, nullptr);
    }
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string_view name = method;
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
        IconEvent event{.button = name == "Activate"            ? MouseButton::left
                                  : name == "SecondaryActivate" ? MouseButton::middle
                                                                : MouseButton::right};
        g_variant_get(parameters, "(ii)", &event.x, &event.y);
        icon_event_queue().push_back(event);
        notify_queue_listener();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer data) {
    const auto* state = static_cast<const State*>(data);
    const std::string_view name = property;
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id" || name == "Title") {
        return g_variant_new_string("Velmo");
    }
    if (name == "Status") {
        return g_variant_new_string(status_name(state->status));
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconPixmap") {
        return g_variant_ref(state->pixmaps);
    }
    if (name == "AttentionIconPixmap") {
        return g_variant_ref(state->attention_pixmaps);
    }
    if (name == "OverlayIconPixmap") {
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             state->tooltip.title.c_str(), state->tooltip.description.c_str());
    }
    // Stated explicitly, false: some panels take a missing value for true and then never call
    // Activate.
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(MENU_PATH);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

constexpr GDBusInterfaceVTable ITEM_VTABLE = {on_method_call, on_get_property, nullptr, {}};

// Tells panels that a property has changed; they read it again. A failure means the bus has gone,
// and with it every panel there was to tell.
void announce(const State* state, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(state->connection, nullptr, ITEM_PATH, ITEM_INTERFACE, signal,
                                  parameters, nullptr);
}

// The item's bus name, as StatusNotifierItem hosts expect it: unique per process and per item.
std::string item_bus_name() {
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

}  // namespace

StatusIcon::StatusIcon(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<StatusIcon>, std::string> StatusIcon::create(
    GDBusConnection* connection, IconContent content, const MenuItem& menu) {
    auto state = std::unique_ptr<State>(
        new State{.connection = G_DBUS_CONNECTION(g_object_ref(connection)),
                  .bus_name = item_bus_name(),
                  .tooltip = std::move(content.tooltip),
                  .status = content.status,
                  .pixmaps = pixmap_array(content.picture),
                  .attention_pixmaps = pixmap_array(content.attention_picture),
                  .menu = menu});
    // Owned by the icon from here on, so that a failure below releases what was taken.
    auto icon = std::unique_ptr<StatusIcon>(new StatusIcon(std::move(state)));
    State* s = icon->state_.get();

    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    if (node == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(message);
    }
    s->object_id = g_dbus_connection_register_object(
        connection, ITEM_PATH, g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE),
        &ITEM_VTABLE, s, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (s->object_id == 0) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(message);
    }

    s->menu_server = dbusmenu_server_new(MENU_PATH);
    dbusmenu_server_set_root(s->menu_server, menu.get());

    s->owner_id =
        g_bus_own_name_on_connection(connection, s->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, nullptr, s, nullptr);
    return icon;
}

StatusIcon::~StatusIcon() {
    State* s = state_.get();
    s->stop_registering();
    if (s->watch_id != 0) {
        g_bus_unwatch_name(s->watch_id);
    }
    if (s->owner_id != 0) {
        g_bus_unown_name(s->owner_id);
    }
    if (s->object_id != 0) {
        g_dbus_connection_unregister_object(s->connection, s->object_id);
    }
    g_clear_object(&s->menu_server);
    g_variant_unref(s->pixmaps);
    g_variant_unref(s->attention_pixmaps);
    // Lets the bus hear of the removal before the process ends, which may be right after this.
    g_dbus_connection_flush_sync(s->connection, nullptr, nullptr);
    g_object_unref(s->connection);
}

void StatusIcon::set_tooltip(ToolTip tooltip) {
    if (tooltip == state_->tooltip) {
        return;
    }
    state_->tooltip = std::move(tooltip);
    announce(state_.get(), "NewToolTip", nullptr);
}

bool StatusIcon::is_shown() const {
    return state_->registered;
}

void StatusIcon::set_status(IconStatus status) {
    if (status == state_->status) {
        return;
    }
    state_->status = status;
    announce(state_.get(), "NewStatus", g_variant_new("(s)", status_name(status)));
}

}  // namespace velmo
