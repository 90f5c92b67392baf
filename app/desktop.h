// What every desktop's shell does alike, once: the words it shows, its fatal failures, and "Run at
// startup" on top of the platform's login-item registrar. Each platform's shell (app/linux,
// app/windows) draws the icon and the menu and runs the loop; everything it decides the same way
// as the others is here.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/login_item.h"

namespace velmo {

// Written after the reason on standard error when the program runs without its tray icon.
inline constexpr const char* HEADLESS_NOTICE = "running without a tray icon";

// The title of the icon's tooltip: the product name and this build's edition tag ("lx", say).
std::string icon_tooltip_title(std::string_view edition);

// A failure that ends the program: the step that failed and the error it reported. Only the
// program's own faults are (an icon that cannot be decoded, a tray that refuses the icon); the
// conveniences around the bridge report their failures and go on.
struct Failure {
    std::string step;
    std::string error;
};

// Writes the failure's one diagnostic line and returns the exit status of a program that ends with
// it.
int fatal(const Failure& failure);

// The registrar of this program: its own path and AUTO_RUN_FLAG, in the platform's usual place.
std::expected<LoginItemRegistrar, Failure> make_login_item();

// Shows "Run at startup"'s check mark as checked or not.
using ShowCheckMark = std::function<void(bool checked)>;

// Whether the program is registered to start at login, for the check mark at start. A registration
// that cannot be read is reported (a line and a notice, as below) and shown as absent.
bool read_registration_at_start(const LoginItemRegistrar& login_item);

// The action of "Run at startup": flips the registration as it actually is, then shows the state
// read back afterwards, whether the change worked or not. A failure is reported with one line on
// standard error and a notice naming the registration's location and the system's reason; the
// program goes on.
void toggle_run_at_startup(const LoginItemRegistrar& login_item, const ShowCheckMark& show);

}  // namespace velmo
