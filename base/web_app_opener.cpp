#include "base/web_app_opener.h"

#include <cstdio>
#include <string>

#include "base/config.h"
#include "base/notifier.h"
#include "base/url_opener.h"
#include "base/web_app.h"

namespace velmo {
namespace {

std::string describe_open_failure_line(const UrlOpenFailure& failure) {
    return "opening the web app failed: " + failure.opener + ": " + failure.error.message() +
           "; the bridge keeps running";
}

std::string describe_open_failure(const std::string& url, const UrlOpenFailure& failure) {
    return "Starting " + failure.opener + " failed: " + failure.error.message() +
           ". The bridge keeps running: open " + url + " in your browser by hand, and " +
           failure.remedy + ".";
}

void report_open_failure(const std::string& url, const UrlOpenFailure& failure) {
    std::fprintf(stderr, "%s\n", describe_open_failure_line(failure).c_str());
    notify_user(UserNotice::web_app_not_opened, "Velmo could not open the web app",
                describe_open_failure(url, failure));
}

}  // namespace

void open_web_app() {
    const std::string url = web_app_url();
    open_url(url, [url](const UrlOpenFailure& failure) { report_open_failure(url, failure); });
}

void startup_browser_open() {
    if (should_open_at_startup(process_arguments())) {
        open_web_app();
    }
}

}  // namespace velmo
