#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <thread>

#include "base/exit_watch.h"
#include "base/process.h"
#include "base/spawn_setup.h"
#include "base/task_failure.h"

extern char** environ;

namespace velmo {
namespace {

namespace asio = boost::asio;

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

// Collects the exit status of one child so that no defunct process remains. It waits on a
// descriptor that watches that child alone instead of handling SIGCHLD or calling waitpid(-1):
// other parts of the program wait for children of their own, whose statuses must not be taken
// from them.
asio::awaitable<void> reap_when_exited(asio::posix::stream_descriptor watch, pid_t child,
                                       std::function<void()> on_exit) {
    auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        reap_watched_child(watch.native_handle(), child);
        if (on_exit) {
            on_exit();
        }
    }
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

    // The child's chatter goes nowhere; its input is ours.
    const SpawnPreparation preparation({.input = ChildInput::ours});
    int rc = preparation.error().value();
    pid_t child = -1;
    if (rc == 0) {
        auto* envp = const_cast<char* const*>(environment.data());
        rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&child, program.c_str(), preparation.actions(),
                                  preparation.attributes(), arguments.data(), envp)
                 : ::posix_spawn(&child, program.c_str(), preparation.actions(),
                                 preparation.attributes(), arguments.data(), envp);
    }
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return StartedProcess(child);
}

void watch_process_exit(const asio::any_io_executor& executor, StartedProcess process,
                        const char* what, std::function<void()> on_exit) {
    const auto child = static_cast<pid_t>(process.release());
    const int watch = open_exit_watch(child);
    if (watch >= 0) {
        asio::co_spawn(executor,
                       reap_when_exited(asio::posix::stream_descriptor(executor, watch), child,
                                        std::move(on_exit)),
                       task_failure_reporter(what));
        return;
    }
    // Where the system cannot watch the child (Linux before 5.3 has no process descriptors), a
    // thread of its own waits for this one child instead.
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
