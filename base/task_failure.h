// The last line of defence of every task the server starts: whatever escapes a task ends that task
// alone, with one diagnostic line, and never reaches the event loop that runs other tasks.
#pragma once

#include <cstdio>
#include <exception>

namespace velmo {

// Writes one line on standard error naming `task` and what ended it.
inline void report_task_failure(const char* task, const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: ended by an exception: %s\n", task, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: ended by an unknown exception\n", task);
    }
}

// The completion token for a detached task (asio::co_spawn): by the time it runs, the task's frame
// has been destroyed, and with it every socket and buffer the task owned.
inline auto task_failure_reporter(const char* task) {
    return [task](std::exception_ptr failure) {
        if (failure) {
            report_task_failure(task, failure);
        }
    };
}

}  // namespace velmo
