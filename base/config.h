// Where the hosted web application lives. The origins are compiled in and can be pointed elsewhere
// at run time (a staging web app, a test's local origin) through the environment.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The argument that the login registration passes: a start at login opens no browser.
inline constexpr std::string_view AUTO_RUN_FLAG = "--auto-run";

// The local development origin, always allowed to use the bridge.
inline constexpr std::string_view LOCAL_DEV_ORIGIN = "http://localhost:3002";

// The production web-app origin ("scheme://host[:port]", no path, no trailing slash): the
// compiled-in default unless VELMO_WEB_APP_ORIGIN is set. Read once; the same value for the life of
// the process.
const std::string& web_app_origin();

// The beta web-app origin: the compiled-in default unless VELMO_BETA_ORIGIN is set.
const std::string& beta_origin();

// The one address the program ever opens in the browser: the production origin + "/?desktop=true".
std::string web_app_url();

}  // namespace velmo
