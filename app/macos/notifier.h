// The macOS backend of show_notice (app/notices.h): a notification shown by osascript, which an
// unsigned program may use where the user notification centre wants a signed one. The texts are
// passed to the script as its arguments, never spliced into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/macos/objc_runtime.h"

namespace velmo {

// The program that shows the notice, with its full path: no PATH lookup.
inline constexpr std::string_view NOTICE_PROGRAM = "/usr/bin/osascript";

// The command that shows a notice: osascript with a script that reads the title, the subtitle
// (`summary`) and the text (`body`) from its arguments ("on run argv"), then those three. The
// title comes first and is fixed, so that osascript's option parsing has ended before a text that
// starts with '-'.
std::vector<std::string> notice_command(std::string_view summary, std::string_view body);

// Lets the notices reach the user from now on: the ones reported before, and each one after,
// handed to the main thread's loop (so that a launch that ends before its loop runs, as a second
// one does, shows none). Called once, on the main thread, before the loop runs.
void attach_notices(const objc::Runtime& runtime);

}  // namespace velmo
