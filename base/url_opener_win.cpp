#include <windows.h>
// After <windows.h>, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <thread>

#include "base/url_opener.h"
#include "base/windows_text.h"

namespace velmo {

std::error_code open_url(const std::string& url) {
    try {
        std::thread([wide_url = widen(url)] {
            // The shell may hand the URL on through COM, which it expects to be set up on the
            // calling thread, single-threaded.
            const HRESULT com =
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            SHELLEXECUTEINFOW execute{};
            execute.cbSize = sizeof execute;
            execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
            execute.lpVerb = L"open";
            execute.lpFile = wide_url.c_str();
            execute.nShow = SW_SHOWNORMAL;
            if (!ShellExecuteExW(&execute)) {
                std::fprintf(stderr, "opening the web app failed: %s\n",
                             last_windows_error().message().c_str());
            }
            if (SUCCEEDED(com)) {
                CoUninitialize();
            }
        }).detach();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

}  // namespace velmo
