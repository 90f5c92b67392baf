// The Windows program's desktop as a user meets it, under wine: one wine desktop drawn on a virtual
// X display (Xvfb) for every case, the program's icon in its taskbar, clicked with xdotool. What
// the taskbar holds is read back from wine's own trace of it (the +systray and +tooltips channels
// of the desktop's explorer) and from screenshots, which are kept in the build tree as artefacts
// (desktop-screenshots/). A helper inside the desktop (desktop_probe.cpp) finds the taskbar and the
// menu on screen and sends what Explorer and the installer send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

const std::string URL = "http://127.0.0.1:9/?desktop=true";
const std::string TOOLTIP_TITLE = "Velmo (wn)";
// The wine desktop the tests draw on, and its size. The program and the probe are sent to it by
// wine's per-program setting (AppDefaults), as a user would set it with winecfg.
constexpr const char* DESKTOP_NAME = "velmo";
constexpr const char* DESKTOP_SIZE = "1024x768";
constexpr const char* RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
// Wine's taskbar waits 2 s before it draws a balloon.
constexpr auto BALLOON_WAIT = 10s;
// How long a case waits, after what it waited for, for something that should not come: longer than
// wine's balloon delay.
constexpr auto SETTLE = 2500ms;
// Wine's tooltip shows after the pointer has rested half a second.
constexpr auto TOOLTIP_WAIT = 3s;
// A wine program takes a while to start in the shared session, more with a window to make.
constexpr auto PROGRAM_WAIT = 15s;

// Runs a shell command; its standard output (pictures among it), and its exit status in `status`
// when asked. Its messages go to the test's log.
std::string run(const std::string& command, int* status = nullptr) {
    const auto result = testing::run_command(command, testing::COMMAND_TIME_LIMIT,
                                             testing::StandardError::to_test_log);
    if (status != nullptr) {
        *status = result.exit_status;
    }
    return result.output;
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int centre_x() const { return (left + right) / 2; }
    int centre_y() const { return (top + bottom) / 2; }
};

std::optional<Rect> parse_rect(const std::string& text) {
    Rect rect;
    std::istringstream fields(text);
    if (fields >> rect.left >> rect.top >> rect.right >> rect.bottom) {
        return rect;
    }
    return std::nullopt;
}

// A screenshot, 8-bit RGB, rows top to bottom.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::string rgb;

    std::array<int, 3> at(int x, int y) const {
        const auto* pixel =
            reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (std::size_t(y) * width + x);
        return {pixel[0], pixel[1], pixel[2]};
    }
};

// A binary PPM (P6) with 8-bit samples, as ImageMagick writes it.
std::optional<Screenshot> parse_ppm(const std::string& data) {
    std::size_t at = 0;
    const auto token = [&]() -> std::string {
        while (at < data.size() &&
               (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
            if (data[at] == '#') {
                at = data.find('\n', at);
            } else {
                ++at;
            }
        }
        const std::size_t start = at;
        while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) {
            ++at;
        }
        return data.substr(start, at - start);
    };
    if (token() != "P6") {
        return std::nullopt;
    }
    Screenshot shot;
    shot.width = std::stoi(token());
    shot.height = std::stoi(token());
    if (token() != "255") {
        return std::nullopt;
    }
    shot.rgb = data.substr(at + 1);
    if (shot.rgb.size() != 3 * std::size_t(shot.width) * shot.height) {
        return std::nullopt;
    }
    return shot;
}

// A string as wine's traces print it (debugstr_w: L"..." with C escapes), back as UTF-8 text.
// `text` starts at the opening quote; the string ends at the closing one.
std::string unescape_wine_string(std::string_view text) {
    std::string result;
    for (std::size_t at = 1; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] != '\\' || at + 1 >= text.size()) {
            result += text[at];
            continue;
        }
        const char escaped = text[++at];
        switch (escaped) {
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case 't':
                result += '\t';
                break;
            case '"':
            case '\\':
                result += escaped;
                break;
            default: {
                // Any other character is written as four hex digits.
                const unsigned code = std::stoul(std::string(text.substr(at, 4)), nullptr, 16);
                at += 3;
                // As UTF-8; the texts here hold nothing beyond the basic plane.
                if (code < 0x800) {
                    result += static_cast<char>(0xc0 | (code >> 6));
                } else {
                    result += static_cast<char>(0xe0 | (code >> 12));
                    result += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                }
                result += static_cast<char>(0x80 | (code & 0x3f));
            }
        }
    }
    return result;
}

// The string that follows `marker` on a trace line, unescaped.
std::optional<std::string> traced_string(const std::string& line, std::string_view marker) {
    const auto at = line.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return unescape_wine_string(std::string_view(line).substr(at + marker.size()));
}

// A balloon notice as the taskbar showed it.
struct Balloon {
    std::string title;
    std::string text;

    bool operator==(const Balloon&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Balloon& b) {
    return out << "{" << b.title << " | " << b.text << "}";
}

// The wine desktop, with its taskbar traced, on a display of its own.
class WineDesktop {
  public:
    WineDesktop() {
        const fs::path display_file = dir_.path() / "display";
        // Xvfb listens in the abstract socket namespace only and takes no lock file, so it stays
        // inside the test's network namespace; it picks a free display and writes its number.
        xvfb_.emplace(std::vector<std::string>{"sh", "-c",
                                               "exec Xvfb -displayfd 3 -nolisten tcp -nolisten "
                                               "unix -nolock -screen 0 " +
                                                   std::string(DESKTOP_SIZE) + "x24 3>" +
                                                   shell_quote(display_file.string())},
                      std::map<std::string, std::string>{}, dir_.path() / "xvfb.log");
        EXPECT_TRUE(eventually([&] { return read_file(display_file).ends_with("\n"); }, 10s))
            << read_file(dir_.path() / "xvfb.log");
        display_ = ":" + split(read_file(display_file), '\n').at(0);

        for (const auto& program : {std::string("velmo.exe"), probe_.filename().string()}) {
            run(wine_command(
                {"reg", "add", app_defaults(program), "/v", "Desktop", "/d", DESKTOP_NAME, "/f"}));
        }
        explorer_.emplace(
            std::vector<std::string>{"sh", "-c",
                                     "exec wine explorer /desktop=" + std::string(DESKTOP_NAME) +
                                         "," + DESKTOP_SIZE + " 2>" + shell_quote(trace_.string())},
            std::map<std::string, std::string>{{"DISPLAY", display_},
                                               {"WINEDEBUG", "+systray,+tooltips"}},
            dir_.path() / "explorer.log");
        // Ready once its window is on the display; the taskbar in it shows only while it holds an
        // icon.
        ready_ = eventually(
            [&] {
                return !run("DISPLAY=" + display_ + " xdotool search --name " +
                            shell_quote(std::string(DESKTOP_NAME) + " - Wine desktop"))
                            .empty();
            },
            PROGRAM_WAIT);
        EXPECT_TRUE(ready_) << read_file(trace_);
        // Between cases no program of the tests may be on the desktop; this one keeps it open.
        keeper_.emplace(std::vector<std::string>{"wine", probe_.string(), "keep-desktop"},
                        std::map<std::string, std::string>{{"DISPLAY", display_}},
                        dir_.path() / "keeper.log");
    }

    ~WineDesktop() {
        keeper_.reset();
        probe("end-desktop");
        explorer_.reset();
        for (const auto& program : {std::string("velmo.exe"), probe_.filename().string()}) {
            run(wine_command({"reg", "delete", app_defaults(program), "/f"}));
        }
    }

    const std::string& display() const { return display_; }

    // A command line that runs wine on this desktop's display, its error stream discarded.
    std::string wine_command(const std::vector<std::string>& arguments) const {
        std::string command = "DISPLAY=" + display_ + " wine";
        for (const auto& argument : arguments) {
            command += " " + shell_quote(argument);
        }
        return command + " 2>/dev/null";
    }

    std::string probe(const std::string& command, int* status = nullptr) const {
        return run(wine_command({probe_.string(), command}), status);
    }

    std::optional<Rect> taskbar() const { return parse_rect(probe("tray")); }
    std::optional<Rect> menu() const { return parse_rect(probe("menu")); }

    bool ready() const { return ready_; }

    // Where the program's icon is drawn, once it is: wine's taskbar draws each icon in a square as
    // high as the taskbar, the first at its right end, and the program's is the only one.
    const Rect& icon() const {
        if (!icon_) {
            const auto bar = taskbar();
            EXPECT_TRUE(bar.has_value()) << "no taskbar on screen";
            const Rect taskbar_rect = bar.value_or(Rect{});
            const int size = taskbar_rect.bottom - taskbar_rect.top;
            icon_ = Rect{taskbar_rect.right - size, taskbar_rect.top, taskbar_rect.right,
                         taskbar_rect.bottom};
        }
        return *icon_;
    }

    // The explorer's trace since `mark` (a size of it taken before).
    std::size_t trace_mark() const { return read_file(trace_).size(); }
    std::vector<std::string> trace_lines(std::size_t mark) const {
        const std::string text = read_file(trace_);
        return split(text.substr(std::min(mark, text.size())), '\n');
    }
    std::size_t traced(std::size_t mark, std::string_view what) const {
        return std::ranges::count_if(trace_lines(mark), [&](const std::string& line) {
            return line.find(what) != std::string::npos;
        });
    }
    // The icons the taskbar took since `mark`.
    std::size_t icons_added(std::size_t mark) const { return traced(mark, ":systray:add_icon "); }

    // The balloons drawn since `mark`: each is a tooltip whose text is set, then its title.
    std::vector<Balloon> balloons(std::size_t mark) const {
        std::vector<Balloon> shown;
        std::string text;
        for (const auto& line : trace_lines(mark)) {
            if (auto added = traced_string(line, "TOOLTIPS_AddToolT add text L")) {
                text = *added;
            } else if (auto title = traced_string(line, ", title = L")) {
                shown.push_back({*title, text});
            }
        }
        return shown;
    }

    void point_at(int x, int y) const {
        // Without --sync, which waits for the pointer to move and so forever when it is there
        // already; the X server takes the move before the click that follows on the same
        // connection.
        run("DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(x) + " " +
            std::to_string(y));
    }
    void click(int x, int y, int button) const {
        point_at(x, y);
        run("DISPLAY=" + display_ + " xdotool click " + std::to_string(button));
    }

    // The icon's tooltip as the taskbar shows it when the pointer rests on the icon, once it says
    // `expected` (nothing if it never does).
    std::optional<std::string> tooltip_showing(const std::string& expected) const {
        std::string last;
        const bool shown = eventually(
            [&] {
                const std::size_t mark = trace_mark();
                // Off the icon first, so that resting on it again shows the tooltip anew.
                point_at(icon().centre_x() - 300, icon().top - 200);
                point_at(icon().centre_x(), icon().centre_y());
                eventually(
                    [&] {
                        for (const auto& line : trace_lines(mark)) {
                            if (auto text = traced_string(line, "Show tooltip 0, L");
                                text && text->starts_with(TOOLTIP_TITLE)) {
                                last = *text;
                                return true;
                            }
                        }
                        return false;
                    },
                    TOOLTIP_WAIT);
                return last == expected;
            },
            PROGRAM_WAIT);
        point_at(icon().centre_x() - 300, icon().top - 200);
        return shown ? std::optional(last) : std::nullopt;
    }

    std::optional<Screenshot> screenshot() const {
        return parse_ppm(run("import -display " + display_ + " -window root -depth 8 ppm:-"));
    }
    // Keeps the screen as `name`.png among the test's artefacts, blanks in the name as dashes.
    void keep_screenshot(std::string name) const {
        std::ranges::replace(name, ' ', '-');
        const fs::path directory = VELMO_DESKTOP_SCREENSHOTS;
        fs::create_directories(directory);
        run("import -display " + display_ + " -window root " +
            shell_quote((directory / (name + ".png")).string()));
    }

  private:
    static std::string app_defaults(const std::string& program) {
        return R"(HKCU\Software\Wine\AppDefaults\)" + program + R"(\Explorer)";
    }

    TempDir dir_;
    fs::path probe_ = windows_program()->parent_path() / "desktop_probe.exe";
    fs::path trace_ = dir_.path() / "explorer.trace";
    std::string display_;
    bool ready_ = false;
    mutable std::optional<Rect> icon_;
    std::optional<Peer> xvfb_;
    std::optional<Peer> explorer_;
    std::optional<Peer> keeper_;
};

// What the screen shows of the icon: how many of its pixels differ from the taskbar around it, and
// how many have the attention badge's colour.
struct IconShown {
    int drawn = 0;
    int badge = 0;
};

IconShown icon_shown(const Screenshot& shot, const Rect& icon) {
    // The bare taskbar, left of the icon.
    const auto background = shot.at(icon.left - (icon.right - icon.left), icon.centre_y());
    constexpr int BADGE_RGB[3] = {230, 74, 25};
    constexpr int TOLERANCE = 40;
    IconShown shown;
    for (int y = icon.top; y < icon.bottom; ++y) {
        for (int x = icon.left; x < icon.right; ++x) {
            const auto pixel = shot.at(x, y);
            shown.drawn += pixel != background ? 1 : 0;
            bool badge = true;
            for (int c = 0; c < 3; ++c) {
                badge = badge && std::abs(pixel[c] - BADGE_RGB[c]) <= TOLERANCE;
            }
            shown.badge += badge ? 1 : 0;
        }
    }
    return shown;
}

// Where the menu's entries are on screen. Its entries are "Open", "Run at startup", a separator and
// "Quit", of equal height but the separator. The separator is the row drawn in one colour, not the
// menu's own, across the menu's width, at a height that leaves the entries their equal share;
// nothing when the screenshot shows no such menu (not drawn yet, or something over it).
struct MenuLayout {
    Rect open;
    Rect run_at_startup;
    Rect quit;
};

std::optional<MenuLayout> menu_layout(const Screenshot& shot, const Rect& menu) {
    // The menu's own colour: the one most of it is drawn in.
    std::map<std::array<int, 3>, int> colours;
    for (int y = menu.top; y < menu.bottom; ++y) {
        for (int x = menu.left; x < menu.right; ++x) {
            ++colours[shot.at(x, y)];
        }
    }
    const auto background = std::ranges::max_element(colours, {}, [](const auto& entry) {
                                return entry.second;
                            })->first;
    const int margin = (menu.right - menu.left) / 10;
    for (int y = menu.top + 2; y < menu.bottom - 2; ++y) {
        const auto first = shot.at(menu.left + margin, y);
        bool line = first != background;
        for (int x = menu.left + margin; line && x < menu.right - margin; ++x) {
            line = shot.at(x, y) == first;
        }
        const int item = (y - menu.top) / 2;
        const int below = menu.bottom - y;
        // The entry below the separator has the height of those above, give or take the menu's
        // border and the separator's own.
        if (line && 2 * below >= item && below <= 2 * item) {
            return MenuLayout{
                .open = {menu.left, menu.top, menu.right, menu.top + item},
                .run_at_startup = {menu.left, menu.top + item, menu.right, y},
                .quit = {menu.left, y + 2, menu.right, menu.bottom},
            };
        }
    }
    return std::nullopt;
}

// Whether the entry shows a check mark: dark pixels in the margin left of its title.
bool shows_check_mark(const Screenshot& shot, const Rect& entry) {
    constexpr int MARGIN = 17;
    int dark = 0;
    for (int y = entry.top + 1; y < entry.bottom - 1; ++y) {
        for (int x = entry.left + 2; x < entry.left + MARGIN; ++x) {
            const auto pixel = shot.at(x, y);
            dark += pixel[0] + pixel[1] + pixel[2] < 3 * 100 ? 1 : 0;
        }
    }
    return dark >= 5;
}

class DesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (under_wine()) {
            desktop_ = new WineDesktop();
        }
    }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        if (!under_wine()) {
            GTEST_SKIP() << "runs against the Windows program only (VELMO_WINDOWS_PROGRAM)";
        }
        ASSERT_TRUE(desktop().ready());
    }

    // Ends every program the case started as the installer would, so that its icon leaves the
    // taskbar before the next case puts one there.
    void TearDown() override {
        for (auto& program : programs_) {
            if (program->running()) {
                desktop().probe("close");
                EXPECT_EQ(program->wait_exit(PROGRAM_WAIT), 0);
            }
        }
        programs_.clear();
    }

    static const WineDesktop& desktop() { return *desktop_; }

    // Starts the program on the desktop, with a listener standing for an ADB server unless the
    // case says otherwise.
    VelmoProcess& start(std::vector<std::string> arguments = {"--auto-run"},
                        std::map<std::string, std::optional<std::string>> environment = {}) {
        environment["DISPLAY"] = desktop().display();
        programs_.push_back(std::make_unique<VelmoProcess>(
            VelmoOptions{.arguments = std::move(arguments), .environment = environment}));
        return *programs_.back();
    }

    // Starts the program and waits until its icon is in the taskbar.
    VelmoProcess& start_shown(std::vector<std::string> arguments = {"--auto-run"},
                              std::map<std::string, std::optional<std::string>> environment = {}) {
        const std::size_t mark = desktop().trace_mark();
        VelmoProcess& velmo = start(std::move(arguments), std::move(environment));
        EXPECT_TRUE(eventually([&] { return desktop().icons_added(mark) == 1; }, PROGRAM_WAIT))
            << velmo.standard_error();
        return velmo;
    }

    // Opens the icon's menu with the right button and waits until it is on screen.
    std::optional<MenuLayout> open_menu() {
        const Rect icon = desktop().icon();
        desktop().click(icon.centre_x(), icon.centre_y(), 3);
        // Off the icon, whose tooltip would otherwise show over the menu, and off the menu, whose
        // entry under the pointer would be drawn highlighted.
        desktop().point_at(icon.centre_x() - 300, icon.top - 200);
        std::optional<Rect> menu;
        if (!eventually([&] { return (menu = desktop().menu()).has_value(); }, PROGRAM_WAIT)) {
            return std::nullopt;
        }
        // On screen is not yet drawn: its separator shows once it is.
        std::optional<MenuLayout> layout;
        eventually(
            [&] {
                const auto shot = desktop().screenshot();
                if (shot) {
                    last_menu_shot_ = *shot;
                    layout = menu_layout(*shot, *menu);
                }
                return layout.has_value();
            },
            PROGRAM_WAIT);
        return layout;
    }

    // Closes the menu as a user does, by clicking elsewhere.
    void dismiss_menu() {
        desktop().click(200, 200, 1);
        EXPECT_TRUE(eventually([&] { return !desktop().menu().has_value(); }, PROGRAM_WAIT));
    }

    void choose(const Rect& entry) {
        desktop().click(entry.centre_x(), entry.centre_y(), 1);
        EXPECT_TRUE(eventually([&] { return !desktop().menu().has_value(); }, PROGRAM_WAIT));
    }

    // The data of the Run value the program writes, nothing when there is none.
    std::optional<std::string> run_value() const {
        int status = 0;
        const std::string output = without_carriage_returns(
            run(desktop().wine_command({"reg", "query", RUN_KEY, "/v", "Velmo"}), &status));
        if (status != 0) {
            return std::nullopt;
        }
        for (const auto& line : split(output, '\n')) {
            const std::string kind = "    REG_SZ    ";
            if (const auto at = line.find(kind); at != std::string::npos) {
                return line.substr(at + kind.size());
            }
        }
        return "";
    }
    void write_run_value(const std::string& data) const {
        run(desktop().wine_command({"reg", "add", RUN_KEY, "/v", "Velmo", "/d", data, "/f"}));
    }
    void delete_run_value() const {
        run(desktop().wine_command({"reg", "delete", RUN_KEY, "/v", "Velmo", "/f"}));
    }

    Screenshot last_menu_shot_;

  private:
    static WineDesktop* desktop_;
    std::vector<std::unique_ptr<VelmoProcess>> programs_;
};

WineDesktop* DesktopTest::desktop_ = nullptr;

std::string tooltip(const std::string& serving, const std::string& adb_server, int pages) {
    return TOOLTIP_TITLE + "\n" + serving + "\n" + adb_server +
           "\nPages connected: " + std::to_string(pages);
}

const std::string SERVING = "Serving on 127.0.0.1:15037";
const std::string ANSWERING = "ADB server: answering";
const std::string NO_ADB_SERVER = "ADB server: none could be started";

TEST_F(DesktopTest, IconShowsTheBridgesStateAndOpensItsMenu) {
    const int adb_server = listen_on_loopback(5037);
    const std::size_t mark = desktop().trace_mark();
    VelmoProcess& velmo = start_shown();
    EXPECT_EQ(desktop().tooltip_showing(tooltip(SERVING, ANSWERING, 0)),
              tooltip(SERVING, ANSWERING, 0));
    const auto shot = desktop().screenshot();
    ASSERT_TRUE(shot.has_value());
    const IconShown shown = icon_shown(*shot, desktop().icon());
    EXPECT_GE(shown.drawn, 100) << "the icon is drawn";
    EXPECT_EQ(shown.badge, 0) << "without the attention badge";
    desktop().keep_screenshot("icon");

    const auto menu = open_menu();
    ASSERT_TRUE(menu.has_value());
    desktop().keep_screenshot("menu");
    EXPECT_FALSE(shows_check_mark(last_menu_shot_, menu->run_at_startup));
    // Clicking elsewhere closes the menu and chooses nothing.
    dismiss_menu();
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(velmo.opener_calls().empty());
    // A normal start has nothing to tell the user.
    EXPECT_EQ(desktop().balloons(mark), std::vector<Balloon>{});
    EXPECT_FALSE(run_value().has_value());
    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.standard_error(), "");
    ::close(adb_server);
}

TEST_F(DesktopTest, ALeftClickAndOpenEachOpenTheWebAppOnce) {
    const int adb_server = listen_on_loopback(5037);
    VelmoProcess& velmo = start_shown();
    const Rect icon = desktop().icon();
    const struct {
        const char* action;
        std::size_t opens;
    } steps[] = {{"left click", 1}, {"Open", 2}, {"left click", 3}, {"Open", 4}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        if (std::string_view(step.action) == "Open") {
            const auto menu = open_menu();
            ASSERT_TRUE(menu.has_value());
            choose(menu->open);
        } else {
            desktop().click(icon.centre_x(), icon.centre_y(), 1);
        }
        EXPECT_TRUE(eventually([&] { return velmo.opener_calls().size() >= step.opens; }));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(velmo.opener_calls(), std::vector<std::string>(step.opens, URL + " bound"));
    }
    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.standard_error(), "");
    ::close(adb_server);
}

TEST_F(DesktopTest, RunAtStartupFollowsTheRunValue) {
    const int adb_server = listen_on_loopback(5037);
    // Registered before the program starts: the mark shows it from the start.
    const std::string command = "\"" + program_path(*windows_program()) + "\" --auto-run";
    write_run_value(command);
    start_shown();

    enum Action { START, CHOOSE, CREATE_BEHIND, REMOVE_BEHIND };
    const struct {
        const char* name;
        Action action;
        std::optional<std::string> value;
        bool mark;
    } steps[] = {
        {"registered at start", START, command, true},
        {"chosen: unregisters", CHOOSE, std::nullopt, false},
        {"chosen again: registers", CHOOSE, command, true},
        {"removed behind its back", REMOVE_BEHIND, std::nullopt, true},
        {"chosen: registers what is missing", CHOOSE, command, true},
        {"chosen: unregisters", CHOOSE, std::nullopt, false},
        {"created behind its back", CREATE_BEHIND, "C:\\somewhere\\else.exe", false},
        {"chosen: removes what it finds", CHOOSE, std::nullopt, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.action == CHOOSE) {
            const auto menu = open_menu();
            ASSERT_TRUE(menu.has_value());
            choose(menu->run_at_startup);
            EXPECT_TRUE(eventually([&] { return run_value() == step.value; }));
        } else if (step.action == CREATE_BEHIND) {
            write_run_value(*step.value);
        } else if (step.action == REMOVE_BEHIND) {
            delete_run_value();
        }
        EXPECT_EQ(run_value(), step.value);
        const auto menu = open_menu();
        ASSERT_TRUE(menu.has_value());
        EXPECT_EQ(shows_check_mark(last_menu_shot_, menu->run_at_startup), step.mark);
        EXPECT_FALSE(shows_check_mark(last_menu_shot_, menu->open));
        dismiss_menu();
    }
    delete_run_value();
    ::close(adb_server);
}

TEST_F(DesktopTest, QuitRemovesTheIconAndEndsWithStatusZero) {
    const int adb_server = listen_on_loopback(5037);
    VelmoProcess& velmo = start_shown();
    ASSERT_TRUE(velmo.wait_for_port());
    // A connection the server holds open, as it would hold a relay's.
    const auto page = open_plain_page();
    ASSERT_TRUE(page.has_value());

    const auto menu = open_menu();
    ASSERT_TRUE(menu.has_value());
    const std::size_t mark = desktop().trace_mark();
    choose(menu->quit);
    EXPECT_EQ(velmo.wait_exit(PROGRAM_WAIT), 0);
    EXPECT_EQ(desktop().traced(mark, ":systray:hide_icon "), 1u);
    const auto shot = desktop().screenshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(icon_shown(*shot, desktop().icon()).drawn, 0) << "the taskbar is bare again";
    EXPECT_EQ(velmo.standard_error(), "");
    ::close(adb_server);
}

TEST_F(DesktopTest, ASecondLaunchOpensTheWebAppInTheRunningInstanceAndEnds) {
    const int adb_server = listen_on_loopback(5037);
    VelmoProcess& first = start_shown();
    ASSERT_TRUE(first.wait_for_port());
    const std::size_t mark = desktop().trace_mark();
    const struct {
        std::vector<std::string> arguments;
        std::size_t opens;
    } cases[] = {
        {{}, 1},
        // A start at login while the program runs asks for nothing.
        {{"--auto-run"}, 1},
        {{"unknown", "-x"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        VelmoProcess& second = start(c.arguments);
        EXPECT_EQ(second.wait_exit(PROGRAM_WAIT), 0) << second.standard_error();
        EXPECT_TRUE(eventually([&] { return first.opener_calls().size() >= c.opens; }));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(first.opener_calls(), std::vector<std::string>(c.opens, URL + " bound"));
        EXPECT_EQ(second.opener_calls(), std::vector<std::string>{});
    }
    // The second launches never showed an icon, nor a notice about the port the first one holds.
    EXPECT_EQ(desktop().icons_added(mark), 0u);
    EXPECT_EQ(desktop().balloons(mark), std::vector<Balloon>{});
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.standard_error(), "");
    ::close(adb_server);
}

TEST_F(DesktopTest, TheTooltipAndTheAttentionBadgeFollowTheBridgesState) {
    VelmoProcess& velmo = start_shown({"--auto-run"}, {{"PATH", "/nonexistent"}});
    EXPECT_TRUE(desktop().tooltip_showing(tooltip(SERVING, NO_ADB_SERVER, 0)).has_value())
        << velmo.standard_error();
    const auto badge = [&] {
        const auto shot = desktop().screenshot();
        return shot ? icon_shown(*shot, desktop().icon()).badge : -1;
    };
    EXPECT_GE(badge(), 4) << "the attention badge is drawn";
    desktop().keep_screenshot("attention");

    // An ADB server comes up (started by hand, say), and a page reaches it.
    StandInAdbServer adb_server;
    auto page = open_plain_page();
    ASSERT_TRUE(page.has_value());
    auto relayed = adb_server.accept();
    ASSERT_TRUE(relayed.has_value());
    EXPECT_TRUE(desktop().tooltip_showing(tooltip(SERVING, ANSWERING, 1)).has_value());
    EXPECT_EQ(badge(), 0) << "the attention badge is gone";

    // The page closes, and the ADB server ends the relay's connection once it has read to the end.
    ASSERT_TRUE(page->write(masked_frame(0x88, "\x03\xe8")));
    EXPECT_EQ(page->read(4), "\x88\x02\x03\xe8");
    EXPECT_TRUE(relayed->reads_end_of_stream());
    relayed.reset();
    EXPECT_TRUE(desktop().tooltip_showing(tooltip(SERVING, ANSWERING, 0)).has_value());
    EXPECT_TRUE(velmo.running());
}

TEST_F(DesktopTest, EachStartUpFailureIsShownOnceAsABalloon) {
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        bool bridge_port_taken;
        bool adb_server_listening;
        Balloon shown;
        std::string tooltip;
    } cases[] = {
        // Under wine the reason is "Unknown error (10048)": wine's message table lacks
        // WSAEADDRINUSE's text.
        {"the port held by another program",
         {},
         true,
         true,
         Balloon{"Velmo bridge is not running",
                 "Another program, or an older copy of Velmo, holds 127.0.0.1:15037 (Unknown "
                 "error (10048)), so web pages cannot reach Android devices through Velmo. Quit "
                 "that program, then start Velmo again."},
         tooltip("Not serving: 127.0.0.1:15037 is in use", "ADB server: not checked", 0)},
        {"no adb on PATH nor beside the program",
         {{"PATH", "/nonexistent"}},
         false,
         false,
         Balloon{"Velmo cannot reach an ADB server",
                 "No ADB server is running and none could be started: \"adb\" not found on PATH"},
         tooltip(SERVING, NO_ADB_SERVER, 0)},
        {"an unreadable web-app origin",
         {{"VELMO_WEB_APP_ORIGIN", "app.velmo.dev"}},
         false,
         true,
         Balloon{"Velmo bridge is not running",
                 "The web-app origin configuration cannot be read: not a readable origin: "
                 "\"app.velmo.dev\". Check VELMO_WEB_APP_ORIGIN and VELMO_BETA_ORIGIN, then start "
                 "Velmo again."},
         tooltip("Not serving: the web-app origin configuration cannot be read",
                 "ADB server: not checked", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int adb_server = c.adb_server_listening ? listen_on_loopback(5037) : -1;
        const int other_program = c.bridge_port_taken ? listen_on_loopback(15037) : -1;
        const std::size_t mark = desktop().trace_mark();
        VelmoProcess& velmo = start_shown({"--auto-run"}, c.environment);
        EXPECT_TRUE(eventually([&] { return !desktop().balloons(mark).empty(); }, BALLOON_WAIT))
            << velmo.standard_error();
        desktop().keep_screenshot(std::string("balloon ") + c.name);
        std::this_thread::sleep_for(SETTLE);
        const auto balloons = desktop().balloons(mark);
        ASSERT_EQ(balloons.size(), 1u) << ::testing::PrintToString(balloons);
        EXPECT_EQ(balloons[0].title, c.shown.title);
        // A long text is cut to the room Windows gives it, and ends with an ellipsis then.
        EXPECT_TRUE(balloons[0].text.starts_with(c.shown.text)) << balloons[0].text;
        // The icon is there whatever failed, and says why in its tooltip.
        EXPECT_TRUE(desktop().tooltip_showing(c.tooltip).has_value());
        EXPECT_TRUE(velmo.running());
        TearDown();
        for (const int descriptor : {adb_server, other_program}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    }
}

// The shell's association for http links, pointed for the case at a browser that does not exist,
// as a broken default browser setting leaves it; put back as it was when the case ends.
class BrokenLinkAssociation {
  public:
    explicit BrokenLinkAssociation(const WineDesktop& desktop) : desktop_(desktop) {
        int status = 0;
        const std::string output = without_carriage_returns(
            run(desktop_.wine_command({"reg", "query", HTTP_COMMAND_KEY, "/ve"}), &status));
        for (const auto& line : split(output, '\n')) {
            const std::string kind = "    REG_SZ    ";
            if (const auto at = line.find(kind); at != std::string::npos) {
                saved_ = line.substr(at + kind.size());
            }
        }
        EXPECT_TRUE(saved_.has_value()) << output;
        set(R"("C:\nowhere\browser.exe" "%1")");
    }
    ~BrokenLinkAssociation() {
        if (saved_) {
            set(*saved_);
        }
    }
    BrokenLinkAssociation(const BrokenLinkAssociation&) = delete;
    BrokenLinkAssociation& operator=(const BrokenLinkAssociation&) = delete;

  private:
    static constexpr const char* HTTP_COMMAND_KEY = R"(HKCR\http\shell\open\command)";

    void set(const std::string& command) const {
        run(desktop_.wine_command({"reg", "add", HTTP_COMMAND_KEY, "/ve", "/d", command, "/f"}));
    }

    const WineDesktop& desktop_;
    std::optional<std::string> saved_;
};

std::size_t lines_starting(const std::string& text, const std::string& start) {
    return std::ranges::count_if(split(text, '\n'),
                                 [&](const std::string& line) { return line.starts_with(start); });
}

// Opening the browser is a convenience: a click and "Open" each say that it failed, and the bridge
// serves all the same.
TEST_F(DesktopTest, WithoutABrowserForLinksEachOpenSaysSoAndTheBridgeServes) {
    const int adb_server = listen_on_loopback(5037);
    BrokenLinkAssociation broken(desktop());
    const std::size_t mark = desktop().trace_mark();
    VelmoProcess& velmo = start_shown();
    const Balloon shown{
        "Velmo could not open the web app",
        "Starting the program Windows opens http and https links with (the default browser) "
        "failed: "};
    const std::string line =
        "opening the web app failed: the program Windows opens http and https links with (the "
        "default browser): ";
    const Rect icon = desktop().icon();
    const struct {
        const char* name;
        std::function<void()> request;
    } requests[] = {
        {"a left click", [&] { desktop().click(icon.centre_x(), icon.centre_y(), 1); }},
        {"Open",
         [&] {
             const auto menu = open_menu();
             ASSERT_TRUE(menu.has_value());
             choose(menu->open);
         }},
    };
    std::size_t attempts = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        r.request();
        ++attempts;
        EXPECT_TRUE(
            eventually([&] { return desktop().balloons(mark).size() == attempts; }, BALLOON_WAIT))
            << velmo.standard_error();
        const auto balloons = desktop().balloons(mark);
        ASSERT_EQ(balloons.size(), attempts) << ::testing::PrintToString(balloons);
        EXPECT_EQ(balloons.back().title, shown.title);
        EXPECT_TRUE(balloons.back().text.starts_with(shown.text)) << balloons.back().text;
        EXPECT_EQ(lines_starting(velmo.standard_error(), line), attempts) << velmo.standard_error();
        EXPECT_TRUE(velmo.opener_calls().empty());
        EXPECT_TRUE(velmo.running());
    }
    desktop().keep_screenshot("balloon without a browser");
    EXPECT_TRUE(desktop().tooltip_showing(tooltip(SERVING, ANSWERING, 0)).has_value());
    const auto ping = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200u);
    ::close(adb_server);
}

// The user's Run key with an access list that refuses new values, for the case; every access
// allowed again when it ends.
class RunKeyRefusingWrites {
  public:
    explicit RunKeyRefusingWrites(const WineDesktop& desktop) : desktop_(desktop) {
        int status = -1;
        desktop_.probe("deny-run-key-writes", &status);
        set_ = status == 0;
    }
    ~RunKeyRefusingWrites() {
        int status = -1;
        desktop_.probe("allow-run-key-writes", &status);
        EXPECT_EQ(status, 0);
    }
    RunKeyRefusingWrites(const RunKeyRefusingWrites&) = delete;
    RunKeyRefusingWrites& operator=(const RunKeyRefusingWrites&) = delete;

    bool set() const { return set_; }

  private:
    const WineDesktop& desktop_;
    bool set_ = false;
};

// A Run key that refuses the value: the program goes on, says which key and why, and the check
// mark shows the registration as it is, absent.
TEST_F(DesktopTest, RunAtStartupThatTheRunKeyRefusesSaysSoAndShowsTheRealState) {
    const int adb_server = listen_on_loopback(5037);
    delete_run_value();
    RunKeyRefusingWrites refusing(desktop());
    ASSERT_TRUE(refusing.set());
    VelmoProcess& velmo = start_shown();
    const std::size_t mark = desktop().trace_mark();
    const std::string location =
        R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run (value "Velmo"))";
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto menu = open_menu();
        ASSERT_TRUE(menu.has_value());
        choose(menu->run_at_startup);
        EXPECT_TRUE(
            eventually([&] { return desktop().balloons(mark).size() == attempt; }, BALLOON_WAIT))
            << velmo.standard_error();
        const auto balloons = desktop().balloons(mark);
        ASSERT_EQ(balloons.size(), attempt) << ::testing::PrintToString(balloons);
        EXPECT_EQ(balloons.back().title, "Velmo could not change \"Run at startup\"");
        EXPECT_TRUE(balloons.back().text.starts_with("Writing " + location + " failed: "))
            << balloons.back().text;
        EXPECT_EQ(
            lines_starting(velmo.standard_error(), "run at startup: writing " + location + ": "),
            attempt)
            << velmo.standard_error();
        EXPECT_FALSE(run_value().has_value());
        const auto shown = open_menu();
        ASSERT_TRUE(shown.has_value());
        EXPECT_FALSE(shows_check_mark(last_menu_shot_, shown->run_at_startup));
        dismiss_menu();
        EXPECT_TRUE(velmo.running());
    }
    ::close(adb_server);
}

TEST_F(DesktopTest, TheIconComesBackWhenTheTaskbarAnnouncesItself) {
    const int adb_server = listen_on_loopback(5037);
    VelmoProcess& velmo = start_shown();
    const std::size_t mark = desktop().trace_mark();
    // What Explorer broadcasts when it has started again, or when it draws its icons at another
    // size.
    int status = -1;
    desktop().probe("taskbar-created", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return desktop().icons_added(mark) == 1; }, PROGRAM_WAIT));
    EXPECT_TRUE(desktop().tooltip_showing(tooltip(SERVING, ANSWERING, 0)).has_value());
    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.standard_error(), "");
    ::close(adb_server);
}

}  // namespace
}  // namespace velmo::testing
