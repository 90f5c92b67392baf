// Pictures as the tray icons of every desktop are drawn from: 8-bit RGBA, and the attention badge
// that marks the icon when the bridge needs the user. Pure functions, no desktop libraries.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo {

// 8-bit RGBA: 4 bytes per pixel (red, green, blue, alpha; alpha not premultiplied), rows top to
// bottom with no padding between them, so pixels.size() == 4 * width * height.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The attention badge's colours: an orange red that reads as a warning on light and dark panels
// alike, inside a white ring that sets it apart from the artwork beneath.
inline constexpr std::uint8_t ATTENTION_BADGE_RGB[3] = {230, 74, 25};
inline constexpr std::uint8_t ATTENTION_RING_RGB[3] = {255, 255, 255};

// `image` with the attention badge drawn over its lower right corner: an opaque disc a quarter of
// the picture's width in radius, touching the right and bottom edges, its edge smoothed. Pixels
// outside the disc are left as they are.
RgbaImage with_attention_badge(RgbaImage image);

}  // namespace velmo
