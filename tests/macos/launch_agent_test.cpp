// Start at login on macOS as a LaunchAgent, with HOME in a temporary directory: the property list
// the registrar writes, read back by Python's plistlib as launchd would read it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/macos/login_item.h"
#include "support/command.h"
#include "support/velmo_process.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// HOME set to `home` for the object's life.
class ScopedHome {
  public:
    explicit ScopedHome(const char* home) {
        if (const char* saved = std::getenv("HOME")) {
            saved_ = saved;
        }
        if (home != nullptr) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> saved_;
};

// The property list as plistlib reads it: its keys, then Label, RunAtLoad and each of
// ProgramArguments, one a line.
std::string read_back(const fs::path& plist) {
    const std::string command =
        "python3 -c 'import plistlib, sys\n"
        "p = plistlib.load(open(sys.argv[1], \"rb\"))\n"
        "print(\",\".join(sorted(p)), p[\"Label\"], p[\"RunAtLoad\"], *p[\"ProgramArguments\"], "
        "sep=\"\\n\")' " +
        testing::shell_quote(plist.string());
    return testing::run_command(command).output;
}

LoginItemRegistrar registrar_for(const fs::path& program) {
    const auto place = default_login_item_place();
    EXPECT_TRUE(place);
    return *LoginItemRegistrar::create({.application_name = std::string(LOGIN_ITEM_NAME),
                                        .application_path = program.string(),
                                        .arguments = {"--auto-run"}},
                                       place.value_or(""));
}

TEST(LaunchAgent, LaunchdReadsBackExactlyTheProgramAndItsArgument) {
    // Each name is one that XML or a shell would take for something else.
    const char* folders[] = {"Velmo",      "My Apps",      "say \"hi\" it's",
                             "R&D <beta>", "Ünïcødé 日本", "back\\slash\ttab"};
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        TempDir home;
        const ScopedHome scoped(home.path().c_str());
        const fs::path program = home.path() / folder / "Velmo.app/Contents/MacOS/velmo";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "";
        const auto registrar = registrar_for(program);
        const fs::path plist = home.path() / "Library/LaunchAgents/dev.velmo.Bridge.plist";
        EXPECT_EQ(registrar.location(), plist.string());

        EXPECT_EQ(registrar.is_registered(), false);
        ASSERT_FALSE(registrar.add_registration());
        EXPECT_EQ(registrar.is_registered(), true);
        EXPECT_EQ(read_back(plist), "Label,ProgramArguments,RunAtLoad\ndev.velmo.Bridge\nTrue\n" +
                                        program.string() + "\n--auto-run\n");
        EXPECT_EQ(fs::status(plist).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
    }
}

TEST(LaunchAgent, ReplacesAnExistingRegistrationAndRemovesIt) {
    TempDir home;
    const ScopedHome scoped(home.path().c_str());
    const fs::path program = home.path() / "velmo";
    std::ofstream(program) << "";
    const auto registrar = registrar_for(program);
    const fs::path agents = home.path() / "Library/LaunchAgents";
    fs::create_directories(agents);
    std::ofstream(agents / "dev.velmo.Bridge.plist") << "<plist><dict/></plist>\n";
    // Another program's agent is left alone.
    std::ofstream(agents / "com.example.other.plist") << "other";
    EXPECT_EQ(registrar.is_registered(), true)
        << "an existing registration counts, whatever it holds";

    ASSERT_FALSE(registrar.add_registration());
    EXPECT_EQ(read_back(agents / "dev.velmo.Bridge.plist"),
              "Label,ProgramArguments,RunAtLoad\ndev.velmo.Bridge\nTrue\n" + program.string() +
                  "\n--auto-run\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(agents), fs::directory_iterator()), 2)
        << "nothing is left beside the agents";

    ASSERT_FALSE(registrar.remove_registration());
    EXPECT_EQ(registrar.is_registered(), false);
    EXPECT_FALSE(registrar.remove_registration()) << "removing what is gone is no error";
    EXPECT_EQ(read_file(agents / "com.example.other.plist"), "other");
}

// Runs `attempt` in a child process as a user without root's right to write anywhere, and returns
// the error it reports.
int as_unprivileged_user(const std::function<std::error_code()>& attempt) {
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t NOBODY = 65534;
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            ::_exit(255);
        }
        ::_exit(attempt().value());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LaunchAgent, ReportsWhatItCannotDo) {
    TempDir home;
    const ScopedHome scoped(home.path().c_str());
    const fs::path program = home.path() / "velmo";
    std::ofstream(program) << "";
    ::chmod(home.path().c_str(), 0755);

    // A folder the user may not write: the registration fails and nothing is left behind.
    const fs::path agents = home.path() / "Library/LaunchAgents";
    fs::create_directories(agents);
    ::chmod(agents.c_str(), 0555);
    const auto registrar = registrar_for(program);
    EXPECT_EQ(as_unprivileged_user([&] { return registrar.add_registration(); }), EACCES);
    EXPECT_EQ(registrar.is_registered(), false);
    ::chmod(agents.c_str(), 0755);

    const struct {
        const char* name;
        std::string path;
        std::errc error;
    } cases[] = {
        {"relative program path", "Velmo.app/Contents/MacOS/velmo", std::errc::invalid_argument},
        {"missing program", "/nonexistent/velmo", std::errc::no_such_file_or_directory},
        // XML 1.0 cannot carry it, and a plist written without it would name another program.
        {"control character in the path", (home.path() / "a\x01b").string(),
         std::errc::illegal_byte_sequence},
    };
    std::ofstream(home.path() / "a\x01b") << "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto other = LoginItemRegistrar::create(
            {.application_name = "Velmo", .application_path = c.path}, agents.string());
        EXPECT_EQ(other->add_registration(), c.error);
        EXPECT_EQ(other->is_registered(), false);
    }
}

TEST(LaunchAgent, TheFolderIsTheHomesLaunchAgents) {
    const struct {
        const char* home;
        std::optional<std::string> place;
    } cases[] = {
        {"/Users/ann", "/Users/ann/Library/LaunchAgents"},
        {"/Users/a b", "/Users/a b/Library/LaunchAgents"},
        {"relative", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "unset");
        const ScopedHome scoped(c.home);
        const auto place = default_login_item_place();
        EXPECT_EQ(place ? std::optional(*place) : std::nullopt, c.place);
    }
}

TEST(XmlText, EscapesWhatXmlWouldReadOtherwise) {
    const struct {
        std::string text;
        std::optional<std::string> xml;
    } cases[] = {
        {"/Applications/Velmo.app", "/Applications/Velmo.app"},
        {"R&D <beta> \"q\" 'a'", "R&amp;D &lt;beta&gt; \"q\" 'a'"},
        {"]]>", "]]&gt;"},
        {"line\nnext\ttab", "line\nnext\ttab"},
        {"cr\r", "cr&#13;"},
        {"Ünïcødé", "Ünïcødé"},
        {std::string("nul\0", 4), std::nullopt},
        {"bell\a", std::nullopt},
        {"del\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto xml = xml_text(c.text);
        EXPECT_EQ(xml ? std::optional(*xml) : std::nullopt, c.xml);
    }
}

}  // namespace
}  // namespace velmo
