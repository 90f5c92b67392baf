// The macOS desktop's visible part: NSApplication as an accessory (no Dock icon, no menu bar of
// its own), the status item in the menu bar with its picture, tooltip and menu, and the
// application delegate that answers the reopen event. Portable C++ over the runtime interface
// (objc_runtime.h), so that the tests drive it on Linux through a recording stand-in.
#pragma once

#include <expected>
#include <functional>

#include "app/desktop.h"
#include "app/login_item.h"
#include "app/macos/objc_runtime.h"
#include "app/rgba_image.h"

namespace velmo {

// This build's edition tag, in the status item's tooltip title.
inline constexpr std::string_view MACOS_EDITION = "mc";

// The picture's size in the menu bar, in points: AppKit's status bar is 22 points high, and an
// item's picture leaves it a margin. Drawn at one and at two pixels per point, so that it is sharp
// on every display.
inline constexpr std::uint32_t MENU_BAR_PICTURE_POINTS = 18;
inline constexpr std::uint32_t MENU_BAR_PICTURE_SCALES[] = {1, 2};

struct MenuBarSetup {
    // The start-at-login registration that "Run at startup" shows and changes.
    const LoginItemRegistrar* login_item = nullptr;
    // The artwork, decoded; scaled here for the menu bar.
    RgbaImage artwork;
    // Opens the web app ("Open", a left click on the item, the reopen event).
    std::function<void()> open_web_app;
};

// Runs the application on the calling thread, the main thread, until "Quit" (which removes the
// item first), then returns 0. Fails before the loop runs when the runtime refuses to make the
// application's delegate class or the item's picture. The item shows the bridge's state
// (bridge_status.h) from the start; a change is handed to the main thread and shown there.
std::expected<int, Failure> run_menu_bar(const objc::Runtime& runtime, MenuBarSetup setup);

}  // namespace velmo
