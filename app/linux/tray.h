// The tray toolkit on the Linux desktop: menu items exported as com.canonical.dbusmenu, and a
// status icon published as a StatusNotifierItem on the session bus. Everything here runs on the
// main thread, inside the GLib main loop; the toolkit's callbacks fill two process-wide queues and
// tell the shell each time they do.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/icon_image.h"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GDBusConnection GDBusConnection;

namespace velmo {

// A menu entry's identifier: unique within the process, compared for equality only.
using MenuItemId = int;

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

// A click on the status icon. A StatusNotifierItem host reports each click as one call, without a
// separate press and release and without pointer movement, so every event here is a press: Activate
// is the left button, SecondaryActivate the middle one, ContextMenu the right one.
struct IconEvent {
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::down;
    int x = 0;
    int y = 0;
};

// The queue of menu activations, one identifier per activation, oldest first.
std::deque<MenuItemId>& menu_event_queue();
// The queue of clicks on the status icon, oldest first.
std::deque<IconEvent>& icon_event_queue();

// Called on the main thread, with `data`, right after an event has been put on either queue, so
// that a loop can sleep until there is something to read instead of polling the queues. Replaces
// the listener set before; a null `listener` sets none.
using QueueListener = void (*)(void* data);
void set_queue_listener(QueueListener listener, void* data);

// A shared handle to a menu entry, a separator or a menu (the root entry that holds the others).
// Copies share the entry; it lives while a handle or a menu holding it does.
class MenuItem {
  public:
    explicit MenuItem(DbusmenuMenuitem* adopted);
    MenuItem(const MenuItem& other);
    MenuItem& operator=(const MenuItem& other);
    ~MenuItem();

    MenuItemId id() const;
    DbusmenuMenuitem* get() const { return item_; }

  private:
    DbusmenuMenuitem* item_;
};

// An enabled entry with a title; each activation puts its identifier on menu_event_queue().
MenuItem make_menu_item(std::string_view title);
// The same with a check mark, initially shown as `checked`.
MenuItem make_check_item(std::string_view title, bool checked);
MenuItem make_separator();
MenuItem make_menu();
// Appends the entries to the menu in this order, all or none.
std::error_code append_entries(const MenuItem& menu, std::initializer_list<MenuItem> entries);

// Shows the check mark as `checked` and announces the state to the panel even when it has not
// changed: a panel may flip its own copy of the mark on a click, and must not be left showing that.
void set_check_state(const MenuItem& item, bool checked);

// The picture of a status icon at the sizes panels draw, each as ARGB32 in network byte order.
struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};
using IconPicture = std::vector<IconPixmap>;

// The sizes a panel picks from: the common tray heights and their double for high-density screens.
inline constexpr std::uint32_t ICON_PIXMAP_SIZES[] = {22, 32, 48, 64};

// Scales an RGBA picture to ICON_PIXMAP_SIZES. Fails with invalid_argument when the byte count is
// not 4 x width x height or the picture is empty.
std::expected<IconPicture, std::error_code> make_icon_picture(const RgbaImage& image);
// The same with the attention badge (with_attention_badge) drawn on each size.
std::expected<IconPicture, std::error_code> make_attention_picture(const RgbaImage& image);

// The icon's tooltip: a title, and below it a description in plain text, lines separated by '\n'.
struct ToolTip {
    std::string title;
    std::string description;

    bool operator==(const ToolTip&) const = default;
};

// Whether the icon asks for the user's attention: panels then show its attention picture instead
// of its picture.
enum class IconStatus { active, needs_attention };

// Everything a status icon shows.
struct IconContent {
    ToolTip tooltip;
    IconStatus status = IconStatus::active;
    IconPicture picture;
    IconPicture attention_picture;
};

// A status icon on the session bus. While the object lives, the icon is registered with every
// StatusNotifierWatcher that owns its name, including one that appears or replaces another later;
// destroying it removes the icon and its menu from the bus.
class StatusIcon {
  public:
    // Publishes the icon showing `content` and exports `menu` on `connection` (a message-bus
    // connection; the icon keeps a reference to it and to the menu). The error names what the bus
    // refused.
    static std::expected<std::unique_ptr<StatusIcon>, std::string> create(
        GDBusConnection* connection, IconContent content, const MenuItem& menu);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Shows `tooltip` from now on. A change is announced to panels (NewToolTip), which read the
    // tooltip again; the same tooltip again is no change and is not announced.
    void set_tooltip(ToolTip tooltip);
    // Shows `status` from now on; a change is announced to panels with the new status (NewStatus).
    void set_status(IconStatus status);

    // Whether a StatusNotifierWatcher has taken the icon's registration and not gone since: a tray
    // shows the icon.
    bool is_shown() const;

    struct State;

  private:
    explicit StatusIcon(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmo
