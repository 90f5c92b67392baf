// The tray icon's picture: decoding the compiled-in PNG and preparing it in the form the tray
// protocol carries. Pure functions, no desktop libraries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmo {

// 8-bit RGBA: 4 bytes per pixel (red, green, blue, alpha; alpha not premultiplied), rows top to
// bottom with no padding between them, so pixels.size() == 4 * width * height.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes a PNG held in memory, whatever its colour type and bit depth, into 8-bit RGBA. The error
// is libpng's message.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// Resamples `source` to width x height by averaging the area each target pixel covers. Colours are
// weighted by their alpha, so transparent pixels do not darken the edges of what they surround.
// Both sizes must be non-zero.
RgbaImage scale_rgba(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// The attention badge's colours: an orange red that reads as a warning on light and dark panels
// alike, inside a white ring that sets it apart from the artwork beneath.
inline constexpr std::uint8_t ATTENTION_BADGE_RGB[3] = {230, 74, 25};
inline constexpr std::uint8_t ATTENTION_RING_RGB[3] = {255, 255, 255};

// `image` with the attention badge drawn over its lower right corner: an opaque disc a quarter of
// the picture's width in radius, touching the right and bottom edges, its edge smoothed. Pixels
// outside the disc are left as they are.
RgbaImage with_attention_badge(RgbaImage image);

// The same pixels as ARGB32 in network byte order (alpha, red, green, blue), the form of a
// StatusNotifierItem's IconPixmap.
std::vector<std::uint8_t> to_argb32_network(const RgbaImage& image);

}  // namespace velmo
