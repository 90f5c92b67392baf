// The tray icon on Windows: one notification-area icon (Shell_NotifyIconW, version 4) owned by the
// shell's window, with its tooltip, its attention picture and its balloon notices. Everything here
// runs on the thread of that window.
#pragma once

#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "app/rgba_image.h"

namespace velmo {

// The room NOTIFYICONDATAW has for each text, in UTF-16 code units with the terminating NUL:
// szTip, szInfoTitle and szInfo.
inline constexpr std::size_t TOOLTIP_ROOM = 128;
inline constexpr std::size_t NOTICE_TITLE_ROOM = 64;
inline constexpr std::size_t NOTICE_TEXT_ROOM = 256;

// `text` as it fits into `room` code units with its NUL: unchanged when it fits; otherwise cut at a
// character (never between the two halves of a surrogate pair), blanks at the cut dropped, and
// ended with an ellipsis, so that a reader sees that something is missing. `room` is at least 2.
std::wstring fit_text(std::wstring_view text, std::size_t room);

// The picture of an icon handle as RGBA, and an icon handle (owned by the caller) drawn from RGBA.
std::expected<RgbaImage, std::error_code> icon_pixels(HICON icon);
std::expected<HICON, std::error_code> icon_from_pixels(const RgbaImage& image);

// What the icon shows besides its picture.
struct TrayContent {
    std::wstring tooltip;
    // Whether the attention picture (the icon with the attention badge) is shown.
    bool attention = false;

    bool operator==(const TrayContent&) const = default;
};

class TrayIcon {
  public:
    // The icon of `window`, which receives its events as `callback_message`, drawn from the icon
    // resource `icon_resource` of `instance`. Nothing is shown until show().
    TrayIcon(HWND window, UINT callback_message, HINSTANCE instance, WORD icon_resource);
    // Removes the icon.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Loads both pictures at the size the taskbar draws now and adds the icon with the content set
    // last, replacing one that the taskbar still holds (it announces itself again after a change
    // of resolution as well as when Explorer restarts). An error means the pictures cannot be
    // made. Without a taskbar to take the icon (Explorer not running yet) nothing is shown and
    // shown() stays false: call again when the taskbar announces itself ("TaskbarCreated").
    std::error_code show();
    bool shown() const { return shown_; }

    // Shows `content` from now on, or from show() on while the icon is not shown. The same content
    // again changes nothing.
    void set_content(TrayContent content);

    // Shows a balloon notice from the icon (on Windows 10 and later, a notification that stays in
    // the notification centre). False when the icon is not shown.
    bool show_notice(std::wstring_view title, std::wstring_view text);

    // Takes the icon out of the notification area. Until show(), nothing is shown.
    void remove();

  private:
    // The icon's identity and `flags`, the rest for the caller to fill.
    NOTIFYICONDATAW notify_data(UINT flags) const;
    void destroy_pictures();

    HWND window_;
    UINT callback_message_;
    HINSTANCE instance_;
    WORD icon_resource_;
    HICON picture_ = nullptr;
    HICON attention_picture_ = nullptr;
    TrayContent content_;
    bool shown_ = false;
};

}  // namespace velmo
