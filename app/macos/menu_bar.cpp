#include "app/macos/menu_bar.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/icon_image.h"
#include "app/macos/main_thread.h"
#include "app/macos/objc_messages.h"
#include "base/bridge_status.h"

namespace velmo {
namespace {

using namespace objc;

struct MenuBar {
    const Runtime& runtime;
    MenuBarSetup setup;
    Id application = nullptr;
    Id delegate = nullptr;
    // Owned: the menu (which owns its items) and the two pictures.
    Id menu = nullptr;
    Id run_at_startup_item = nullptr;
    Id picture = nullptr;
    Id attention_picture = nullptr;
    // Retained from the start event until "Quit"; the button is the item's.
    Id status_bar = nullptr;
    Id status_item = nullptr;
    Id button = nullptr;
    // Whether the item shows the attention picture now.
    bool attention_shown = false;
    // Set while a change of the bridge's state waits for the main thread, so that a burst of
    // changes is shown once.
    std::atomic<bool> update_pending = false;
};

// The application's one menu bar, for the delegate's methods, which AppKit calls on the main
// thread without any pointer of ours. Set while run_menu_bar runs.
MenuBar* active = nullptr;

Id class_named(const Runtime& runtime, const char* name) {
    return runtime.get_class(name);
}

Id string(const Runtime& runtime, const std::string& text) {
    return send_to_class(runtime, STRING_WITH_UTF8_STRING, text.c_str());
}

Id allocate(const Runtime& runtime, const char* class_name) {
    return send(runtime, ALLOC, class_named(runtime, class_name));
}

// The menu bar's picture of `artwork`, with the attention badge or without, drawn at each scale.
std::expected<Id, Failure> make_picture(const Runtime& runtime, const RgbaImage& artwork,
                                        bool attention) {
    const Size points{MENU_BAR_PICTURE_POINTS, MENU_BAR_PICTURE_POINTS};
    const Id picture = send(runtime, INIT_IMAGE_WITH_SIZE, allocate(runtime, "NSImage"), points);
    if (picture == nullptr) {
        return std::unexpected(Failure{"menu bar picture", "NSImage refused the size"});
    }
    for (const std::uint32_t scale : MENU_BAR_PICTURE_SCALES) {
        const std::uint32_t pixels = MENU_BAR_PICTURE_POINTS * scale;
        RgbaImage scaled = scale_rgba(artwork, pixels, pixels);
        if (attention) {
            scaled = with_attention_badge(std::move(scaled));
        }
        constexpr NSInteger BITS_PER_SAMPLE = 8;
        constexpr NSInteger SAMPLES_PER_PIXEL = 4;
        const auto width = static_cast<NSInteger>(pixels);
        // Without planes of ours the representation allocates its own pixels, which are filled
        // below: it then owns them for as long as it lives.
        const Id representation =
            send(runtime, INIT_BITMAP, allocate(runtime, "NSBitmapImageRep"), nullptr, width, width,
                 BITS_PER_SAMPLE, SAMPLES_PER_PIXEL, YES, NO,
                 string(runtime, DEVICE_RGB_COLOR_SPACE), BITMAP_FORMAT_ALPHA_NONPREMULTIPLIED,
                 SAMPLES_PER_PIXEL * width, BITS_PER_SAMPLE * SAMPLES_PER_PIXEL);
        unsigned char* data =
            representation == nullptr ? nullptr : send(runtime, BITMAP_DATA, representation);
        if (data == nullptr) {
            if (representation != nullptr) {
                send(runtime, RELEASE, representation);
            }
            send(runtime, RELEASE, picture);
            return std::unexpected(
                Failure{"menu bar picture", "NSBitmapImageRep refused " + std::to_string(pixels) +
                                                " x " + std::to_string(pixels) + " RGBA pixels"});
        }
        std::memcpy(data, scaled.pixels.data(), scaled.pixels.size());
        send(runtime, SET_REPRESENTATION_SIZE, representation, points);
        send(runtime, ADD_REPRESENTATION, picture, representation);
        send(runtime, RELEASE, representation);
    }
    return picture;
}

// Adds an item that sends `action` to the delegate, and returns it (the menu owns it).
Id add_menu_item(MenuBar& bar, const char* title, const MethodInfo& action) {
    const Runtime& runtime = bar.runtime;
    const Id item =
        send(runtime, INIT_MENU_ITEM, allocate(runtime, "NSMenuItem"), string(runtime, title),
             runtime.register_selector(action.selector), string(runtime, ""));
    send(runtime, SET_MENU_ITEM_TARGET, item, bar.delegate);
    send(runtime, ADD_ITEM, bar.menu, item);
    send(runtime, RELEASE, item);
    return item;
}

void show_check_mark(MenuBar& bar, bool checked) {
    send(bar.runtime, SET_STATE, bar.run_at_startup_item,
         checked ? CONTROL_STATE_ON : CONTROL_STATE_OFF);
}

// The tooltip first, so that whoever sees the attention picture can already read why.
void show_bridge_status(MenuBar& bar) {
    if (bar.button == nullptr) {
        return;
    }
    const BridgeStatus status = bridge_status();
    send(bar.runtime, SET_TOOL_TIP, bar.button,
         string(bar.runtime,
                icon_tooltip_title(MACOS_EDITION) + "\n" + describe_bridge_status(status)));
    const bool attention = needs_attention(status);
    if (attention != bar.attention_shown) {
        send(bar.runtime, SET_IMAGE, bar.button, attention ? bar.attention_picture : bar.picture);
        bar.attention_shown = attention;
    }
}

void create_status_item(MenuBar& bar) {
    const Runtime& runtime = bar.runtime;
    bar.status_bar = send_to_class(runtime, SYSTEM_STATUS_BAR);
    const Id item =
        send(runtime, STATUS_ITEM_WITH_LENGTH, bar.status_bar, VARIABLE_STATUS_ITEM_LENGTH);
    const Id button = item == nullptr ? nullptr : send(runtime, BUTTON, item);
    if (button == nullptr) {
        std::fprintf(stderr, "status item: the menu bar gave none; %s\n", HEADLESS_NOTICE);
        return;
    }
    // The status bar keeps no reference of its own: the item lives as long as this one.
    bar.status_item = send(runtime, RETAIN, item);
    bar.button = button;
    send(runtime, SET_CONTROL_TARGET, button, bar.delegate);
    send(runtime, SET_CONTROL_ACTION, button,
         runtime.register_selector(STATUS_ITEM_CLICKED.selector));
    send(runtime, SEND_ACTION_ON, button, EVENT_MASK_LEFT_MOUSE_UP | EVENT_MASK_RIGHT_MOUSE_UP);
    send(runtime, SET_IMAGE, button, bar.picture);
    bar.attention_shown = false;
    show_bridge_status(bar);
}

void remove_status_item(MenuBar& bar) {
    if (bar.status_item == nullptr) {
        return;
    }
    send(bar.runtime, REMOVE_STATUS_ITEM, bar.status_bar, bar.status_item);
    send(bar.runtime, RELEASE, bar.status_item);
    bar.status_item = nullptr;
    bar.button = nullptr;
}

// The delegate's methods. AppKit calls them on the main thread, from frames that no C++ exception
// may cross: each catches everything and reports it.
void guarded(const char* what, void (*body)(MenuBar& bar)) {
    try {
        if (active != nullptr) {
            body(*active);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", what);
    }
}

void on_did_finish_launching(Id, Sel, Id) {
    guarded("status item", create_status_item);
}

Bool on_should_handle_reopen(Id, Sel, Id, Bool) {
    guarded("reopen", [](MenuBar& bar) { bar.setup.open_web_app(); });
    // The web app is opened; there is no window for AppKit to bring back.
    return NO;
}

void on_status_item_clicked(Id, Sel, Id) {
    guarded("status item click", [](MenuBar& bar) {
        const Runtime& runtime = bar.runtime;
        const Id event = send(runtime, CURRENT_EVENT, bar.application);
        const bool menu_click =
            event != nullptr &&
            (send(runtime, EVENT_TYPE, event) == EVENT_TYPE_RIGHT_MOUSE_UP ||
             (send(runtime, MODIFIER_FLAGS, event) & EVENT_MODIFIER_FLAG_CONTROL) != 0);
        if (!menu_click) {
            bar.setup.open_web_app();
            return;
        }
        // The menu is attached only while it is shown: an item with a menu shows it for the left
        // click too, which opens the web app instead. The click returns once the menu closes.
        send(runtime, SET_MENU, bar.status_item, bar.menu);
        send(runtime, PERFORM_CLICK, bar.button, nullptr);
        send(runtime, SET_MENU, bar.status_item, nullptr);
    });
}

void on_open_chosen(Id, Sel, Id) {
    guarded("open", [](MenuBar& bar) { bar.setup.open_web_app(); });
}

void on_run_at_startup_chosen(Id, Sel, Id) {
    guarded("run at startup", [](MenuBar& bar) {
        toggle_run_at_startup(*bar.setup.login_item,
                              [&](bool checked) { show_check_mark(bar, checked); });
    });
}

void on_quit_chosen(Id, Sel, Id) {
    // The loop ends once the event that chose "Quit" has been handled; the item is removed then,
    // not here, where AppKit is still inside the click on its button.
    guarded("quit", [](MenuBar& bar) { send(bar.runtime, STOP, bar.application, nullptr); });
}

// The delegate's class, made once per process.
std::expected<Id, Failure> delegate_class(const Runtime& runtime) {
    const Id superclass = class_named(runtime, DELEGATE_CLASS.superclass);
    const Id cls = runtime.allocate_class_pair(superclass, DELEGATE_CLASS.name, 0);
    if (cls == nullptr) {
        // Made before in this process, with these same methods.
        if (const Id made = class_named(runtime, DELEGATE_CLASS.name)) {
            return made;
        }
        return std::unexpected(Failure{"application delegate", "the runtime refused the class"});
    }
    const bool added =
        add_method(runtime, cls, APPLICATION_DID_FINISH_LAUNCHING, on_did_finish_launching) &&
        add_method(runtime, cls, APPLICATION_SHOULD_HANDLE_REOPEN, on_should_handle_reopen) &&
        add_method(runtime, cls, STATUS_ITEM_CLICKED, on_status_item_clicked) &&
        add_method(runtime, cls, OPEN_CHOSEN, on_open_chosen) &&
        add_method(runtime, cls, RUN_AT_STARTUP_CHOSEN, on_run_at_startup_chosen) &&
        add_method(runtime, cls, QUIT_CHOSEN, on_quit_chosen);
    if (!added) {
        return std::unexpected(Failure{"application delegate", "the runtime refused a method"});
    }
    runtime.register_class_pair(cls);
    return cls;
}

// Everything the loop needs before it runs: the application as an accessory, its delegate, the
// pictures and the menu. The status item itself is made at the start event.
std::expected<void, Failure> prepare(MenuBar& bar) {
    const Runtime& runtime = bar.runtime;
    bar.application = send_to_class(runtime, SHARED_APPLICATION);
    // Before the loop runs, so that no Dock icon appears even for a moment.
    if (send(runtime, SET_ACTIVATION_POLICY, bar.application, ACTIVATION_POLICY_ACCESSORY) == NO) {
        std::fprintf(stderr, "activation policy: AppKit refused the accessory policy\n");
    }
    const auto cls = delegate_class(runtime);
    if (!cls) {
        return std::unexpected(cls.error());
    }
    bar.delegate = send(runtime, INIT, send(runtime, ALLOC, *cls));
    send(runtime, SET_DELEGATE, bar.application, bar.delegate);

    auto picture = make_picture(runtime, bar.setup.artwork, false);
    if (!picture) {
        return std::unexpected(picture.error());
    }
    bar.picture = *picture;
    auto attention_picture = make_picture(runtime, bar.setup.artwork, true);
    if (!attention_picture) {
        return std::unexpected(attention_picture.error());
    }
    bar.attention_picture = *attention_picture;

    bar.menu =
        send(runtime, INIT_MENU_WITH_TITLE, allocate(runtime, "NSMenu"), string(runtime, ""));
    add_menu_item(bar, "Open", OPEN_CHOSEN);
    bar.run_at_startup_item = add_menu_item(bar, "Run at startup", RUN_AT_STARTUP_CHOSEN);
    show_check_mark(bar, read_registration_at_start(*bar.setup.login_item));
    send(runtime, ADD_ITEM, bar.menu, send_to_class(runtime, SEPARATOR_ITEM));
    add_menu_item(bar, "Quit", QUIT_CHOSEN);
    return {};
}

void release_all(MenuBar& bar) {
    for (const Id owned : {bar.menu, bar.picture, bar.attention_picture, bar.delegate}) {
        if (owned != nullptr) {
            send(bar.runtime, RELEASE, owned);
        }
    }
}

// A change of the bridge's state, on the thread that made it: handed to the main thread once
// until it has been shown there.
void on_bridge_status_published(void* data) {
    auto& bar = *static_cast<MenuBar*>(data);
    if (bar.update_pending.exchange(true)) {
        return;
    }
    // The work finds the menu bar again on the main thread, where it may be gone already.
    run_on_main_thread(bar.runtime, [] {
        if (active != nullptr) {
            active->update_pending = false;
            show_bridge_status(*active);
        }
    });
}

}  // namespace

std::expected<int, Failure> run_menu_bar(const Runtime& runtime, MenuBarSetup setup) {
    void* pool = runtime.autorelease_pool_push();
    auto bar = std::make_unique<MenuBar>(runtime, std::move(setup));
    if (const auto prepared = prepare(*bar); !prepared) {
        release_all(*bar);
        runtime.autorelease_pool_pop(pool);
        return std::unexpected(prepared.error());
    }
    active = bar.get();
    set_bridge_status_observer(on_bridge_status_published, bar.get());
    send(runtime, RUN, bar->application);
    set_bridge_status_observer(nullptr, nullptr);
    active = nullptr;
    // "Quit": the item leaves the menu bar before the process ends.
    remove_status_item(*bar);
    send(runtime, SET_DELEGATE, bar->application, nullptr);
    release_all(*bar);
    runtime.autorelease_pool_pop(pool);
    return 0;
}

}  // namespace velmo
