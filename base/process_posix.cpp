#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "base/task_failure.h"

extern char** environ;

namespace velmo {
namespace {

namespace asio = boost::asio;

constexpr const char* NULL_DEVICE = "/dev/null";

// Whether environment entry `text` is one for `name`.
bool is_entry_of(std::string_view text, std::string_view name) {
    return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
}

// Our environment without the entries that `changes` replace, then those. The strings live as
// long as `added`.
std::vector<const char*> child_environment(
    const std::vector<std::pair<std::string, std::string>>& changes,
    std::vector<std::string>& added) {
    std::vector<const char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& change : changes) {
            replaced = replaced || is_entry_of(text, change.first);
        }
        if (!replaced) {
            entries.push_back(*entry);
        }
    }
    for (const auto& [name, value] : changes) {
        added.push_back(name + "=" + value);
    }
    for (const auto& entry : added) {
        entries.push_back(entry.c_str());
    }
    entries.push_back(nullptr);
    return entries;
}

// Collects the exit status of one child so that no defunct process remains. It waits on the
// child's process descriptor instead of handling SIGCHLD or calling waitpid(-1): other parts of
// the program wait for children of their own, whose statuses must not be taken from them.
asio::awaitable<void> reap_when_exited(asio::posix::stream_descriptor process,
                                       std::function<void()> on_exit) {
    auto [ec] = co_await process.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        siginfo_t status{};
        ::waitid(P_PIDFD, static_cast<id_t>(process.native_handle()), &status, WEXITED);
        if (on_exit) {
            on_exit();
        }
    }
}

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link to it; the
// system call itself is the same. The descriptor is close-on-exec by the kernel's rule.
int open_process_descriptor(pid_t child) {
    return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
}

}  // namespace

StartedProcess::~StartedProcess() = default;

std::expected<StartedProcess, std::error_code> start_program(const ProgramStart& start) {
    std::vector<std::string> added;
    auto environment = child_environment(start.environment, added);
    std::vector<char*> arguments;
    for (const auto& argument : start.arguments) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const std::string& program = start.arguments.at(0);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    // The child's chatter goes nowhere; its input is ours. Every descriptor of ours is
    // close-on-exec already; closing all above the standard streams also covers one that another
    // library opened without that flag.
    rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, NULL_DEVICE, O_WRONLY, 0);
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    // We ignore SIGPIPE; the child must not inherit that, nor a signal mask of the thread that
    // starts it.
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
        auto* envp = const_cast<char* const*>(environment.data());
        rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&child, program.c_str(), &actions, &attributes, arguments.data(),
                                  envp)
                 : ::posix_spawn(&child, program.c_str(), &actions, &attributes, arguments.data(),
                                 envp);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return StartedProcess(child);
}

void watch_process_exit(const asio::any_io_executor& executor, StartedProcess process,
                        const char* what, std::function<void()> on_exit) {
    const auto child = static_cast<pid_t>(process.release());
    const int descriptor = open_process_descriptor(child);
    if (descriptor >= 0) {
        asio::co_spawn(executor,
                       reap_when_exited(asio::posix::stream_descriptor(executor, descriptor),
                                        std::move(on_exit)),
                       task_failure_reporter(what));
        return;
    }
    // Kernels before 5.3 have no process descriptors: a thread of its own waits for this one child
    // instead.
    try {
        std::thread([child, executor, on_exit = std::move(on_exit)] {
            ::waitpid(child, nullptr, 0);
            if (on_exit) {
                asio::post(executor, on_exit);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Nothing is left that could reap the child without blocking a caller; it stays defunct
        // once it ends.
    }
}

}  // namespace velmo
