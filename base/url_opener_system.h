// The desktop's URL opener on a POSIX system, which the shared part (url_opener_posix.cpp) starts
// detached; each system's file of url_opener names it.
#pragma once

#include <system_error>

#include "base/url_opener.h"

namespace velmo {

// The opener: a bare name is looked up on PATH, a path is taken as it is. It is given the URL as
// its one argument.
extern const char* const URL_OPENER;

// What the user is told when the opener could not be started with `error`.
UrlOpenFailure opener_failure(std::error_code error);

}  // namespace velmo
