// The macOS menu-bar layer driven through the recording stand-in of the runtime: a start, clicks,
// each menu entry, the reopen event and "Quit", with every message checked against the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/icon_image.h"
#include "app/macos/menu_bar.h"
#include "base/bridge_status.h"
#include "objc_stand_in.h"
#include "support/velmo_process.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::ObjcStandIn;
using testing::TempDir;

RgbaImage artwork() {
    const std::string png = testing::read_file(VELMO_ICON_PNG);
    auto image = decode_png_rgba({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    EXPECT_TRUE(image) << image.error();
    return image.value_or(RgbaImage{});
}

// A registrar in a directory of its own, for a program that exists.
struct LoginItemPlace {
    TempDir dir;
    fs::path program = dir.path() / "velmo";
    LoginItemRegistrar registrar = [&] {
        std::ofstream(program) << "";
        return *LoginItemRegistrar::create({.application_name = "Velmo",
                                            .application_path = program.string(),
                                            .arguments = {"--auto-run"}},
                                           (dir.path() / "LaunchAgents").string());
    }();
};

// Runs the layer over `stand_in` with `steps` as the user's actions; returns its result and how
// often it opened the web app.
struct Session {
    std::expected<int, Failure> result;
    int opened = 0;
};

Session run(ObjcStandIn& stand_in, const LoginItemRegistrar& registrar,
            std::vector<testing::Step> steps) {
    Session session;
    stand_in.script(std::move(steps));
    session.result = run_menu_bar(stand_in.runtime(), {.login_item = &registrar,
                                                       .artwork = artwork(),
                                                       .open_web_app = [&] { ++session.opened; }});
    return session;
}

TEST(MenuBar, StartAClickAndQuitSendExactlyTheseMessages) {
    report_serving(Serving::serving);
    report_adb_server(true);
    LoginItemPlace place;
    ObjcStandIn stand_in;
    const Session session =
        run(stand_in, place.registrar, {testing::left_click(), testing::menu_choice("Quit")});
    EXPECT_EQ(session.result, 0);
    EXPECT_EQ(session.opened, 1);
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    EXPECT_FALSE(stand_in.status_item().present) << "Quit removes the item";

    // Before the loop the application is made an accessory with its delegate, and the pictures
    // and the menu are prepared; from the start event on, each message is this one.
    const auto& messages = stand_in.messages();
    const auto run = std::ranges::find(messages, "-[NSApplication run]");
    ASSERT_NE(run, messages.end());
    EXPECT_LT(std::ranges::find(messages, "-[NSApplication setActivationPolicy:]"), run);
    EXPECT_LT(std::ranges::find(messages, "-[NSApplication setDelegate:]"), run);
    const std::vector<std::string> from_the_start(run, messages.end());
    EXPECT_EQ(from_the_start, (std::vector<std::string>{
                                  "-[NSApplication run]",
                                  // The start event: the item, its button, picture and tooltip.
                                  "+[NSStatusBar systemStatusBar]",
                                  "-[NSStatusBar statusItemWithLength:]",
                                  "-[NSStatusItem button]",
                                  "-[NSStatusItem retain]",
                                  "-[NSStatusBarButton setTarget:]",
                                  "-[NSStatusBarButton setAction:]",
                                  "-[NSStatusBarButton sendActionOn:]",
                                  "-[NSStatusBarButton setImage:]",
                                  "+[NSString stringWithUTF8String:]",
                                  "-[NSStatusBarButton setToolTip:]",
                                  // A left click.
                                  "-[NSApplication currentEvent]",
                                  "-[NSEvent type]",
                                  "-[NSEvent modifierFlags]",
                                  // A right click, the menu, "Quit".
                                  "-[NSApplication currentEvent]",
                                  "-[NSEvent type]",
                                  "-[NSStatusItem setMenu:]",
                                  "-[NSStatusBarButton performClick:]",
                                  "-[NSApplication stop:]",
                                  "-[NSStatusItem setMenu:]",
                                  // After the loop: the item removed, the rest let go.
                                  "-[NSStatusBar removeStatusItem:]",
                                  "-[NSStatusItem release]",
                                  "-[NSApplication setDelegate:]",
                                  "-[NSMenu release]",
                                  "-[NSImage release]",
                                  "-[NSImage release]",
                                  "-[VelmoApplicationDelegate release]",
                              }));
}

TEST(MenuBar, EachMenuEntryAndTheReopenEventDoWhatTheySay) {
    LoginItemPlace place;
    ObjcStandIn stand_in;
    std::vector<ObjcStandIn::StatusItemView> seen;
    auto look = testing::on_main_thread([&] { seen.push_back(stand_in.status_item()); });
    const Session session =
        run(stand_in, place.registrar,
            {look, testing::menu_choice("Open"), testing::menu_choice("Run at startup"), look,
             testing::menu_choice("Run at startup"), look, testing::menu_dismissed(),
             testing::reopen(), testing::menu_choice("Quit")});
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    EXPECT_EQ(session.result, 0);
    // "Open" and the reopen event; a dismissed menu does nothing.
    EXPECT_EQ(session.opened, 2);
    EXPECT_EQ(stand_in.reopen_answers(), std::vector<objc::Bool>{objc::NO});
    EXPECT_EQ(stand_in.menus_shown(), 5);
    EXPECT_EQ(stand_in.activation_policy(), 1) << "the accessory policy";

    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> menu = {"Open", "Run at startup", "-", "Quit"};
    for (const auto& view : seen) {
        EXPECT_TRUE(view.present);
        EXPECT_EQ(view.menu, menu);
    }
    // The check mark follows the registration, which the entry writes and removes.
    EXPECT_EQ(seen[0].checked, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(seen[1].checked, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(seen[2].checked, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(place.registrar.is_registered(), false);
}

TEST(MenuBar, ARegistrationMadeBeforeTheStartIsCheckedAtOnce) {
    LoginItemPlace place;
    ASSERT_FALSE(place.registrar.add_registration());
    ObjcStandIn stand_in;
    std::vector<bool> checked;
    run(stand_in, place.registrar,
        {testing::on_main_thread([&] { checked = stand_in.status_item().checked; }),
         testing::menu_choice("Quit")});
    EXPECT_EQ(checked, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST(MenuBar, ThePictureIsTheArtworkScaledForTheMenuBarAtEachScale) {
    report_serving(Serving::serving);
    report_adb_server(true);
    LoginItemPlace place;
    ObjcStandIn stand_in;
    ObjcStandIn::StatusItemView view;
    run(stand_in, place.registrar,
        {testing::on_main_thread([&] { view = stand_in.status_item(); }),
         testing::menu_choice("Quit")});
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    const RgbaImage source = artwork();
    ASSERT_EQ(view.picture.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint32_t pixels = MENU_BAR_PICTURE_POINTS * MENU_BAR_PICTURE_SCALES[i];
        SCOPED_TRACE(pixels);
        EXPECT_EQ(view.picture[i].pixels, pixels);
        EXPECT_EQ(view.picture[i].points.width, MENU_BAR_PICTURE_POINTS);
        EXPECT_EQ(view.picture[i].points.height, MENU_BAR_PICTURE_POINTS);
        EXPECT_EQ(view.picture[i].rgba, scale_rgba(source, pixels, pixels).pixels);
    }
}

TEST(MenuBar, ShowsTheBridgesStateChangedFromAnotherThread) {
    report_serving(Serving::serving);
    report_adb_server(true);
    LoginItemPlace place;
    ObjcStandIn stand_in;
    std::vector<ObjcStandIn::StatusItemView> seen;
    auto look = testing::on_main_thread([&] { seen.push_back(stand_in.status_item()); });
    // Published on a thread of its own, as the server does; shown once the main thread runs.
    auto change = [](Serving serving) {
        return testing::on_main_thread(
            [serving] { std::thread([serving] { report_serving(serving); }).join(); });
    };
    run(stand_in, place.registrar,
        {look, change(Serving::port_in_use), look, change(Serving::serving), look,
         testing::menu_choice("Quit")});
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    ASSERT_EQ(seen.size(), 3u);
    const auto tooltip = [](Serving serving) {
        return icon_tooltip_title("mc") + "\n" +
               describe_bridge_status({.serving = serving, .adb_server = AdbServer::answering});
    };
    EXPECT_EQ(seen[0].tooltip, tooltip(Serving::serving));
    EXPECT_EQ(seen[1].tooltip, tooltip(Serving::port_in_use));
    EXPECT_EQ(seen[2].tooltip, tooltip(Serving::serving));
    // The attention picture while the port is taken, the plain one before and after.
    const RgbaImage plain = scale_rgba(artwork(), MENU_BAR_PICTURE_POINTS, MENU_BAR_PICTURE_POINTS);
    ASSERT_EQ(seen[1].picture.size(), 2u);
    EXPECT_EQ(seen[0].picture[0].rgba, plain.pixels);
    EXPECT_EQ(seen[1].picture[0].rgba, with_attention_badge(plain).pixels);
    EXPECT_EQ(seen[2].picture[0].rgba, plain.pixels);
}

}  // namespace
}  // namespace velmo
