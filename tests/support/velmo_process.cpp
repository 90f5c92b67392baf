#include "support/velmo_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write_executable(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return file;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<fs::path> windows_program() {
    const char* program = std::getenv("VELMO_WINDOWS_PROGRAM");
    if (program == nullptr || *program == '\0') {
        return std::nullopt;
    }
    return fs::path(program);
}

fs::path windows_stand_in_adb() {
    const auto program = windows_program();
    if (!program) {
        throw std::runtime_error("VELMO_WINDOWS_PROGRAM names no Windows program");
    }
    return program->parent_path() / "stand-ins" / "adb.exe";
}

std::string program_path(const fs::path& path) {
    if (!under_wine()) {
        return path.string();
    }
    std::string windows = "Z:" + fs::absolute(path).lexically_normal().string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

std::set<std::string> socket_inodes(const std::string& process) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + process + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ignored;
        const auto target = fs::read_symlink(it->path(), ignored).string();
        if (target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

std::vector<TcpSocket> tcp_table() {
    constexpr unsigned LISTEN_STATE = 0x0a;
    const auto port = [](const std::string& endpoint) {
        return static_cast<unsigned short>(
            std::stoul(endpoint.substr(endpoint.find(':') + 1), nullptr, 16));
    };
    std::vector<TcpSocket> sockets;
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, far, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> far >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        sockets.push_back({.socket = {.local_port = port(local),
                                      .far_port = port(far),
                                      .listening = std::stoul(state, nullptr, 16) == LISTEN_STATE},
                           .inode = inode});
    }
    return sockets;
}

std::vector<HeldSocket> sockets_held_elsewhere() {
    const auto own = socket_inodes("self");
    std::vector<HeldSocket> held;
    for (const auto& entry : tcp_table()) {
        // A socket no process holds any more (closing, or in TIME_WAIT) has inode 0.
        if (entry.inode != "0" && !own.contains(entry.inode)) {
            held.push_back(entry.socket);
        }
    }
    return held;
}

std::size_t open_resources(pid_t pid) {
    if (!under_wine()) {
        return open_descriptors(pid);
    }
    constexpr unsigned short BRIDGE_PORT = 15037;
    const auto held = sockets_held_elsewhere();
    return std::ranges::count_if(
        held, [](const HeldSocket& s) { return s.local_port == BRIDGE_PORT && !s.listening; });
}

bool port_open(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

int listen_on_loopback(unsigned short port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

// Where Debian installs wine's launcher.
constexpr const char* WINE = "/usr/bin/wine";

// Records its arguments and whether the bridge's port is bound at the moment of the call.
constexpr const char* FAKE_OPENER = R"(#!/bin/bash
state=unbound
if (exec 3<>/dev/tcp/127.0.0.1/15037) 2>/dev/null; then state=bound; fi
echo "$* $state" >> "$(dirname "$0")/../opener.log"
)";

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> arguments;
    for (const auto& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int append = O_WRONLY | O_CREAT | O_APPEND;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, options.output.empty() ? "/dev/null" : options.output.c_str(), append, 0600);
    if (options.error.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, options.error.c_str(), append, 0600);
    }
    if (!options.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.own_process_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int result =
        options.program.empty()
            ? posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), envp.data())
            : posix_spawn(&pid, options.program.c_str(), &actions, &attributes, arguments.data(),
                          envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(result));
    }
    return pid;
}

namespace {

// Under wine a program takes about half a second to start, longer on a busy machine, and the
// program's start-up probe gives a server it launched about as long to listen (adb's own start
// time): the stand-in server is started first, so that the race stays out of the cases that are not
// about the launch (those give a search path of their own). It serves until the case ends.
void start_stand_in_server() {
    constexpr unsigned short DEFAULT_ADB_PORT = 5037;
    // Read off the table, never by connecting: a test's own server on the port counts the
    // connections it is given.
    const auto listening = [] {
        return std::ranges::any_of(tcp_table(), [](const TcpSocket& row) {
            return row.socket.listening && row.socket.local_port == DEFAULT_ADB_PORT;
        });
    };
    if (listening()) {
        return;
    }
    // What it writes (why it could not listen, say) is kept for the failure's text.
    const auto log = std::filesystem::temp_directory_path() /
                     ("velmo-stand-in-adb-" + std::to_string(::getpid()) + ".log");
    spawn_program({"wine", windows_stand_in_adb().string(), "server", "nodaemon"},
                  {.output = log, .program = WINE});
    if (!eventually(listening, 20s)) {
        throw std::runtime_error(
            "the stand-in adb.exe did not listen on 127.0.0.1:5037; it wrote: " + read_file(log));
    }
    // It keeps its file open; only the name goes.
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
}

}  // namespace

VelmoProcess::VelmoProcess(VelmoOptions options) {
    bin_ = dir_.path() / "bin";
    dir_.write_executable("bin/xdg-open", options.opener_script.value_or(FAKE_OPENER));

    // The test environment, then the test's own changes.
    SpawnOptions spawn{.output = dir_.path() / "stdout",
                       .error = dir_.path() / "stderr",
                       .program = options.executable};
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "HTTP_PROXY",
          "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
          "VELMO_BETA_ORIGIN", "ANDROID_HOME", "ANDROID_SDK_ROOT", "ANDROID_ADB_SERVER_PORT"}) {
        spawn.environment[name] = std::nullopt;
    }
    const char* path = std::getenv("PATH");
    spawn.environment["PATH"] = bin_.string() + ":" + (path != nullptr ? path : "");
    spawn.environment["HOME"] = dir_.path().string();
    spawn.environment["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    spawn.environment["XDG_RUNTIME_DIR"] = dir_.path().string();
    spawn.environment["VELMO_WEB_APP_ORIGIN"] = "http://127.0.0.1:9";
    const auto unix_path = spawn.environment["PATH"];
    for (const auto& [name, value] : options.environment) {
        spawn.environment[name] = value;
    }

    std::vector<std::string> argv{options.program_name.value_or(options.executable.string())};
    // Under wine the Windows program stands for the built one; a test may run a copy of it.
    auto windows = options.executable == VELMO_BINARY ? windows_program() : std::nullopt;
    if (!windows && options.executable.extension() == ".exe") {
        windows = options.executable;
    }
    if (windows) {
        // The test's search path is the Windows program's; wine and its URL opener keep ours.
        // Unless the test says otherwise, the stand-in adb.exe is on it, as adb is on Linux's.
        const auto search = options.environment.find("PATH");
        std::string windows_search;
        if (search == options.environment.end()) {
            windows_search = program_path(windows_stand_in_adb().parent_path());
            if (!options.environment.contains("ANDROID_ADB_SERVER_PORT")) {
                start_stand_in_server();
            }
        } else {
            std::istringstream entries(search->second.value_or(""));
            for (std::string entry; std::getline(entries, entry, ':');) {
                windows_search += (windows_search.empty() ? "" : ";") + program_path(entry);
            }
        }
        spawn.environment["WINEPATH"] = windows_search;
        spawn.environment["PATH"] = unix_path;
        argv = {"wine", windows->string()};
        spawn.program = WINE;
        windows_ = true;
    }
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    pid_ = spawn_program(argv, spawn);
}

VelmoProcess::~VelmoProcess() {
    stop(SIGKILL);
}

bool VelmoProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

namespace {

// "name state wchan" for each thread of a process, from /proc: what it was waiting on.
std::string thread_states(const std::string& pid) {
    std::string states;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + pid + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto stat = read_file(it->path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
            continue;
        }
        states += " " + stat.substr(open + 1, close - open - 1) + ":" + stat.substr(close + 2, 1) +
                  ":" + read_file(it->path() / "wchan");
    }
    return states.empty() ? " (gone)" : states;
}

}  // namespace

bool VelmoProcess::wait_for_port(unsigned short port, std::chrono::milliseconds timeout) {
    if (eventually([&] { return port_open(port); }, timeout)) {
        return true;
    }
    // A start that is only slow is told from one that hangs: what the program's threads (and,
    // under wine, the wine server's) were waiting on at the deadline, and whether it listened
    // later.
    std::ostringstream report;
    report << "wait_for_port: nothing listens on 127.0.0.1:" << port << " after " << timeout.count()
           << " ms; the program's threads:" << thread_states(std::to_string(pid_));
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            read_file(it->path() / "comm").starts_with("wineserver")) {
            report << "; the wine server's:" << thread_states(name);
        }
    }
    const auto deadline = std::chrono::steady_clock::now();
    if (running() && eventually([&] { return port_open(port); }, 20s)) {
        report << "; it listened "
               << std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - deadline)
                      .count()
               << " ms later";
    } else {
        report << "; it did not listen within 20 s more";
    }
    std::fprintf(stderr, "%s\n", report.str().c_str());
    return false;
}

namespace {

std::string unix_lines(std::string text) {
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) {
        text.erase(at, 1);
    }
    return text;
}

}  // namespace

std::string VelmoProcess::standard_output() const {
    const auto text = read_file(dir_.path() / "stdout");
    return windows_ ? unix_lines(text) : text;
}
std::string VelmoProcess::standard_error() const {
    const auto text = read_file(dir_.path() / "stderr");
    return windows_ ? unix_lines(text) : text;
}

std::string VelmoProcess::diagnostics() const {
    std::istringstream lines(standard_error());
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
        if (!((line.starts_with("session bus: ") || line.starts_with("tray window: ")) &&
              line.ends_with("; running without a tray icon"))) {
            rest += line + "\n";
        }
    }
    return rest;
}

bool VelmoProcess::wait_for_output(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
    return eventually([&] { return standard_output().find(text) != std::string::npos; }, timeout);
}

bool VelmoProcess::wait_for_error(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
    return eventually([&] { return standard_error().find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> VelmoProcess::opener_calls() const {
    std::vector<std::string> calls;
    std::istringstream log(read_file(dir_.path() / "opener.log"));
    for (std::string line; std::getline(log, line);) {
        calls.push_back(line);
    }
    return calls;
}

std::optional<int> VelmoProcess::wait_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return !running(); }, timeout);
    return status_;
}

// Under wine the wineserver holds the Windows program's sockets too, and closes its listener a
// moment after the program has ended. A program started meanwhile binds the bridge's port beside
// it, and a client may reach the old listener, which then closes its connection unanswered.
constexpr auto WINE_LISTENER_RELEASE_TIME = 5000ms;

void VelmoProcess::stop(int signal_number) {
    if (running()) {
        ::kill(pid_, signal_number);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (windows_) {
            constexpr unsigned short BRIDGE_PORT = 15037;
            eventually(
                [] {
                    return std::ranges::none_of(sockets_held_elsewhere(), [](const HeldSocket& s) {
                        return s.listening && s.local_port == BRIDGE_PORT;
                    });
                },
                WINE_LISTENER_RELEASE_TIME);
        }
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace velmo::testing
