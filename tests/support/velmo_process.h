// Starts the built program as a child process for black-box tests, with a test's own environment,
// and reads what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"

namespace velmo::testing {

using namespace std::chrono_literals;

// A directory that is removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes an executable file (a shell script, say) into the directory and returns its path.
    std::filesystem::path write_executable(const std::string& name, const std::string& text) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The Windows program that the black-box tests run under wine in place of the built Linux program:
// the velmo.exe that VELMO_WINDOWS_PROGRAM names, nothing when that is unset or empty (see
// tests/windows).
std::optional<std::filesystem::path> windows_program();
inline bool under_wine() {
    return windows_program().has_value();
}
// The stand-in adb.exe for those runs (tests/windows/stand_in_adb.cpp), which the Windows build
// puts into its directory "stand-ins".
std::filesystem::path windows_stand_in_adb();
// A path of this machine as the program sees it: the path itself on Linux; under wine, the same
// place on drive Z: (which wine maps to the root directory), in Windows' form.
std::string program_path(const std::filesystem::path& path);

// Polls `condition` every few milliseconds until it holds or `timeout` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct SpawnOptions {
    // Changes to this process's environment: a value sets a variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> environment;
    // Where standard output goes (appended to); the null device when empty.
    std::filesystem::path output;
    // Where standard error goes (appended to); with standard output when empty.
    std::filesystem::path error;
    // The working directory; ours when empty.
    std::filesystem::path directory;
    // The file to run when it is not argv[0], which is otherwise looked up on PATH.
    std::filesystem::path program;
    // Starts the program in a process group of its own (its id is the program's), so that the
    // group can be signalled with everything the program started.
    bool own_process_group = false;
};

// Starts a program for a test, standard input on the null device. Throws when it cannot be started.
pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct VelmoOptions {
    std::vector<std::string> arguments;
    // Variables to set (a value) or remove (nullopt) on top of the test environment described
    // below.
    std::map<std::string, std::optional<std::string>> environment;
    // The program to run; the built velmo unless a test copies it elsewhere. Under wine the
    // Windows program stands for the built velmo, and a program named *.exe runs under wine.
    std::filesystem::path executable = VELMO_BINARY;
    // Run the program with this as argv[0] instead of its path.
    std::optional<std::string> program_name;
    // The fake URL opener's script, instead of the one that records its calls.
    std::optional<std::string> opener_script;
};

// The child runs in a test environment: no session bus and no display (so it runs headless), no
// proxy variables, no Android SDK nor ADB server port from the environment, HOME and
// XDG_CONFIG_HOME in a private directory, a fake "xdg-open" first on PATH that records each call,
// and the web app origin pointing at a closed local port unless the test says otherwise.
//
// Under wine the Windows program runs as "wine velmo.exe" in the same environment: wine hands the
// variables to the Windows program as they are, except PATH, HOME, TEMP and TMP, which it makes
// its own. So a test's PATH becomes the Windows program's search path through WINEPATH (wine puts
// its entries, in Windows' form, before the system's; the stand-in adb.exe's directory when the
// test sets no PATH, as Linux's PATH has adb), while wine itself keeps the Unix PATH with the fake
// "xdg-open" first: wine opens a URL given to ShellExecuteW with winebrowser, which runs the host's
// xdg-open from there. The process id is the Windows program's, and SIGTERM ends it.
class VelmoProcess {
  public:
    explicit VelmoProcess(VelmoOptions options = {});
    ~VelmoProcess();
    VelmoProcess(const VelmoProcess&) = delete;
    VelmoProcess& operator=(const VelmoProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits until 127.0.0.1:port accepts a connection.
    bool wait_for_port(unsigned short port = 15037, std::chrono::milliseconds timeout = 5000ms);
    // What the program wrote, lines ended by LF alone, whatever the platform.
    std::string standard_output() const;
    std::string standard_error() const;
    // Standard error without the one notice of a program that finds no session bus (on Linux) or no
    // desktop to create its window on (on Windows) and runs without its tray icon, as it does in
    // this test environment.
    std::string diagnostics() const;
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 5000ms) const;
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout = 5000ms) const;
    // Each call of the fake URL opener, one line of its arguments each, with " bound" or " unbound"
    // appended to say whether the server's port accepted connections at that moment.
    std::vector<std::string> opener_calls() const;
    // Waits for the process to end by itself and returns its exit status (or 128 + signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5000ms);
    // Sends a signal (SIGTERM by default) and reaps the process.
    void stop(int signal_number = 15);

    const std::filesystem::path& home() const { return dir_.path(); }
    const std::filesystem::path& bin_dir() const { return bin_; }

  private:
    TempDir dir_;
    std::filesystem::path bin_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    // A Windows program ends the lines of its text streams with CR LF.
    bool windows_ = false;
};

// True when something accepts connections on 127.0.0.1:port.
bool port_open(unsigned short port);
// The parts of `text` between `separator`s (none after a final one).
std::vector<std::string> split(const std::string& text, char separator);

// How many descriptors the process holds, from /proc.
std::size_t open_descriptors(pid_t pid);

// A TCP socket of this network namespace that a process other than this test holds open, as the
// namespace's table (/proc/net/tcp) shows it.
struct HeldSocket {
    unsigned short local_port = 0;
    unsigned short far_port = 0;
    bool listening = false;
};
// A row of the namespace's table of TCP sockets, with the inode that names the socket in the
// descriptor lists of /proc/<pid>/fd ("0" for one no process holds).
struct TcpSocket {
    HeldSocket socket;
    std::string inode;
};
std::vector<TcpSocket> tcp_table();
// The inodes of the sockets that a process ("self", or its pid) holds.
std::set<std::string> socket_inodes(const std::string& process);
// Under wine, where the Windows program's sockets are the wineserver's as well as its own and its
// /proc entry shows wine's descriptors among them, this is what shows which connections the
// program holds: in run-under-wine's private namespace, the test's peers and the program are all
// there is.
std::vector<HeldSocket> sockets_held_elsewhere();
// What a test compares to see whether the program gave back what a client's connection held: its
// descriptors on Linux; under wine, the connections on the bridge's port 15037 held elsewhere (the
// program's ends of its clients' connections).
std::size_t open_resources(pid_t pid);

// A listening socket on 127.0.0.1:port (address reuse on, so connections of earlier cases lingering
// in TIME_WAIT do not stop it), or -1 with errno set.
int listen_on_loopback(unsigned short port, int backlog = 64);

}  // namespace velmo::testing
