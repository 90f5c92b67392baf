#include "support/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace velmo::testing {

// How long a command that ran out of time is given to end on SIGTERM before it is killed.
constexpr int KILL_AFTER_SECONDS = 5;

CommandResult run_command(const std::string& command, std::chrono::seconds time_limit,
                          StandardError standard_error) {
    CommandResult result;
    // The whole command line runs under timeout, pipelines and redirections included.
    const std::string bounded = "timeout --kill-after=" + std::to_string(KILL_AFTER_SECONDS) + " " +
                                std::to_string(time_limit.count()) + " sh -c " +
                                shell_quote(command) + " </dev/null" +
                                (standard_error == StandardError::in_output ? " 2>&1" : "");
    FILE* pipe = ::popen(bounded.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[65536];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        result.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    result.exit_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace velmo::testing
