// Start at login as an XDG autostart entry, and the desktop entry and icon that installing the
// program puts in place, each read back by the desktop's own tools: GLib's desktop entry parser and
// desktop-file-validate.
#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/linux/login_item.h"
#include "support/command.h"
#include "support/velmo_process.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// The command line a desktop reads from an entry: GLib's key-file reading of Exec, then its
// argument splitting, as GDesktopAppInfo does (which itself refuses entries whose program is not
// installed).
std::vector<std::string> parsed_command_line(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> arguments;
    GError* error = nullptr;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP,
                                            G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, &error)) {
            arguments.assign(argv, argv + argc);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_key_file_free(file);
    return arguments;
}

TEST(AutostartEntry, QuotesTheProgramPathSoTheDesktopRunsExactlyIt) {
    const struct {
        std::string path;
        std::string exec;
    } cases[] = {
        {"/usr/bin/velmo", "/usr/bin/velmo --auto-run"},
        {"/opt/My Apps/velmo", "\"/opt/My Apps/velmo\" --auto-run"},
        {"/opt/a\"b/velmo", "\"/opt/a\\\\\"b/velmo\" --auto-run"},
        {"/opt/$HOME/`x`/velmo", "\"/opt/\\\\$HOME/\\\\`x\\\\`/velmo\" --auto-run"},
        {"/opt/back\\slash/velmo", "\"/opt/back\\\\\\\\slash/velmo\" --auto-run"},
        {"/opt/100%/velmo", "/opt/100%%/velmo --auto-run"},
        {"/opt/it's/velmo", "\"/opt/it's/velmo\" --auto-run"},
        {"/opt/caf\xc3\xa9 #1/velmo", "\"/opt/caf\xc3\xa9 #1/velmo\" --auto-run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const LoginItemSettings settings{
            .application_name = "Velmo", .application_path = c.path, .arguments = {"--auto-run"}};
        const std::string text = autostart_entry(settings);
        EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;

        TempDir dir;
        const fs::path entry = dir.path() / "Velmo.desktop";
        std::ofstream(entry) << text;
        const auto validation = run_command("desktop-file-validate " + shell_quote(entry.string()));
        EXPECT_EQ(validation.exit_status, 0) << validation.output;
        EXPECT_EQ(validation.output, "");
        // What the desktop will run. GLib turns "%%" back into "%" only when it launches, so
        // compare with that.
        std::vector<std::string> expected{c.path, "--auto-run"};
        if (c.path.find('%') != std::string::npos) {
            expected[0] = "/opt/100%%/velmo";
        }
        EXPECT_EQ(parsed_command_line(entry), expected);
    }
}

TEST(LoginItemRegistrar, AddsReplacesAndRemovesTheEntry) {
    TempDir dir;
    const fs::path autostart = dir.path() / "config" / "autostart";
    auto registrar = LoginItemRegistrar::create({.application_name = "Velmo",
                                                 .application_path = VELMO_BINARY,
                                                 .arguments = {"--auto-run"}},
                                                autostart.string());
    ASSERT_TRUE(registrar);
    const fs::path entry = registrar->location();
    EXPECT_EQ(entry, autostart / "Velmo.desktop");

    EXPECT_EQ(registrar->is_registered(), false);
    // Adding creates the missing directories; adding again replaces a stale entry whole.
    ASSERT_FALSE(registrar->add_registration());
    EXPECT_EQ(registrar->is_registered(), true);
    std::ofstream(entry) << "[Desktop Entry]\nExec=/old/path\n";
    ASSERT_FALSE(registrar->add_registration());
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("\nExec=" + std::string(VELMO_BINARY) + " --auto-run\n"), std::string::npos)
        << text;
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Nothing is left beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);

    ASSERT_FALSE(registrar->remove_registration());
    EXPECT_EQ(registrar->is_registered(), false);
    EXPECT_FALSE(registrar->remove_registration()) << "removing what is gone is no error";
}

TEST(LoginItemRegistrar, ReportsWhatItCannotDo) {
    TempDir dir;
    const fs::path blocked = dir.path() / "file";
    std::ofstream(blocked) << "not a directory";

    EXPECT_EQ(LoginItemRegistrar::create({.application_name = "", .application_path = "/bin/true"},
                                         dir.path().string())
                  .error(),
              std::errc::invalid_argument);
    EXPECT_EQ(LoginItemRegistrar::create({.application_name = "Velmo", .application_path = ""},
                                         dir.path().string())
                  .error(),
              std::errc::invalid_argument);

    const struct {
        const char* name;
        std::string path;
        fs::path directory;
        std::errc error;
    } cases[] = {
        {"relative program path", "build/velmo", dir.path(), std::errc::invalid_argument},
        {"missing program", "/nonexistent/velmo", dir.path(), std::errc::no_such_file_or_directory},
        {"directory blocked by a file", VELMO_BINARY, blocked / "autostart",
         std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registrar = LoginItemRegistrar::create(
            {.application_name = "Velmo", .application_path = c.path}, c.directory.string());
        ASSERT_TRUE(registrar);
        EXPECT_EQ(registrar->add_registration(), c.error);
    }

    auto registrar = LoginItemRegistrar::create(
        {.application_name = "Velmo", .application_path = VELMO_BINARY}, blocked.string());
    EXPECT_EQ(registrar->is_registered().error(), std::errc::not_a_directory);
}

TEST(AutostartDirectory, FollowsTheBaseDirectoryRules) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string config = saved_config ? saved_config : "";
    const std::string home = saved_home ? saved_home : "";
    const struct {
        const char* config;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart"},
        {nullptr, "/home/u", "/home/u/.config/autostart"},
        {"", "/home/u", "/home/u/.config/autostart"},
        {"relative", "/home/u", "/home/u/.config/autostart"},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        c.config ? ::setenv("XDG_CONFIG_HOME", c.config, 1) : ::unsetenv("XDG_CONFIG_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        const auto directory = autostart_directory();
        if (c.expected) {
            EXPECT_EQ(directory, fs::path(c.expected));
        } else {
            EXPECT_FALSE(directory);
        }
    }
    saved_config ? ::setenv("XDG_CONFIG_HOME", config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(Installation, PutsAValidDesktopEntryAndTheIconInPlace) {
    TempDir prefix;
    const auto install = run_command("cmake --install '" VELMO_BUILD_DIR "' --prefix " +
                                     shell_quote(prefix.path().string()));
    ASSERT_EQ(install.exit_status, 0) << install.output;

    const fs::path entry = prefix.path() / "share/applications/dev.velmo.Bridge.desktop";
    const auto validation = run_command("desktop-file-validate " + shell_quote(entry.string()));
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    EXPECT_EQ(validation.output, "");
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("\nCategories=Development;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=dev.velmo.Bridge\n"), std::string::npos) << text;

    // The entry runs the installed program by name, as found on PATH.
    EXPECT_EQ(parsed_command_line(entry), std::vector<std::string>{"velmo"});
    EXPECT_TRUE(fs::exists(prefix.path() / "bin/velmo"));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const auto icon = prefix.path() / "share/icons/hicolor" /
                          (std::to_string(size) + "x" + std::to_string(size)) /
                          "apps/dev.velmo.Bridge.png";
        EXPECT_TRUE(fs::exists(icon)) << icon;
    }
    EXPECT_EQ(read_file(prefix.path() / "share/icons/hicolor/512x512/apps/dev.velmo.Bridge.png"),
              read_file(VELMO_ICON_PNG));
}

}  // namespace
}  // namespace velmo
