#include "adb/adb_link.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bridge_status.h"
#include "base/notifier.h"
#include "base/task_failure.h"

extern char** environ;

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The environment entry the launched server gets, whatever value our own environment has for it.
constexpr std::string_view ADB_ENVIRONMENT_NAME = "ADB_MDNS_OPENSCREEN";
constexpr const char* ADB_ENVIRONMENT_ENTRY = "ADB_MDNS_OPENSCREEN=1";
constexpr const char* NULL_DEVICE = "/dev/null";
// Where Linux reports the path of the running executable.
constexpr const char* OWN_EXECUTABLE_LINK = "/proc/self/exe";
// The largest port adb accepts in ANDROID_ADB_SERVER_PORT.
constexpr unsigned ADB_LARGEST_PORT = 65535;
// How much of a refused ANDROID_ADB_SERVER_PORT its diagnostic line shows: enough to recognise the
// mistake, while a value of any length still gives one short line.
constexpr std::size_t REFUSED_PORT_SHOWN = 40;
// The SDK's own places for its programs: the variables that name an SDK (the current one first),
// its directory of platform tools, and where Android Studio puts the SDK when asked nothing.
constexpr const char* SDK_VARIABLES[] = {"ANDROID_HOME", "ANDROID_SDK_ROOT"};
constexpr const char* HOME_VARIABLE = "HOME";
constexpr const char* SDK_PLATFORM_TOOLS = "platform-tools";
constexpr const char* STUDIO_DEFAULT_SDK = "Android/Sdk";

AdbResult failure(const boost::system::error_code& ec) {
    return std::unexpected(std::error_code(ec));
}
AdbResult failure(std::error_code ec) {
    return std::unexpected(ec);
}

// The value of environment entry `text` when it is one for `name`.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view name) {
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        return text.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Our environment with the one entry replaced or added, and a port that adb might read otherwise
// than we do, or refuse, replaced by the one we connect to. The strings live as long as
// `port_entry`.
std::vector<const char*> adb_server_environment(std::string& port_entry) {
    std::vector<const char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (entry_value(text, ADB_ENVIRONMENT_NAME)) {
            continue;
        }
        if (const auto port = entry_value(text, ADB_SERVER_PORT_VARIABLE); port && !port->empty()) {
            port_entry =
                std::string(ADB_SERVER_PORT_VARIABLE) + "=" + std::to_string(adb_server_port());
            entries.push_back(port_entry.c_str());
            continue;
        }
        entries.push_back(*entry);
    }
    entries.push_back(ADB_ENVIRONMENT_ENTRY);
    entries.push_back(nullptr);
    return entries;
}

// White space as the C library's isspace() sees it in the "C" locale, which adb runs in.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c, int base) {
    int value = base;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

// The value as a diagnostic line shows it: cut short, control characters, quotes and backslashes
// escaped, and bytes beyond ASCII escaped too when they are not UTF-8, so that the line stays one
// line of text.
std::string shown_value(std::string_view value) {
    const bool cut = value.size() > REFUSED_PORT_SHOWN;
    if (cut) {
        value = value.substr(0, REFUSED_PORT_SHOWN);
    }
    const bool utf8 = g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
    std::string shown;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            shown += '\\';
            shown += c;
        } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return cut ? shown + "..." : shown;
}

// Collects the exit status of one launched server so that no defunct process remains. It waits on
// the child's process descriptor instead of handling SIGCHLD or calling waitpid(-1): other parts of
// the program wait for children of their own, whose statuses must not be taken from them.
asio::awaitable<void> reap_when_exited(asio::posix::stream_descriptor process) {
    auto [ec] = co_await process.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        siginfo_t status{};
        ::waitid(P_PIDFD, static_cast<id_t>(process.native_handle()), &status, WEXITED);
    }
}

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link to it; the
// system call itself is the same. The descriptor is close-on-exec by the kernel's rule.
int open_process_descriptor(pid_t child) {
    return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
}

void start_exit_waiter(const asio::any_io_executor& executor, pid_t child) {
    const int descriptor = open_process_descriptor(child);
    if (descriptor >= 0) {
        asio::co_spawn(executor,
                       reap_when_exited(asio::posix::stream_descriptor(executor, descriptor)),
                       task_failure_reporter("adb exit waiter"));
        return;
    }
    // Kernels before 5.3 have no process descriptors: a thread of its own waits for this one child
    // instead.
    try {
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
        // Nothing is left that could reap the child without blocking a caller; it stays defunct
        // once it ends.
    }
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Why the launch by name failed, in the words a user searches for.
std::string describe_launch_by_name(std::error_code ec) {
    if (ec == std::errc::no_such_file_or_directory) {
        return quoted(ADB_PROGRAM) + " not found on PATH";
    }
    return "launching " + quoted(ADB_PROGRAM) + " from PATH failed: " + ec.message();
}

// The file "adb" in `directory`, as UTF-8 text, when it is a regular file we may execute (a link to
// one counts); otherwise why not, as `fallback_adb_program` says it.
std::expected<std::string, std::error_code> adb_program_in(const std::filesystem::path& directory) {
    auto joined = (directory / ADB_PROGRAM).native();
    if (!g_utf8_validate(joined.data(), static_cast<gssize>(joined.size()), nullptr)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // Only a program counts: a build tree holds the directory "adb" of our own sources' build
    // beside the executable, and launching that would fail with an error that hides the real
    // cause, that there is no adb.
    struct stat status {};
    if (::stat(joined.c_str(), &status) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(status.st_mode) || ::access(joined.c_str(), X_OK) != 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return joined;
}

// The program in `directory`, or why there is none in the words of a failure's explanation.
std::expected<std::string, std::string> describe_program_in(
    const std::filesystem::path& directory) {
    auto program = adb_program_in(directory);
    if (program) {
        return std::move(*program);
    }
    const auto ec = program.error();
    const auto file = (directory / ADB_PROGRAM).string();
    if (ec == std::errc::no_such_file_or_directory) {
        return std::unexpected("in " + directory.string());
    }
    if (ec == std::errc::is_a_directory) {
        return std::unexpected(file + " is a directory");
    }
    if (ec == std::errc::permission_denied) {
        return std::unexpected(file + " is not an executable file");
    }
    // A path that is not UTF-8 cannot be shown in a notification, nor safely in a line of text.
    if (ec == std::errc::illegal_byte_sequence) {
        return std::unexpected("its path is not valid UTF-8");
    }
    return std::unexpected(file + ": " + ec.message());
}

// An SDK directory from a variable: its value when that is an absolute path in UTF-8, otherwise
// why it names none. A relative path is refused rather than taken from our working directory,
// which differs between a start from a terminal and a start at login.
std::expected<std::filesystem::path, std::string> directory_from(const char* value,
                                                                 const std::string& subject) {
    if (value == nullptr) {
        return std::unexpected(subject + " is not set");
    }
    const std::string_view text(value);
    if (text.empty()) {
        return std::unexpected(subject + " is empty");
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::unexpected(subject + " is not valid UTF-8");
    }
    if (!text.starts_with('/')) {
        return std::unexpected(subject + " is a relative path: " + std::string(text));
    }
    return std::filesystem::path(text);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += part;
    }
    return joined;
}

std::expected<AdbConnection, AdbFailure> launch_failure(std::error_code ec,
                                                        const std::string& tried) {
    return std::unexpected(
        AdbFailure{ec, "no ADB server is running and none could be started: " + tried});
}

}  // namespace

std::expected<unsigned short, std::string> parse_adb_server_port(
    std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return ADB_SERVER_PORT;
    }
    // As adb's ParseInt does it: white space skipped, then hexadecimal only after a bare "0x",
    // otherwise decimal with an optional sign (as strtoll reads it); every character used up.
    std::string_view rest = *value;
    while (!rest.empty() && is_c_space(rest.front())) {
        rest.remove_prefix(1);
    }
    int base = 10;
    bool negative = false;
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        rest.remove_prefix(2);
    } else if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Only the range matters once the number is too large, so it stops growing there.
    unsigned number = 0;
    bool valid = !rest.empty();
    for (const char c : rest) {
        const int digit = digit_value(c, base);
        if (digit < 0) {
            valid = false;
            break;
        }
        number = std::min(number * static_cast<unsigned>(base) + static_cast<unsigned>(digit),
                          ADB_LARGEST_PORT + 1);
    }
    if (valid && !negative && number >= 1 && number <= ADB_LARGEST_PORT) {
        return static_cast<unsigned short>(number);
    }
    return std::unexpected(std::string(ADB_SERVER_PORT_VARIABLE) + "=\"" + shown_value(*value) +
                           "\" is not a number from 1 to " + std::to_string(ADB_LARGEST_PORT) +
                           " as adb requires; the ADB server is reached on " + ADB_SERVER_HOST +
                           ":" + std::to_string(ADB_SERVER_PORT) + " instead");
}

unsigned short adb_server_port() {
    static const unsigned short port = [] {
        const char* value = std::getenv(ADB_SERVER_PORT_VARIABLE);
        const auto parsed = parse_adb_server_port(
            value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().c_str());
            return ADB_SERVER_PORT;
        }
        return *parsed;
    }();
    return port;
}

std::expected<std::string, std::error_code> fallback_adb_program(
    const std::filesystem::path& executable) {
    if (!executable.has_parent_path()) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return adb_program_in(executable.parent_path());
}

std::vector<AdbProgramPlace> adb_program_places(
    const std::expected<std::filesystem::path, std::error_code>& executable,
    const EnvironmentLookup& variable) {
    std::vector<AdbProgramPlace> places;
    if (!executable) {
        places.push_back({"beside the program", std::unexpected("its own path is unavailable: " +
                                                                executable.error().message())});
    } else if (!executable->has_parent_path()) {
        places.push_back({"beside the program", std::unexpected("its own path has no directory: " +
                                                                executable->string())});
    } else {
        places.push_back({"beside the program", describe_program_in(executable->parent_path())});
    }
    for (const char* name : SDK_VARIABLES) {
        const auto sdk = directory_from(variable(name), "it");
        places.push_back(
            {"in $" + std::string(name),
             sdk ? describe_program_in(*sdk / SDK_PLATFORM_TOOLS) : std::unexpected(sdk.error())});
    }
    const auto home = directory_from(variable(HOME_VARIABLE), "$" + std::string(HOME_VARIABLE));
    places.push_back({"in ~/" + std::string(STUDIO_DEFAULT_SDK),
                      home ? describe_program_in(*home / STUDIO_DEFAULT_SDK / SDK_PLATFORM_TOOLS)
                           : std::unexpected(home.error())});
    return places;
}

asio::awaitable<AdbResult> try_connect_adb() {
    const auto executor = co_await asio::this_coro::executor;
    // Opened close-on-exec in the same call, so that a server launched by another thread meanwhile
    // cannot inherit it.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        co_return failure(std::error_code(errno, std::system_category()));
    }
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        co_return failure(ec);
    }
    // Non-blocking from the start, as its users only ever wait on the runtime: the connect would
    // otherwise switch the mode itself and a user would switch it again.
    socket.non_blocking(true, ec);
    if (ec) {
        co_return failure(ec);
    }
    const tcp::endpoint server(asio::ip::make_address_v4(ADB_SERVER_HOST), adb_server_port());
    std::tie(ec) = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return failure(ec);
    }
    co_return std::move(socket);
}

asio::awaitable<AdbResult> connect_adb_with_retry() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::uint32_t retries = 0;; ++retries) {
        auto connection = co_await try_connect_adb();
        if (connection || retries == ADB_CONNECT_RETRIES) {
            co_return std::move(connection);
        }
        pause.expires_after(ADB_RETRY_PAUSE);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::error_code start_adb_server(const asio::any_io_executor& executor,
                                 const std::string& program) {
    std::string port_entry;
    auto environment = adb_server_environment(port_entry);
    const char* arguments[] = {program.c_str(), "server", "nodaemon", nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        return {rc, std::system_category()};
    }
    rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return {rc, std::system_category()};
    }
    // The server's chatter goes nowhere; its input is ours. Every descriptor of ours is
    // close-on-exec already; closing all above the standard streams also covers one that another
    // library opened without that flag.
    rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, NULL_DEVICE, O_WRONLY, 0);
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    // We ignore SIGPIPE; the server must not inherit that, nor a signal mask of the thread that
    // launches it.
    sigset_t default_signals;
    sigset_t no_signals;
    ::sigemptyset(&default_signals);
    ::sigaddset(&default_signals, SIGPIPE);
    ::sigemptyset(&no_signals);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    }
    if (rc == 0) {
        rc =
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t child = -1;
    if (rc == 0) {
        auto* argv = const_cast<char* const*>(arguments);
        auto* envp = const_cast<char* const*>(environment.data());
        rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, envp)
                 : ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return {rc, std::system_category()};
    }
    start_exit_waiter(executor, child);
    return {};
}

asio::awaitable<std::expected<AdbConnection, AdbFailure>> open_adb_connection_explained() {
    if (auto connection = co_await try_connect_adb()) {
        co_return std::move(*connection);
    }
    const auto executor = co_await asio::this_coro::executor;
    std::string started = quoted(ADB_PROGRAM) + " from PATH";
    if (auto ec = start_adb_server(executor, ADB_PROGRAM)) {
        // A program started at login has the desktop session's PATH, which seldom holds the SDK's
        // tools: the places where the SDK itself puts adb come next, each tried until one launches.
        std::vector<std::string> tried{describe_launch_by_name(ec)};
        std::error_code own_path_error;
        auto executable = std::filesystem::read_symlink(OWN_EXECUTABLE_LINK, own_path_error);
        const auto places = adb_program_places(
            own_path_error ? std::expected<std::filesystem::path, std::error_code>(
                                 std::unexpected(own_path_error))
                           : std::move(executable),
            [](const char* name) { return std::getenv(name); });
        started.clear();
        for (const auto& place : places) {
            if (!place.program) {
                // Whatever stands there, it is no program: no launch is attempted.
                tried.push_back("no " + quoted(ADB_PROGRAM) + " " + place.name + " (" +
                                place.program.error() + ")");
                continue;
            }
            if (const auto launch = start_adb_server(executor, *place.program)) {
                ec = launch;
                tried.push_back("launching " + *place.program + " failed: " + launch.message());
                continue;
            }
            started = *place.program;
            break;
        }
        if (started.empty()) {
            co_return launch_failure(ec, join(tried, "; "));
        }
    }
    auto connection = co_await connect_adb_with_retry();
    if (!connection) {
        co_return std::unexpected(AdbFailure{
            connection.error(), "connecting to the ADB server failed: " + started +
                                    " was started but did not accept connections on " +
                                    ADB_SERVER_HOST + ":" + std::to_string(adb_server_port()) +
                                    " in time (" + connection.error().message() + ")"});
    }
    co_return std::move(*connection);
}

asio::awaitable<AdbResult> open_adb_connection() {
    auto connection = co_await open_adb_connection_explained();
    report_adb_server(connection.has_value());
    if (!connection) {
        co_return failure(connection.error().error);
    }
    co_return std::move(*connection);
}

asio::awaitable<void> adb_startup_probe() {
    // On success the connection is released here, closed without a byte sent or read.
    const auto connection = co_await open_adb_connection_explained();
    report_adb_server(connection.has_value());
    if (!connection) {
        std::string explanation = connection.error().explanation;
        std::fprintf(stderr, "adb startup probe: %s\n", explanation.c_str());
        explanation.front() = static_cast<char>(std::toupper(explanation.front()));
        notify_user(UserNotice::adb_server_unavailable, "Velmo cannot reach an ADB server",
                    explanation +
                        ". Relaying web pages to Android devices will not work until one runs; "
                        "the adb package provides it.");
    }
}

}  // namespace velmo
