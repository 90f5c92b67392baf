#include <windows.h>
// After <windows.h>, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "base/task_failure.h"
#include "base/url_opener.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

UrlOpenFailure shell_failure(std::error_code error) {
    return {.error = error,
            .opener = "the program Windows opens http and https links with (the default browser)",
            .remedy =
                "choose a default browser in Windows' Settings (Apps, Default apps), so that "
                "Velmo can open it for you"};
}

// Opens the URL on this thread, which the shell may block for as long as a browser takes to start.
void open_with_shell(const std::wstring& wide_url, const UrlOpenFailed& on_failure) {
    // The shell may hand the URL on through COM, which it expects to be set up on the
    // calling thread, single-threaded.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execute.lpVerb = L"open";
    execute.lpFile = wide_url.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&execute)) {
        on_failure(shell_failure(last_windows_error()));
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

}  // namespace

void open_url(const std::string& url, UrlOpenFailed on_failure) {
    try {
        std::thread([wide_url = widen(url), on_failure] {
            try {
                open_with_shell(wide_url, on_failure);
            } catch (...) {
                report_task_failure("url opener", std::current_exception());
            }
        }).detach();
    } catch (const std::system_error& error) {
        on_failure(shell_failure(error.code()));
    }
}

}  // namespace velmo
