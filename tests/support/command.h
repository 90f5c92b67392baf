// Shell commands that tests run (clients such as curl and nghttp, tools such as openssl and ss),
// each bounded in time, so that a command that hangs fails its test instead of holding it.
#pragma once

#include <chrono>
#include <string>

namespace velmo::testing {

// Far above what any command of the tests needs; a command still running then is ended.
inline constexpr std::chrono::seconds COMMAND_TIME_LIMIT{60};

struct CommandResult {
    // The exit status, or -1 when the command ended by a signal (124 is timeout's for a command
    // that ran out of time).
    int exit_status = -1;
    // Standard output, and standard error with it unless the command or the caller sends that
    // elsewhere.
    std::string output;

    bool succeeded() const { return exit_status == 0; }
};

// Where a command's standard error goes: into its output, or to the test's own standard error, for
// commands whose output is data (a picture, say) that the messages would spoil.
enum class StandardError { in_output, to_test_log };

// Runs `command` with sh, standard input on the null device.
CommandResult run_command(const std::string& command,
                          std::chrono::seconds time_limit = COMMAND_TIME_LIMIT,
                          StandardError standard_error = StandardError::in_output);

// The text in single quotes for sh, whatever it holds.
std::string shell_quote(const std::string& text);

}  // namespace velmo::testing
