#include "app/icon_image.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace velmo {
namespace {

// Larger pictures are refused rather than decoded: the icon is 512 x 512, and a corrupt header must
// not make the decoder allocate gigabytes.
constexpr std::uint32_t MAX_DIMENSION = 8192;

// How much of each source pixel along one axis falls into each target pixel.
struct Span {
    std::uint32_t first = 0;
    std::vector<double> weights;
};

std::vector<Span> spans_for(std::uint32_t source_size, std::uint32_t target_size) {
    const double ratio = static_cast<double>(source_size) / target_size;
    std::vector<Span> spans(target_size);
    for (std::uint32_t t = 0; t < target_size; ++t) {
        const double begin = t * ratio;
        const double end = (t + 1) * ratio;
        auto& span = spans[t];
        span.first = static_cast<std::uint32_t>(begin);
        const auto last = std::min(source_size, static_cast<std::uint32_t>(std::ceil(end)));
        for (std::uint32_t s = span.first; s < last; ++s) {
            span.weights.push_back(std::min(end, s + 1.0) -
                                   std::max(begin, static_cast<double>(s)));
        }
    }
    return spans;
}

std::uint8_t to_byte(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return std::unexpected(image.message);
    }
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) {
        png_image_free(&image);
        return std::unexpected("image too large");
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage result{.width = image.width, .height = image.height};
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::unexpected(image.message);
    }
    return result;
}

RgbaImage scale_rgba(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    const auto columns = spans_for(source.width, width);
    const auto rows = spans_for(source.height, height);
    RgbaImage target{.width = width, .height = height};
    target.pixels.resize(std::size_t{4} * width * height);
    auto out = target.pixels.begin();
    for (const auto& row : rows) {
        for (const auto& column : columns) {
            double area = 0;
            double alpha = 0;
            double colour[3] = {};
            for (std::size_t y = 0; y < row.weights.size(); ++y) {
                for (std::size_t x = 0; x < column.weights.size(); ++x) {
                    const double weight = row.weights[y] * column.weights[x];
                    const std::size_t at =
                        4 * ((std::size_t{row.first} + y) * source.width + column.first + x);
                    const double covered = weight * source.pixels[at + 3];
                    for (int c = 0; c < 3; ++c) {
                        colour[c] += covered * source.pixels[at + c];
                    }
                    alpha += covered;
                    area += weight;
                }
            }
            for (int c = 0; c < 3; ++c) {
                *out++ = alpha > 0 ? to_byte(colour[c] / alpha) : 0;
            }
            *out++ = to_byte(alpha / area);
        }
    }
    return target;
}

std::vector<std::uint8_t> to_argb32_network(const RgbaImage& image) {
    std::vector<std::uint8_t> argb(image.pixels.size());
    for (std::size_t at = 0; at + 3 < image.pixels.size(); at += 4) {
        argb[at] = image.pixels[at + 3];
        argb[at + 1] = image.pixels[at];
        argb[at + 2] = image.pixels[at + 1];
        argb[at + 3] = image.pixels[at + 2];
    }
    return argb;
}

}  // namespace velmo
