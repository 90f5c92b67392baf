#include "adb/adb_link.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string_view>
#include <vector>

#include "adb/adb_places.h"
#include "base/bridge_status.h"
#include "base/environment.h"
#include "base/notifier.h"
#include "base/process.h"
#include "base/socket_io.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The environment entry the launched server gets, whatever value our own environment has for it.
constexpr const char* ADB_ENVIRONMENT_NAME = "ADB_MDNS_OPENSCREEN";
constexpr const char* ADB_ENVIRONMENT_VALUE = "1";
// The largest port adb accepts in ANDROID_ADB_SERVER_PORT.
constexpr unsigned ADB_LARGEST_PORT = 65535;
// How much of a refused ANDROID_ADB_SERVER_PORT its diagnostic line shows: enough to recognise the
// mistake, while a value of any length still gives one short line.
constexpr std::size_t REFUSED_PORT_SHOWN = 40;
// The SDK's directory of platform tools, in each of its places (adb_places.h).
constexpr const char* SDK_PLATFORM_TOOLS = "platform-tools";

AdbResult failure(const boost::system::error_code& ec) {
    return std::unexpected(std::error_code(ec));
}
AdbResult failure(std::error_code ec) {
    return std::unexpected(ec);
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
    const bool utf8 = is_valid_utf8(value);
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

// The program in `directory`, or why there is none in the words of a failure's explanation.
std::expected<std::string, std::string> describe_program_in(
    const std::filesystem::path& directory) {
    auto program = adb_program_in(directory);
    if (program) {
        return std::move(*program);
    }
    const auto ec = program.error();
    const auto file = utf8_text(adb_program_path_in(directory));
    if (ec == std::errc::no_such_file_or_directory) {
        return std::unexpected("in " + utf8_text(directory));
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
    if (!is_valid_utf8(text)) {
        return std::unexpected(subject + " is not valid UTF-8");
    }
    auto directory = path_from_utf8(text);
    if (!directory.is_absolute()) {
        return std::unexpected(subject + " is a relative path: " + std::string(text));
    }
    return directory;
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
        const auto value = environment_value(ADB_SERVER_PORT_VARIABLE);
        const auto parsed = parse_adb_server_port(value);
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
                                                                utf8_text(*executable))});
    } else {
        places.push_back({"beside the program", describe_program_in(executable->parent_path())});
    }
    for (const auto& place : sdk_places()) {
        auto sdk = directory_from(variable(place.variable), place.subject);
        if (sdk && *place.below != '\0') {
            *sdk /= path_from_utf8(place.below);
        }
        places.push_back({place.name, sdk ? describe_program_in(*sdk / SDK_PLATFORM_TOOLS)
                                          : std::unexpected(sdk.error())});
    }
    return places;
}

asio::awaitable<AdbResult> try_connect_adb() {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // Opened so that a server launched by another thread meanwhile cannot inherit it.
    const auto opened = open_socket(tcp::v4().family(), tcp::v4().type(), tcp::v4().protocol());
    if (!opened) {
        co_return failure(opened.error());
    }
    boost::system::error_code ec;
    socket.assign(tcp::v4(), *opened, ec);
    if (ec) {
        close_socket(*opened);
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
    ProgramStart start{.arguments = {program, "server", "nodaemon"},
                       .environment = {{ADB_ENVIRONMENT_NAME, ADB_ENVIRONMENT_VALUE}}};
    // A port that adb might read otherwise than we do, or refuse, is replaced by the one we
    // connect to.
    if (const auto port = environment_value(ADB_SERVER_PORT_VARIABLE); port && !port->empty()) {
        start.environment.emplace_back(ADB_SERVER_PORT_VARIABLE, std::to_string(adb_server_port()));
    }
    auto child = start_program(start);
    if (!child) {
        return child.error();
    }
    watch_process_exit(executor, std::move(*child), "adb exit waiter");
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
        // The values live as long as the places are being made.
        std::list<std::string> values;
        const auto places =
            adb_program_places(own_executable(), [&values](const char* name) -> const char* {
                auto value = environment_value(name);
                return value ? values.emplace_back(std::move(*value)).c_str() : nullptr;
            });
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
