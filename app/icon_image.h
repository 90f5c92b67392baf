// The tray icon's picture, for the desktops that draw it from the artwork's PNG (Linux and macOS):
// decoding it, scaling it to the size a panel or menu bar shows, and the form the Linux tray
// protocol carries. Pure functions, no desktop libraries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/rgba_image.h"

namespace velmo {

// Decodes a PNG held in memory, whatever its colour type and bit depth, into 8-bit RGBA. The error
// is libpng's message.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// Resamples `source` to width x height by averaging the area each target pixel covers. Colours are
// weighted by their alpha, so transparent pixels do not darken the edges of what they surround.
// Both sizes must be non-zero.
RgbaImage scale_rgba(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// The same pixels as ARGB32 in network byte order (alpha, red, green, blue), the form of a
// StatusNotifierItem's IconPixmap.
std::vector<std::uint8_t> to_argb32_network(const RgbaImage& image);

}  // namespace velmo
