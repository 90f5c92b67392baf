// Starting helper programs detached from ours, and learning of their end from an event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo {

// What to start: the program and its arguments, and what its environment has instead of ours.
struct ProgramStart {
    // UTF-8 text. The first names the program: a bare name is looked up in our PATH (on Windows
    // with ".exe" added when it has no extension), a text with a directory separator is a path.
    std::vector<std::string> arguments;
    // Entries (name, value) that replace every entry of ours of the same name or are added; the
    // rest of our environment is passed on as it is.
    std::vector<std::pair<std::string, std::string>> environment;
};

// A started child that has not been waited for. Moved into `watch_process_exit`, which is the
// only way to let go of it: on POSIX the child stays defunct until it is reaped there, and on
// Windows the handle is closed there.
class StartedProcess {
  public:
    // The process ID on POSIX, the process handle on Windows.
    using Native = std::intptr_t;

    explicit StartedProcess(Native native) : native_(native) {}
    StartedProcess(StartedProcess&& other) noexcept
        : native_(std::exchange(other.native_, NO_PROCESS)) {}
    StartedProcess& operator=(StartedProcess&&) = delete;
    ~StartedProcess();

    Native native() const { return native_; }
    Native release() { return std::exchange(native_, NO_PROCESS); }

  private:
    static constexpr Native NO_PROCESS = -1;
    Native native_;
};

// Starts `start` with standard output and error on the null device and no window, holding no
// descriptor or handle of ours. On POSIX standard input is ours, SIGPIPE is at its default action
// and no signal is blocked; on Windows standard input is the null device too and only the null
// device's handle is inherited. Returns as soon as the process exists, or the system's error
// (no_such_file_or_directory when a bare name is found nowhere on PATH).
std::expected<StartedProcess, std::error_code> start_program(const ProgramStart& start);

// Waits for `process` to end without polling, on `executor`'s event loop where the system lets
// it (a process descriptor on Linux, a kqueue watching the process on macOS, the process handle
// on Windows), collects its exit status, then calls `on_exit` (which may be empty) on `executor`.
// `what` names the waiter in the one diagnostic line of a failure. The child is never killed.
void watch_process_exit(const boost::asio::any_io_executor& executor, StartedProcess process,
                        const char* what, std::function<void()> on_exit = {});

}  // namespace velmo
