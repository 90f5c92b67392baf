// The bridge with Debian's real ADB server as its peer: already running, launched by the program
// through PATH, through the fallback beside a copy of the program or from an SDK, and on the port
// that ANDROID_ADB_SERVER_PORT names.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "support/adb_port_cases.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

extern char** environ;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

// Where Debian installs the real server.
constexpr const char* REAL_ADB = "/usr/bin/adb";
// A stand-in "adb" that records its start in the file "launches" beside itself, then becomes the
// real server.
constexpr const char* RECORDING_ADB = R"(#!/bin/bash
echo "$0|$#|$*" >> "$(/usr/bin/dirname "$0")/launches"
exec /usr/bin/adb "$@"
)";

std::string process_environment(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/environ");
}

// The live processes whose parent is `parent` and whose command name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

TEST(RealAdbTest, ServerLaunchedByTheBridgeAnswersAndOutlivesIt) {
    ASSERT_FALSE(port_open(5037));
    // The real adb is on the program's PATH; nothing listens, so the start-up probe or the relay
    // launches it.
    VelmoProcess velmo{{.arguments = {"--auto-run"}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
    asio::io_context io;
    expect_version_answer(io);

    // The start-up probe and the page's session each launch a server when they find none; when
    // both do, the one that cannot listen ends at once, and the one left is the server that
    // answered.
    std::vector<pid_t> servers;
    ASSERT_TRUE(eventually([&] {
        servers = children_named(velmo.pid(), "adb");
        return servers.size() == 1;
    })) << servers.size()
        << " servers";
    const auto environment = process_environment(servers.front());
    EXPECT_NE(environment.find(std::string("ADB_MDNS_OPENSCREEN=1\0", 22)), std::string::npos);
    EXPECT_EQ(velmo.diagnostics(), "");

    // The program never stops a server it launched, not even when it ends.
    velmo.stop();
    EXPECT_EQ(::kill(servers.front(), 0), 0);
    EXPECT_TRUE(port_open(5037));
    ::kill(servers.front(), SIGTERM);
}

TEST(RealAdbTest, RunningServerIsUsedWithoutLaunchingAnother) {
    TempDir home;
    const std::string home_entry = "HOME=" + home.path().string();
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("HOME=")) {
            environment.push_back(*entry);
        }
    }
    environment.push_back(const_cast<char*>(home_entry.c_str()));
    environment.push_back(nullptr);
    const char* arguments[] = {REAL_ADB, "server", "nodaemon", nullptr};
    pid_t server = -1;
    ASSERT_EQ(::posix_spawn(&server, REAL_ADB, nullptr, nullptr,
                            const_cast<char* const*>(arguments), environment.data()),
              0);
    ASSERT_TRUE(eventually([] { return port_open(5037); }));

    {
        VelmoProcess velmo{{.arguments = {"--auto-run"}}};
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        asio::io_context io;
        expect_version_answer(io);
        EXPECT_TRUE(children_named(velmo.pid(), "adb").empty());
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

// The one ADB server the program has launched, once the relay has worked: the start-up probe and a
// page's session may each launch one, and the one that cannot listen ends at once.
pid_t launched_server(VelmoProcess& velmo) {
    std::vector<pid_t> servers;
    EXPECT_TRUE(eventually([&] {
        servers = children_named(velmo.pid(), "adb");
        return servers.size() == 1;
    })) << servers.size()
        << " servers";
    return servers.empty() ? -1 : servers.front();
}

// Ends the program, then the server it launched, and waits until the server's port is free again.
void stop_with_server(VelmoProcess& velmo, pid_t server, unsigned short port) {
    velmo.stop();
    if (server > 0) {
        ::kill(server, SIGTERM);
    }
    EXPECT_TRUE(eventually([&] { return !port_open(port); }));
}

// A copy of the program in a directory of its own, with a fake "adb" beside it that records its
// start and then becomes the real server; the program's PATH finds no "adb".
class FallbackTest : public ::testing::Test {
  protected:
    fs::path install(const std::string& directory) {
        const auto program = place_.path() / directory / "velmo";
        fs::create_directories(program.parent_path());
        fs::copy_file(VELMO_BINARY, program);
        place_.write_executable(directory + "/adb", RECORDING_ADB);
        return program;
    }

    VelmoOptions options(const fs::path& program) {
        return {.arguments = {"--auto-run"},
                .environment = {{"PATH", "/nonexistent"}},
                .executable = program};
    }

    TempDir place_;
};

TEST_F(FallbackTest, AdbBesideTheExecutableIsLaunchedByItsFullPath) {
    const auto program = install("bin");
    VelmoProcess velmo(options(program));
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
    asio::io_context io;
    expect_version_answer(io);
    const auto launches = read_file(program.parent_path() / "launches");
    EXPECT_TRUE(
        launches.starts_with((program.parent_path() / "adb").string() + "|2|server nodaemon\n"))
        << launches;
    // The tests after this one need 5037 free, also when they run in this same process.
    stop_with_server(velmo, launched_server(velmo), 5037);
}

TEST_F(FallbackTest, ExecutableDirectoryThatIsNotUtf8LaunchesNothing) {
    // Such a path is fatal when the program starts; whatever the start-up probe reached meanwhile,
    // nothing is launched from that directory.
    const auto program = install("not-utf8-\xff\xfe");
    VelmoProcess velmo(options(program));
    const auto status = velmo.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(velmo.wait_for_error("not valid UTF-8")) << velmo.standard_error();
    EXPECT_FALSE(fs::exists(program.parent_path() / "launches"));
}

TEST(SdkTest, AdbInAndroidHomeIsLaunchedWhenNoPlaceBeforeHasOne) {
    ASSERT_FALSE(port_open(5037));
    // PATH finds no "adb", and beside the built program stands the build's directory "adb".
    TempDir sdk;
    const auto adb = sdk.write_executable("platform-tools/adb", RECORDING_ADB);
    VelmoProcess velmo{
        {.arguments = {"--auto-run"},
         .environment = {{"PATH", "/nonexistent"}, {"ANDROID_HOME", sdk.path().string()}}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
    asio::io_context io;
    expect_version_answer(io);
    const auto launches = read_file(adb.parent_path() / "launches");
    EXPECT_TRUE(launches.starts_with(adb.string() + "|2|server nodaemon\n")) << launches;
    const pid_t server = launched_server(velmo);
    EXPECT_EQ(velmo.diagnostics(), "");
    stop_with_server(velmo, server, 5037);
}

TEST(ServerPortTest, BridgeConnectsAndLaunchesWhereAdbReadsItsPort) {
    for (const auto& c : adb_port_cases()) {
        SCOPED_TRACE(c.value);
        ASSERT_FALSE(port_open(c.port));
        VelmoProcess velmo{
            {.arguments = {"--auto-run"}, .environment = {{"ANDROID_ADB_SERVER_PORT", c.value}}}};
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        asio::io_context io;
        expect_version_answer(io);
        const pid_t server = launched_server(velmo);
        EXPECT_TRUE(port_open(c.port));
        EXPECT_FALSE(port_open(c.other_port));
        const auto entry = "ANDROID_ADB_SERVER_PORT=" + std::to_string(c.port) + '\0';
        EXPECT_NE(process_environment(server).find(entry), std::string::npos);
        EXPECT_EQ(velmo.diagnostics(), c.diagnostics);
        stop_with_server(velmo, server, c.port);
    }
}

TEST(ServerPortTest, StartupProbeNamesThePortItWaitedOn) {
    // An "adb" that ends at once, without listening.
    TempDir bin;
    bin.write_executable("adb", "#!/bin/sh\n");
    VelmoProcess velmo{
        {.arguments = {"--auto-run"},
         .environment = {{"PATH", bin.path().string()}, {"ANDROID_ADB_SERVER_PORT", "5038"}}}};
    const std::string line =
        "adb startup probe: connecting to the ADB server failed: \"adb\" from PATH was started "
        "but did not accept connections on 127.0.0.1:5038 in time (Connection refused)\n";
    ASSERT_TRUE(velmo.wait_for_error(line)) << velmo.standard_error();
    EXPECT_EQ(velmo.diagnostics(), line);
}

}  // namespace
}  // namespace velmo::testing
