// The ADB Link: connections to the local ADB server, which is launched when none answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmo {

// The ADB server's endpoint, as a literal address so that no name lookup takes place. The port is
// adb's own default, used when ANDROID_ADB_SERVER_PORT names no other (see adb_server_port()).
inline constexpr const char* ADB_SERVER_HOST = "127.0.0.1";
inline constexpr unsigned short ADB_SERVER_PORT = 5037;
// Where adb itself, client and server alike, takes its server's port from; developers set it to run
// two SDKs side by side or to get out of another program's way.
inline constexpr const char* ADB_SERVER_PORT_VARIABLE = "ANDROID_ADB_SERVER_PORT";
// Launched by name through PATH, and the file name looked for in the places after it ("adb.exe"
// on Windows).
inline constexpr const char* ADB_PROGRAM = "adb";
// A freshly launched server needs 100 to 350 ms to listen the first time, while it makes its key:
// 11 attempts 50 ms apart cover that with room to spare, and a server that never comes up costs a
// caller about half a second.
inline constexpr std::uint32_t ADB_CONNECT_RETRIES = 10;
inline constexpr std::chrono::milliseconds ADB_RETRY_PAUSE{50};

using AdbConnection = boost::asio::ip::tcp::socket;
using AdbResult = std::expected<AdbConnection, std::error_code>;

// The port that adb makes of a value of ANDROID_ADB_SERVER_PORT, read as adb 29 reads it: unset or
// empty means ADB_SERVER_PORT; otherwise, after leading white space, "0x" or "0X" and hexadecimal
// digits, or an optional sign and decimal digits, with nothing after them, giving 1 to 65535. A
// value adb refuses gives the one diagnostic line (without its newline) that says so, and the
// caller then uses ADB_SERVER_PORT.
std::expected<unsigned short, std::string> parse_adb_server_port(
    std::optional<std::string_view> value);

// The ADB server's port that every connection and launch uses: ANDROID_ADB_SERVER_PORT as
// `parse_adb_server_port` reads it, taken from our environment once, at the first call, which also
// writes the diagnostic line of a refused value. Callable from any thread.
unsigned short adb_server_port();

// A fresh connection to the ADB server, owned by the caller from then on, or the failing step's
// error. When the first attempt fails, one "adb server nodaemon" is launched (by name through PATH,
// or, only if that launch fails, from the first of `adb_program_places` whose program launches) and
// the connection is retried by `connect_adb_with_retry`. Calls are independent: nothing is
// remembered between them. Runs on the caller's executor, which also runs the exit waiter of a
// launched server. Whether a server was had is published as the bridge's status
// (report_adb_server).
boost::asio::awaitable<AdbResult> open_adb_connection();

// Why `open_adb_connection_explained` found no ADB server: the error that `open_adb_connection`
// returns, and in words what was tried and why each step failed, for a user to act on.
struct AdbFailure {
    // Without a server launched: the error of the last launch attempted (by name through PATH when
    // no other place held a program).
    std::error_code error;
    // For example: no ADB server is running and none could be started: "adb" not found on PATH;
    // no "adb" beside the program (in /opt/velmo); no "adb" in $ANDROID_HOME (it is not set); ...
    std::string explanation;
};

// `open_adb_connection`, with a failure that says which launches were tried and why each failed.
boost::asio::awaitable<std::expected<AdbConnection, AdbFailure>> open_adb_connection_explained();

// Run once at server start as a detached task: makes sure an ADB server listens before the first
// page needs one. Opens a connection and closes it at once without a byte sent. When that fails it
// writes one diagnostic line and shows the user one desktop notification, as nothing will work
// without an ADB server. Its outcome is published as the bridge's status, like a connection's.
boost::asio::awaitable<void> adb_startup_probe();

// The fallback launch's program: the file "adb" ("adb.exe" on Windows) in the directory of
// `executable`, as UTF-8 text, when it is a regular file we may execute (a link to one counts).
// Otherwise there is none, and the error says why: not found, a directory (is_a_directory),
// something else that is no executable file (permission_denied), or a path with no parent or not
// valid UTF-8.
std::expected<std::string, std::error_code> fallback_adb_program(
    const std::filesystem::path& executable);

// A place where an "adb" program may stand, tried when the launch by name through PATH fails.
struct AdbProgramPlace {
    // How a failure names the place: "beside the program", "in $ANDROID_HOME",
    // "in $ANDROID_SDK_ROOT" or "in ~/Android/Sdk" (on Windows "in %ANDROID_HOME%",
    // "in %ANDROID_SDK_ROOT%" or "in %LOCALAPPDATA%\Android\Sdk").
    std::string name;
    // The program to launch there, as UTF-8 text, a regular file we may execute (a link to one
    // counts); or why there is none, in words such as "in /opt/sdk/platform-tools" (not found
    // there), "/opt/sdk/platform-tools/adb is a directory" or "it is not set".
    std::expected<std::string, std::string> program;
};

// The value of an environment variable, null when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The places after PATH, in the order they are tried: beside `executable` (our own path, or why it
// is unavailable), then platform-tools/adb in the SDK that $ANDROID_HOME names, in the one that
// $ANDROID_SDK_ROOT names, and in Android Studio's default SDK, $HOME/Android/Sdk
// (%LOCALAPPDATA%\Android\Sdk on Windows). A variable that is unset, empty, a relative path or
// not UTF-8 gives no program. Looks at the file system only.
std::vector<AdbProgramPlace> adb_program_places(
    const std::expected<std::filesystem::path, std::error_code>& executable,
    const EnvironmentLookup& variable);

// One connection attempt to 127.0.0.1 on adb_server_port(), with no time limit of its own. The
// socket is close-on-exec and in non-blocking mode, and has no socket option set.
boost::asio::awaitable<AdbResult> try_connect_adb();

// Up to 1 + ADB_CONNECT_RETRIES attempts with ADB_RETRY_PAUSE between consecutive ones (a timer,
// never a sleeping thread); the first success, or the last attempt's error.
boost::asio::awaitable<AdbResult> connect_adb_with_retry();

// Creates the process `program server nodaemon` (a bare name is looked up in our PATH, a text with
// a slash is a path) with our whole environment plus ADB_MDNS_OPENSCREEN=1 and, when our
// ANDROID_ADB_SERVER_PORT has a value, that variable set to adb_server_port() in decimal, so that
// the server listens where we connect even when adb would refuse our value; standard output and
// error on /dev/null, standard input inherited, SIGPIPE at its default action and no other
// descriptor of ours (on Windows: adb.exe, all three on NUL, no console window and no handle of
// ours; see start_program). Returns as soon as the process exists, or the system's error; never
// waits for the server. The child is reaped by an exit waiter running on `executor` and is never
// killed.
std::error_code start_adb_server(const boost::asio::any_io_executor& executor,
                                 const std::string& program);

}  // namespace velmo
