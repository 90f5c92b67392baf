// The ADB Link's connection and launcher, called directly on an io_context. A fake "adb" records
// how it was started; a stand-in listener on 127.0.0.1:5037 plays the server's part where a case
// needs one.
#include "adb/adb_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/relay_peers.h"
#include "support/velmo_process.h"

extern char** environ;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

// Records, per launch, how the process was started: its program path and arguments (appended to
// "launches"), its exact environment, standard streams, open descriptors, signal state and process
// group. Each probe runs as a child with its own redirection, so that the shell's descriptors are
// seen as they were at the start (bash keeps only the script itself open, on descriptor 255). Then
// it exits without listening.
constexpr const char* FAKE_ADB = R"(#!/bin/bash
record="$FAKE_ADB_RECORD"
/bin/cat /proc/$$/environ > "$record/environ"
/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 > "$record/streams"
/bin/ls /proc/$$/fd > "$record/descriptors"
/bin/grep -E '^Sig(Blk|Ign):' /proc/$$/status > "$record/signals"
/bin/cat /proc/$$/stat > "$record/stat"
echo "$0|$#|$*" >> "$record/launches"
)";

constexpr std::uint64_t SIGPIPE_BIT = 1ULL << (SIGPIPE - 1);
constexpr std::uint64_t SIGUSR2_BIT = 1ULL << (SIGUSR2 - 1);

std::vector<std::string> lines(const std::string& text, char separator = '\n') {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line, separator);) {
        result.push_back(line);
    }
    return result;
}

std::uint64_t signal_mask(const std::string& signals, const std::string& name) {
    for (const auto& line : lines(signals)) {
        if (line.starts_with(name + ":")) {
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        }
    }
    return ~0ULL;
}

// Children of this process that have ended and not been reaped.
std::vector<pid_t> defunct_children() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = read_file(entry.path() / "stat");
        const auto end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(end_of_name + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() && state == 'Z') {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

class AdbLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // As in the program: SIGPIPE ignored. A blocked signal shows whether the child starts with
        // a clean mask.
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        for (const char* name : SAVED_VARIABLES) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        ::setenv("FAKE_ADB_RECORD", record_.path().c_str(), 1);
        ::setenv("PATH", empty_.path().c_str(), 1);
        // No SDK but those a case makes, and the default server port.
        ::unsetenv("ANDROID_HOME");
        ::unsetenv("ANDROID_SDK_ROOT");
        ::unsetenv("ANDROID_ADB_SERVER_PORT");
        ::setenv("HOME", home_.path().c_str(), 1);
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::unsetenv("ADB_MDNS_OPENSCREEN");
    }

    void put_fake_adb_on_path() {
        on_path_.write_executable("adb", FAKE_ADB);
        ::setenv("PATH", (on_path_.path().string() + ":" + empty_.path().string()).c_str(), 1);
    }

    std::vector<std::string> launches() const {
        return lines(read_file(record_.path() / "launches"));
    }
    std::string recorded(const char* name) const { return read_file(record_.path() / name); }

    // Plays the launched server's part: listens on 5037 once a launch has been recorded.
    std::jthread listen_after_launch() {
        return std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested() && !fs::exists(record_.path() / "launches")) {
                std::this_thread::sleep_for(1ms);
            }
            if (stop.stop_requested()) {
                return;
            }
            StandInAdbServer server;
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    // Runs everything on the io_context, the exit waiters of launched processes included, to the
    // end.
    void run_to_completion() {
        io_.restart();
        io_.run_for(10s);
        EXPECT_TRUE(io_.stopped())
            << "work left on the io_context (an exit waiter that never ends?)";
        EXPECT_TRUE(defunct_children().empty());
    }

    static constexpr const char* SAVED_VARIABLES[] = {
        "PATH", "HOME", "ANDROID_HOME", "ANDROID_SDK_ROOT", "ANDROID_ADB_SERVER_PORT"};

    asio::io_context io_;
    TempDir record_;
    TempDir on_path_;
    TempDir empty_;
    TempDir home_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AdbLinkTest, ListeningServerIsUsedAsItIsWithoutLaunching) {
    put_fake_adb_on_path();
    StandInAdbServer server;
    auto connection = run_until_done(io_, open_adb_connection());
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(connection->remote_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(connection->remote_endpoint().port(), 5037);
    EXPECT_TRUE(::fcntl(connection->native_handle(), F_GETFD) & FD_CLOEXEC);
    asio::ip::tcp::no_delay no_delay;
    asio::socket_base::keep_alive keep_alive;
    connection->get_option(no_delay);
    connection->get_option(keep_alive);
    EXPECT_FALSE(no_delay.value());
    EXPECT_FALSE(keep_alive.value());
    EXPECT_TRUE(launches().empty());
}

TEST_F(AdbLinkTest, StartupProbeClosesItsConnectionWithoutAByte) {
    put_fake_adb_on_path();
    StandInAdbServer server;
    run_until_done(io_, adb_startup_probe());
    auto probe = server.accept();
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->reads_end_of_stream());
    EXPECT_TRUE(launches().empty());
}

TEST_F(AdbLinkTest, LaunchedServerGetsItsArgumentsEnvironmentAndStreams) {
    const struct {
        const char* name;
        const char* preset;
    } cases[] = {{"variable absent", nullptr}, {"variable set to another value", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_.path() / "launches");
        if (c.preset) {
            ::setenv("ADB_MDNS_OPENSCREEN", c.preset, 1);
        }
        ::setenv("VELMO_TEST_MARKER", "a value with spaces = and signs", 1);
        put_fake_adb_on_path();
        // Our standard input is a pipe, so that the child's can be told from /dev/null.
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        const int saved_input = ::dup(STDIN_FILENO);
        ::dup2(input[0], STDIN_FILENO);
        const auto our_input = fs::read_symlink("/proc/self/fd/0").string();

        auto listener = listen_after_launch();
        auto connection = run_until_done(io_, open_adb_connection());
        listener = {};
        ::dup2(saved_input, STDIN_FILENO);
        for (int fd : {saved_input, input[0], input[1]}) {
            ::close(fd);
        }
        ASSERT_TRUE(connection.has_value()) << connection.error().message();
        connection->close();
        run_to_completion();

        EXPECT_EQ(launches(), std::vector<std::string>{(on_path_.path() / "adb").string() +
                                                       "|2|server nodaemon"});
        // The environment is ours, with the one entry replaced or added.
        std::multiset<std::string> expected;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("ADB_MDNS_OPENSCREEN=")) {
                expected.insert(*entry);
            }
        }
        expected.insert("ADB_MDNS_OPENSCREEN=1");
        const auto environment = lines(recorded("environ"), '\0');
        EXPECT_EQ(std::multiset<std::string>(environment.begin(), environment.end()), expected);

        EXPECT_EQ(lines(recorded("streams")),
                  (std::vector<std::string>{our_input, "/dev/null", "/dev/null"}));
        EXPECT_EQ(lines(recorded("descriptors")), (std::vector<std::string>{"0", "1", "2", "255"}));
        EXPECT_EQ(signal_mask(recorded("signals"), "SigIgn") & SIGPIPE_BIT, 0u);
        EXPECT_EQ(signal_mask(recorded("signals"), "SigBlk") & SIGUSR2_BIT, 0u);
        // Same process group and session as ours.
        std::istringstream stat(recorded("stat").substr(recorded("stat").rfind(')') + 2));
        char state;
        pid_t parent, group, session;
        stat >> state >> parent >> group >> session;
        EXPECT_EQ(parent, ::getpid());
        EXPECT_EQ(group, ::getpgrp());
        EXPECT_EQ(session, ::getsid(0));
    }
}

TEST_F(AdbLinkTest, ServerThatNeverListensFailsAfterElevenAttempts) {
    put_fake_adb_on_path();
    const auto start = std::chrono::steady_clock::now();
    auto connection = run_until_done(io_, open_adb_connection());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), std::errc::connection_refused) << connection.error().message();
    // Ten pauses of 50 ms between the attempts.
    EXPECT_GE(elapsed, 500ms);
    // Once the launched program has ended, its record is whole.
    run_to_completion();
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(AdbLinkTest, NoAdbAnywhereFailsWithTheFallbackLaunchError) {
    // PATH holds only an empty directory, and there is no "adb" beside this test's executable.
    ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "adb"));
    auto connection = run_until_done(io_, open_adb_connection());
    ASSERT_FALSE(connection.has_value());
    // A launch error, not a refused connection: no series of attempts followed.
    EXPECT_EQ(connection.error(), std::errc::no_such_file_or_directory)
        << connection.error().message();
    run_to_completion();
}

TEST_F(AdbLinkTest, FallbackIsOnlyARegularExecutableFileBesideTheProgram) {
    // A build tree has the directory "adb" beside the program; an installed program may have a
    // stray file of that name. Neither is a program to launch.
    TempDir dir;
    const auto program = dir.path() / "velmo";
    const auto beside = dir.path() / "adb";
    const auto real_adb = on_path_.write_executable("real-adb", FAKE_ADB);
    const struct {
        const char* name;
        std::function<void()> make;
        std::optional<std::errc> error;
    } cases[] = {
        {"nothing", [] {}, std::errc::no_such_file_or_directory},
        {"a directory", [&] { fs::create_directory(beside); }, std::errc::is_a_directory},
        {"a file that is not executable", [&] { std::ofstream(beside) << "#!/bin/sh\n"; },
         std::errc::permission_denied},
        {"a named pipe", [&] { ::mkfifo(beside.c_str(), 0700); }, std::errc::permission_denied},
        {"an executable file", [&] { dir.write_executable("adb", FAKE_ADB); }, std::nullopt},
        {"a link to an executable file", [&] { fs::create_symlink(real_adb, beside); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(beside);
        c.make();
        const auto fallback = fallback_adb_program(program);
        if (c.error) {
            ASSERT_FALSE(fallback.has_value()) << *fallback;
            EXPECT_EQ(fallback.error(), *c.error) << fallback.error().message();
        } else {
            ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
            EXPECT_EQ(*fallback, beside.string());
        }
    }
}

TEST_F(AdbLinkTest, FailureSaysWhichLaunchesWereTriedAndWhyEachFailed) {
    // The fallback beside this test's executable is absent, and HOME has no SDK unless a case makes
    // one. A program found is launched; when it cannot be, the next place is tried. A fake "adb"
    // that is launched never listens.
    const auto directory = fs::read_symlink("/proc/self/exe").parent_path();
    ASSERT_FALSE(fs::exists(directory / "adb"));
    TempDir sdk;
    const auto home = home_.path().string();
    const auto sdk_adb = sdk.path() / "platform-tools" / "adb";
    const auto home_adb = home_.path() / "Android" / "Sdk" / "platform-tools" / "adb";
    const std::string nothing_beside =
        "no \"adb\" beside the program (in " + directory.string() + ")";
    const std::string no_default_sdk =
        "no \"adb\" in ~/Android/Sdk (in " + home + "/Android/Sdk/platform-tools)";
    const struct {
        const char* name;
        std::function<void()> make;
        std::errc error;
        std::string explanation;
        std::vector<std::string> launches;
    } cases[] = {
        {"no adb anywhere",
         [] {},
         std::errc::no_such_file_or_directory,
         "no ADB server is running and none could be started: \"adb\" not found on PATH; " +
             nothing_beside +
             "; no \"adb\" in $ANDROID_HOME (it is not set); no \"adb\" in $ANDROID_SDK_ROOT (it "
             "is not set); " +
             no_default_sdk,
         {}},
        {"adb that never listens",
         [&] { put_fake_adb_on_path(); },
         std::errc::connection_refused,
         "connecting to the ADB server failed: \"adb\" from PATH was started but did not accept "
         "connections on 127.0.0.1:5037 in time (Connection refused)",
         {(on_path_.path() / "adb").string() + "|2|server nodaemon"}},
        {"an SDK's adb that cannot be launched, an SDK variable empty",
         [&] {
             // Executable, but neither a script nor a program the kernel knows.
             sdk.write_executable("platform-tools/adb", "garbage\n");
             ::setenv("ANDROID_HOME", sdk.path().c_str(), 1);
             ::setenv("ANDROID_SDK_ROOT", "", 1);
         },
         std::errc::executable_format_error,
         "no ADB server is running and none could be started: \"adb\" not found on PATH; " +
             nothing_beside + "; launching " + sdk_adb.string() +
             " failed: Exec format error; no \"adb\" in $ANDROID_SDK_ROOT (it is empty); " +
             no_default_sdk,
         {}},
        {"the default SDK's adb after one that cannot be launched",
         [&] {
             sdk.write_executable("platform-tools/adb", "garbage\n");
             ::setenv("ANDROID_SDK_ROOT", sdk.path().c_str(), 1);
             home_.write_executable("Android/Sdk/platform-tools/adb", FAKE_ADB);
         },
         std::errc::connection_refused,
         "connecting to the ADB server failed: " + home_adb.string() +
             " was started but did not accept connections on 127.0.0.1:5037 in time (Connection "
             "refused)",
         {home_adb.string() + "|2|server nodaemon"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PATH", empty_.path().c_str(), 1);
        ::unsetenv("ANDROID_HOME");
        ::unsetenv("ANDROID_SDK_ROOT");
        fs::remove_all(sdk.path() / "platform-tools");
        fs::remove_all(home_.path() / "Android");
        fs::remove(record_.path() / "launches");
        c.make();
        auto connection = run_until_done(io_, open_adb_connection_explained());
        ASSERT_FALSE(connection.has_value());
        EXPECT_EQ(connection.error().error, c.error) << connection.error().error.message();
        EXPECT_EQ(connection.error().explanation, c.explanation);
        // The launched program records its launch as it ends, which on a busy machine can be after
        // the link has given up waiting for it to listen.
        run_to_completion();
        EXPECT_EQ(launches(), c.launches);
    }
}

TEST_F(AdbLinkTest, CallsAtOnceEachLaunchAServer) {
    put_fake_adb_on_path();
    auto listener = listen_after_launch();
    std::optional<AdbResult> first;
    std::optional<AdbResult> second;
    const auto call = [](std::optional<AdbResult>& into) -> asio::awaitable<void> {
        into.emplace(co_await open_adb_connection());
    };
    asio::co_spawn(io_, call(first), asio::detached);
    asio::co_spawn(io_, call(second), asio::detached);
    run_to_completion();
    listener = {};
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(first->has_value());
    EXPECT_TRUE(second->has_value());
    EXPECT_EQ(launches().size(), 2u);
}

TEST_F(AdbLinkTest, StartFailsWithTheSystemErrorAndLeavesNoProcess) {
    const auto not_executable = on_path_.path() / "plain-file";
    std::ofstream(not_executable) << "not a program\n";
    const struct {
        std::string program;
        std::errc error;
    } cases[] = {
        {(empty_.path() / "adb").string(), std::errc::no_such_file_or_directory},
        {not_executable.string(), std::errc::permission_denied},
        {"adb", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(start_adb_server(io_.get_executor(), c.program), c.error);
    }
    run_to_completion();
}

}  // namespace
}  // namespace velmo::testing
