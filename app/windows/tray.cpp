#include "app/windows/tray.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "base/windows_text.h"

namespace velmo {
namespace {

// The one icon of the shell's window; the window and this number name it to the taskbar. An
// identifier rather than a GUID: a GUID binds the icon to the executable's path, and the program
// may be moved or run from another copy.
constexpr UINT ICON_ID = 1;
constexpr wchar_t ELLIPSIS = L'\u2026';

// A bitmap the device-independent way, 32 bits a pixel, rows top to bottom.
BITMAPINFO top_down_bitmap(LONG width, LONG height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// The pixels of `bitmap` as 32-bit BGRA, rows top to bottom.
std::expected<std::vector<std::uint8_t>, std::error_code> bitmap_bits(HBITMAP bitmap, LONG width,
                                                                      LONG height) {
    BITMAPINFO info = top_down_bitmap(width, height);
    std::vector<std::uint8_t> bits(std::size_t{4} * width * height);
    HDC screen = GetDC(nullptr);
    const int rows =
        GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), bits.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (rows != height) {
        return std::unexpected(last_windows_error());
    }
    return bits;
}

void copy_text(wchar_t* field, std::size_t room, std::wstring_view text) {
    const std::wstring fitted = fit_text(text, room);
    std::wmemcpy(field, fitted.c_str(), fitted.size() + 1);
}

}  // namespace

std::wstring fit_text(std::wstring_view text, std::size_t room) {
    if (text.size() < room) {
        return std::wstring(text);
    }
    // Room for the ellipsis and the NUL.
    std::size_t cut = room - 2;
    if (cut > 0 && IS_HIGH_SURROGATE(text[cut - 1])) {
        --cut;
    }
    while (cut > 0 && (text[cut - 1] == L' ' || text[cut - 1] == L'\n')) {
        --cut;
    }
    return std::wstring(text.substr(0, cut)) + ELLIPSIS;
}

std::expected<RgbaImage, std::error_code> icon_pixels(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) {
        return std::unexpected(last_windows_error());
    }
    // GetIconInfo hands over copies of both bitmaps, which are ours to delete.
    struct Bitmaps {
        ICONINFO& info;
        ~Bitmaps() {
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
    } owned{info};
    BITMAP bitmap{};
    if (info.hbmColor == nullptr || GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) == 0) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const auto colour = bitmap_bits(info.hbmColor, bitmap.bmWidth, bitmap.bmHeight);
    if (!colour) {
        return std::unexpected(colour.error());
    }
    RgbaImage image{.width = static_cast<std::uint32_t>(bitmap.bmWidth),
                    .height = static_cast<std::uint32_t>(bitmap.bmHeight)};
    image.pixels.resize(colour->size());
    bool has_alpha = false;
    for (std::size_t at = 0; at < colour->size(); at += 4) {
        image.pixels[at] = (*colour)[at + 2];
        image.pixels[at + 1] = (*colour)[at + 1];
        image.pixels[at + 2] = (*colour)[at];
        image.pixels[at + 3] = (*colour)[at + 3];
        has_alpha = has_alpha || (*colour)[at + 3] != 0;
    }
    if (!has_alpha) {
        // An icon without an alpha channel: its mask tells what is transparent (a set bit).
        const auto mask = bitmap_bits(info.hbmMask, bitmap.bmWidth, bitmap.bmHeight);
        if (!mask) {
            return std::unexpected(mask.error());
        }
        for (std::size_t at = 0; at < mask->size(); at += 4) {
            image.pixels[at + 3] = (*mask)[at] != 0 ? 0 : 255;
        }
    }
    return image;
}

std::expected<HICON, std::error_code> icon_from_pixels(const RgbaImage& image) {
    const auto width = static_cast<LONG>(image.width);
    const auto height = static_cast<LONG>(image.height);
    BITMAPINFO info = top_down_bitmap(width, height);
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (colour == nullptr) {
        return std::unexpected(last_windows_error());
    }
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t at = 0; at < image.pixels.size(); at += 4) {
        out[at] = image.pixels[at + 2];
        out[at + 1] = image.pixels[at + 1];
        out[at + 2] = image.pixels[at];
        out[at + 3] = image.pixels[at + 3];
    }
    // With a colour bitmap that has alpha, the mask is not consulted; it must exist all the same.
    // Its rows are padded to 16 bits.
    const std::vector<std::uint8_t> clear_mask(std::size_t((width + 15) / 16) * 2 * height, 0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, clear_mask.data());
    ICONINFO icon_info{.fIcon = TRUE, .hbmMask = mask, .hbmColor = colour};
    HICON icon = mask == nullptr ? nullptr : CreateIconIndirect(&icon_info);
    const std::error_code error = icon == nullptr ? last_windows_error() : std::error_code();
    DeleteObject(colour);
    if (mask != nullptr) {
        DeleteObject(mask);
    }
    if (icon == nullptr) {
        return std::unexpected(error);
    }
    return icon;
}

TrayIcon::TrayIcon(HWND window, UINT callback_message, HINSTANCE instance, WORD icon_resource)
    : window_(window),
      callback_message_(callback_message),
      instance_(instance),
      icon_resource_(icon_resource) {}

TrayIcon::~TrayIcon() {
    remove();
    destroy_pictures();
}

NOTIFYICONDATAW TrayIcon::notify_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = ICON_ID;
    data.uFlags = flags;
    return data;
}

void TrayIcon::destroy_pictures() {
    for (HICON* picture : {&picture_, &attention_picture_}) {
        if (*picture != nullptr) {
            DestroyIcon(*picture);
            *picture = nullptr;
        }
    }
}

std::error_code TrayIcon::show() {
    // The taskbar draws its icons at the small icon size, which follows the screen's resolution;
    // the resource holds the artwork at each size it may ask for.
    const int size = GetSystemMetrics(SM_CXSMICON);
    auto* picture = static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(icon_resource_), IMAGE_ICON, size, size, 0));
    if (picture == nullptr) {
        return last_windows_error();
    }
    auto pixels = icon_pixels(picture);
    if (!pixels) {
        DestroyIcon(picture);
        return pixels.error();
    }
    const auto attention_picture = icon_from_pixels(with_attention_badge(std::move(*pixels)));
    if (!attention_picture) {
        DestroyIcon(picture);
        return attention_picture.error();
    }
    remove();
    destroy_pictures();
    picture_ = picture;
    attention_picture_ = *attention_picture;

    NOTIFYICONDATAW icon = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    icon.uCallbackMessage = callback_message_;
    icon.hIcon = content_.attention ? attention_picture_ : picture_;
    copy_text(icon.szTip, TOOLTIP_ROOM, content_.tooltip);
    if (!Shell_NotifyIconW(NIM_ADD, &icon)) {
        return {};
    }
    // Version 4: a click arrives as NIN_SELECT and the menu key or a right click as WM_CONTEXTMENU,
    // each with the point to show the menu at; and the tooltip is the taskbar's (NIF_SHOWTIP).
    icon.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &icon);
    shown_ = true;
    return {};
}

void TrayIcon::set_content(TrayContent content) {
    if (content == content_) {
        return;
    }
    content_ = std::move(content);
    if (!shown_) {
        return;
    }
    NOTIFYICONDATAW icon = notify_data(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    icon.hIcon = content_.attention ? attention_picture_ : picture_;
    copy_text(icon.szTip, TOOLTIP_ROOM, content_.tooltip);
    Shell_NotifyIconW(NIM_MODIFY, &icon);
}

bool TrayIcon::show_notice(std::wstring_view title, std::wstring_view text) {
    if (!shown_) {
        return false;
    }
    NOTIFYICONDATAW icon = notify_data(NIF_INFO | NIF_SHOWTIP);
    copy_text(icon.szInfoTitle, NOTICE_TITLE_ROOM, title);
    copy_text(icon.szInfo, NOTICE_TEXT_ROOM, text);
    // Each notice says that the bridge cannot do its work: the error's icon, and no NIIF_NOSOUND.
    icon.dwInfoFlags = NIIF_ERROR;
    return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE;
}

void TrayIcon::remove() {
    // Deleting an icon the taskbar does not hold (its Explorer has gone) fails harmlessly.
    NOTIFYICONDATAW icon = notify_data(0);
    Shell_NotifyIconW(NIM_DELETE, &icon);
    shown_ = false;
}

}  // namespace velmo
