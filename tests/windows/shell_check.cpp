// Checks the pieces of the Windows shell that stand on their own, under wine: the tray's texts cut
// to the room Windows gives them, the Run value's command line read back by the system's own
// parser, the registrar against the registry (under a scratch key of HKEY_CURRENT_USER, not the
// real Run key), and icon pictures drawn from RGBA and read back. Exits 0 when all hold; otherwise
// prints one line per failure and exits 1.
#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/windows/login_item.h"
#include "app/windows/tray.h"
#include "base/windows_text.h"
#include "key_access.h"

namespace {

int failures = 0;

void check(bool holds, const std::string& what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// The arguments the system's parser reads from `command_line`.
std::vector<std::wstring> parsed(const std::wstring& command_line) {
    int count = 0;
    wchar_t** split = CommandLineToArgvW(command_line.c_str(), &count);
    std::vector<std::wstring> arguments(split, split + (split == nullptr ? 0 : count));
    LocalFree(split);
    return arguments;
}

void check_fit_text() {
    const std::wstring emoji = L"\U0001F600";
    const struct {
        const char* name;
        std::wstring text;
        std::size_t room;
        std::wstring fitted;
    } cases[] = {
        {"short text", L"Velmo", 8, L"Velmo"},
        {"text that fills the room but for its NUL", L"1234567", 8, L"1234567"},
        {"one unit too long", L"12345678", 8, L"123456\u2026"},
        {"a surrogate pair across the cut", L"12345" + emoji + L"9", 8, L"12345\u2026"},
        {"a surrogate pair before the cut", L"1234" + emoji + L"89", 8,
         L"1234" + emoji + L"\u2026"},
        {"blanks at the cut", L"1234  \n890", 8, L"1234\u2026"},
        {"the tooltip's room", std::wstring(200, L'x'), velmo::TOOLTIP_ROOM,
         std::wstring(126, L'x') + L"\u2026"},
    };
    for (const auto& c : cases) {
        const std::wstring fitted = velmo::fit_text(c.text, c.room);
        check(fitted == c.fitted,
              std::string("fit_text: ") + c.name + ": got \"" + velmo::narrow(fitted) + "\"");
        check(fitted.size() < c.room, std::string("fit_text: ") + c.name + ": no room for NUL");
    }
}

void check_command_lines() {
    const std::wstring arguments[] = {
        L"--auto-run",
        L"",
        L"two words",
        L"a\"quote",
        L"back\\slash",
        L"trailing \\",
        L"slashes before\\\\\"quote",
        L"tab\there",
    };
    for (const auto& argument : arguments) {
        const auto read_back = parsed(L"program.exe " + velmo::quote_argument(argument));
        check(read_back.size() == 2 && read_back[1] == argument,
              "quote_argument: \"" + velmo::narrow(argument) + "\" is read back as it was");
    }
    check(velmo::quote_argument(L"--auto-run") == L"--auto-run",
          "quote_argument: a plain argument stays unquoted");

    // A path outside ASCII, as the registrar's UTF-8 settings carry it, comes back as Windows'
    // UTF-16.
    const std::wstring path =
        L"C:\\Users\\A User \u00e9\\AppData\\Local\\Programs\\Velmo\\velmo.exe";
    const velmo::LoginItemSettings settings{.application_name = "Velmo",
                                            .application_path = velmo::narrow(path),
                                            .arguments = {"--auto-run"}};
    const std::wstring command = velmo::run_command(settings);
    check(command == L"\"" + path + L"\" --auto-run",
          "run_command: the quoted path and --auto-run, got " + velmo::narrow(command));
    check(parsed(command) == std::vector<std::wstring>{path, L"--auto-run"},
          "run_command: read back as the path and --auto-run");
}

// A scratch key of the user's, removed before and after.
constexpr const wchar_t* SCRATCH_PARENT = L"Software\\Velmo shell check";
constexpr const wchar_t* SCRATCH_KEY = L"Software\\Velmo shell check\\Run";
constexpr const char* SCRATCH_PLACE = "Software\\Velmo shell check\\Run";

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    return path;
}

std::wstring value_data(const wchar_t* name) {
    wchar_t data[1024] = L"";
    DWORD size = sizeof data;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, SCRATCH_KEY, name, RRF_RT_REG_SZ, nullptr, data, &size);
    return status == ERROR_SUCCESS ? std::wstring(data) : L"(none)";
}

// A key whose access list refuses new values: the registration reads as absent, and adding it
// fails with the system's reason rather than pretending.
void check_refused_writes(const velmo::LoginItemRegistrar& registrar) {
    check(
        velmo::testing::set_key_access(SCRATCH_KEY, velmo::testing::WRITES_DENIED) == ERROR_SUCCESS,
        "registrar: writes denied");
    const auto registered = registrar.is_registered();
    check(registered.has_value() && !*registered,
          "registrar: a key that refuses writes can still be read");
    const std::error_code refused = registrar.add_registration();
    check(refused == std::errc::permission_denied,
          "registrar: adding under a key that refuses writes fails as access denied, got \"" +
              refused.message() + "\"");
    check(velmo::testing::set_key_access(SCRATCH_KEY, velmo::testing::ALL_ALLOWED) == ERROR_SUCCESS,
          "registrar: writes allowed again");
}

void check_registrar() {
    RegDeleteTreeW(HKEY_CURRENT_USER, SCRATCH_PARENT);
    const velmo::LoginItemSettings settings{.application_name = "Velmo",
                                            .application_path = velmo::narrow(own_path()),
                                            .arguments = {"--auto-run"}};
    auto registrar = velmo::LoginItemRegistrar::create(settings, SCRATCH_PLACE);
    check(registrar.has_value(), "registrar: created");
    if (!registrar) {
        return;
    }
    const auto registered = [&] {
        const auto answer = registrar->is_registered();
        check(answer.has_value(), "registrar: is_registered answers");
        return answer.value_or(false);
    };

    check(!registered(), "registrar: a missing key is no registration");
    check(!registrar->remove_registration(), "registrar: removing what is not there");
    check(!registrar->add_registration(), "registrar: adding creates the key");
    check(registered(), "registrar: registered after adding");
    check(value_data(L"Velmo") == velmo::run_command(settings),
          "registrar: the value holds the command, got " + velmo::narrow(value_data(L"Velmo")));
    check(!registrar->add_registration(), "registrar: adding again replaces the value");
    check(!registrar->remove_registration(), "registrar: removing");
    check(!registered(), "registrar: not registered after removing");

    // A value of the same name made by someone else, of another type, is a registration all the
    // same, and it is the one removed.
    const DWORD number = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, SCRATCH_KEY, L"Velmo", REG_DWORD, &number, sizeof number);
    check(registered(), "registrar: a value of another type counts");
    check(!registrar->remove_registration(), "registrar: removing a value of another type");
    check(!registered(), "registrar: gone after removing");

    const struct {
        const char* name;
        std::string path;
    } refused[] = {
        {"a relative path", "velmo.exe"},
        {"a path that does not exist", "C:\\nowhere\\velmo.exe"},
    };
    for (const auto& r : refused) {
        auto other = velmo::LoginItemRegistrar::create(
            {.application_name = "Velmo", .application_path = r.path}, SCRATCH_PLACE);
        check(other.has_value() && other->add_registration(),
              std::string("registrar: refuses ") + r.name);
        check(!registered(), std::string("registrar: nothing written for ") + r.name);
    }
    check(registrar->location() ==
              R"(HKEY_CURRENT_USER\Software\Velmo shell check\Run (value "Velmo"))",
          "registrar: the location names the key and the value, got " + registrar->location());
    check_refused_writes(*registrar);
    check(!velmo::LoginItemRegistrar::create({.application_name = "Velmo"}, SCRATCH_PLACE),
          "registrar: refuses an empty path");
    RegDeleteTreeW(HKEY_CURRENT_USER, SCRATCH_PARENT);
}

void check_pictures() {
    // Every alpha from transparent to opaque, and colours that differ in each channel, so that a
    // swapped channel or a premultiplied one shows.
    velmo::RgbaImage image{.width = 16, .height = 16};
    for (std::uint32_t i = 0; i < 16 * 16; ++i) {
        const auto byte = static_cast<std::uint8_t>(i);
        image.pixels.insert(image.pixels.end(),
                            {byte, static_cast<std::uint8_t>(255 - byte),
                             static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i % 256)});
    }
    const auto icon = velmo::icon_from_pixels(image);
    check(icon.has_value(), "pictures: an icon from RGBA");
    if (!icon) {
        return;
    }
    const auto read_back = velmo::icon_pixels(*icon);
    DestroyIcon(*icon);
    check(read_back.has_value(), "pictures: the icon's pixels");
    if (!read_back) {
        return;
    }
    check(read_back->width == 16 && read_back->height == 16, "pictures: the icon's size");
    // Fully transparent pixels carry no colour anyone sees: only their alpha must come back.
    bool same = read_back->pixels.size() == image.pixels.size();
    for (std::size_t at = 0; same && at < image.pixels.size(); at += 4) {
        const bool visible = image.pixels[at + 3] != 0;
        for (std::size_t c = visible ? 0 : 3; c < 4; ++c) {
            same = same && read_back->pixels[at + c] == image.pixels[at + c];
        }
    }
    check(same, "pictures: RGBA read back as it was drawn");
}

}  // namespace

int main() {
    check_fit_text();
    check_command_lines();
    check_registrar();
    check_pictures();
    return failures == 0 ? 0 : 1;
}
