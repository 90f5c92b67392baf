// The proxy's log lines on standard output.
#pragma once

#include <initializer_list>
#include <string_view>

namespace velmo::proxy_detail {

// Writes one log line, made of `parts` and a newline, to standard output in one system call, so
// that the line is out (flushed) at once. Lines that fit the pipe's atomic size go out side by side
// under a shared lock; a longer one, which a pipe may take in pieces, takes the lock alone, so that
// no line is ever split by another.
void write_log_line(std::initializer_list<std::string_view> parts);

}  // namespace velmo::proxy_detail
