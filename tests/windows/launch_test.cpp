// The Windows program launching the ADB server, under wine, with the stand-in adb.exe
// (stand_in_adb.cpp) in its place: found on the program's PATH, beside a copy of the program or in
// %ANDROID_HOME%\platform-tools, started as "adb server nodaemon" with the program's environment,
// on the port ANDROID_ADB_SERVER_PORT names; and a server already running used as it is. The
// stand-in records each start beside itself ("launches", "environment").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/adb_port_cases.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned short DEFAULT_ADB_PORT = 5037;

// A copy of the stand-in at `directory`/adb.exe, and what it records there.
class StandIn {
  public:
    explicit StandIn(fs::path directory) : directory_(std::move(directory)) {
        fs::create_directories(directory_);
        fs::copy_file(windows_stand_in_adb(), directory_ / "adb.exe");
    }

    const fs::path& directory() const { return directory_; }
    std::vector<std::string> launches() const {
        return split(read_file(directory_ / "launches"), '\n');
    }
    std::set<std::string> environment() const {
        const auto entries = split(read_file(directory_ / "environment"), '\0');
        return {entries.begin(), entries.end()};
    }

  private:
    fs::path directory_;
};

// Kills the stand-ins started from `directory` that run now, found by the image wine mapped from
// there; true when there were none. The program launches a server at each connection that finds
// none, so a second one may still be starting under wine when the case has ended the first; it
// would then take the port and answer the next case.
bool end_running_stand_ins(const fs::path& directory) {
    const std::string image = (directory / "adb.exe").string();
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            read_file(it->path() / "maps").find(image) != std::string::npos) {
            ::kill(std::stoi(name), SIGKILL);
            found = true;
        }
    }
    return !found;
}

// Ends the ADB server on `port` as adb's own client does ("host:kill"), and any other stand-in from
// `directory` still starting, then waits until the port is free, so that the cases after it find no
// server.
void kill_server(unsigned short port, const fs::path& directory) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    PlainPeer server(fd);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(server.write("0009host:kill"));
    EXPECT_EQ(server.read(4), "OKAY");
    EXPECT_TRUE(eventually([&] { return end_running_stand_ins(directory) && !port_open(port); }));
}

// The program, its search path holding `search_path` alone (a directory without "adb.exe" when
// empty), in front of no ADB server.
VelmoOptions options(const fs::path& search_path,
                     std::map<std::string, std::optional<std::string>> environment = {}) {
    environment["PATH"] = search_path.empty() ? "/nonexistent" : search_path.string();
    return {.arguments = {"--auto-run"}, .environment = std::move(environment)};
}

class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!under_wine()) {
            GTEST_SKIP() << "runs against the Windows program only (VELMO_WINDOWS_PROGRAM)";
        }
        ASSERT_FALSE(port_open(DEFAULT_ADB_PORT));
    }

    TempDir place_;
    asio::io_context io_;
};

TEST_F(LaunchTest, AdbOnPathIsLaunchedAsServerWithTheProgramsEnvironment) {
    const StandIn adb(place_.path() / "platform-tools");
    const std::string marker = "a value with spaces = and signs";
    {
        VelmoProcess velmo(options(adb.directory(), {{"VELMO_TEST_MARKER", marker}}));
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        expect_version_answer(io_);
        EXPECT_EQ(velmo.diagnostics(), "");
    }
    // The start-up probe and the page's session may each launch a server; the one that cannot
    // listen ends at once. Each was started the same way.
    const auto launches = adb.launches();
    ASSERT_FALSE(launches.empty());
    for (const auto& launch : launches) {
        EXPECT_TRUE(launch.ends_with("|2|server nodaemon")) << launch;
    }
    const auto environment = adb.environment();
    EXPECT_TRUE(environment.contains("ADB_MDNS_OPENSCREEN=1"));
    EXPECT_TRUE(environment.contains("VELMO_TEST_MARKER=" + marker));
    EXPECT_TRUE(environment.contains("VELMO_WEB_APP_ORIGIN=http://127.0.0.1:9"));
    // The program never stops a server it launched, not even when it ends.
    EXPECT_TRUE(port_open(DEFAULT_ADB_PORT));
    kill_server(DEFAULT_ADB_PORT, adb.directory());
}

TEST_F(LaunchTest, AdbBesideTheProgramIsLaunchedWhenPathHasNone) {
    const auto directory = place_.path() / "Velmo";
    const StandIn adb(directory);
    fs::copy_file(*windows_program(), directory / "velmo.exe");
    auto velmo_options = options({});
    velmo_options.executable = directory / "velmo.exe";
    {
        VelmoProcess velmo(velmo_options);
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        expect_version_answer(io_);
        EXPECT_EQ(velmo.diagnostics(), "");
    }
    const auto launches = adb.launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_TRUE(launches.front().ends_with("|2|server nodaemon")) << launches.front();
    kill_server(DEFAULT_ADB_PORT, adb.directory());
}

TEST_F(LaunchTest, AdbInAndroidHomeIsLaunchedWhenNoPlaceBeforeHasOne) {
    const auto sdk = place_.path() / "sdk";
    const StandIn adb(sdk / "platform-tools");
    {
        VelmoProcess velmo(options({}, {{"ANDROID_HOME", program_path(sdk)}}));
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        expect_version_answer(io_);
        EXPECT_EQ(velmo.diagnostics(), "");
    }
    const auto launches = adb.launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_TRUE(launches.front().ends_with("|2|server nodaemon")) << launches.front();
    kill_server(DEFAULT_ADB_PORT, adb.directory());
}

TEST_F(LaunchTest, RunningServerIsUsedWithoutLaunchingAnother) {
    const StandIn running(place_.path() / "running");
    const StandIn on_path(place_.path() / "on-path");
    const pid_t server =
        spawn_program({"wine", (running.directory() / "adb.exe").string(), "server", "nodaemon"},
                      {.program = "/usr/bin/wine"});
    ASSERT_TRUE(eventually([] { return port_open(DEFAULT_ADB_PORT); }, 10s));
    {
        VelmoProcess velmo(options(on_path.directory()));
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        expect_version_answer(io_);
        EXPECT_EQ(velmo.diagnostics(), "");
    }
    EXPECT_TRUE(on_path.launches().empty());
    kill_server(DEFAULT_ADB_PORT, running.directory());
    ::waitpid(server, nullptr, 0);
}

TEST_F(LaunchTest, ServerIsLaunchedAndReachedWhereAdbReadsItsPort) {
    for (const auto& c : adb_port_cases()) {
        SCOPED_TRACE(c.value);
        const StandIn adb(place_.path() / ("port-" + c.value));
        ASSERT_FALSE(port_open(c.port));
        {
            VelmoProcess velmo(options(adb.directory(), {{"ANDROID_ADB_SERVER_PORT", c.value}}));
            ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
            expect_version_answer(io_);
            EXPECT_TRUE(port_open(c.port));
            EXPECT_FALSE(port_open(c.other_port));
            EXPECT_EQ(velmo.diagnostics(), c.diagnostics);
        }
        EXPECT_TRUE(
            adb.environment().contains("ANDROID_ADB_SERVER_PORT=" + std::to_string(c.port)));
        kill_server(c.port, adb.directory());
    }
}

TEST_F(LaunchTest, StartupProbeNamesThePortItWaitedOn) {
    // An "adb" that ends at once, without listening.
    const StandIn adb(place_.path() / "bin");
    VelmoProcess velmo(options(
        adb.directory(), {{"ANDROID_ADB_SERVER_PORT", "5038"}, {"VELMO_STAND_IN_ADB", "exit"}}));
    const std::string line =
        "adb startup probe: connecting to the ADB server failed: \"adb\" from PATH was started "
        "but did not accept connections on 127.0.0.1:5038 in time (";
    ASSERT_TRUE(velmo.wait_for_error(line, 10s)) << velmo.standard_error();
    EXPECT_TRUE(velmo.diagnostics().starts_with(line)) << velmo.diagnostics();
    EXPECT_EQ(adb.launches().size(), 1u);
}

}  // namespace
}  // namespace velmo::testing
