#include "app/linux/icon_image.h"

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

// The badge's size against the picture's width: large enough to see at 22 pixels, small enough to
// leave most of the artwork recognisable. The ring is at least a pixel wide, so that it shows at
// the smallest size.
constexpr double BADGE_RADIUS = 0.25;
constexpr double BADGE_RING = 0.07;
// Samples per pixel along each axis where the disc's edge crosses it.
constexpr int BADGE_SAMPLES = 4;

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

RgbaImage with_attention_badge(RgbaImage image) {
    const double outer = std::min(image.width, image.height) * BADGE_RADIUS;
    const double inner = outer - std::max(1.0, std::min(image.width, image.height) * BADGE_RING);
    const double centre_x = image.width - outer;
    const double centre_y = image.height - outer;
    const auto first_x = static_cast<std::uint32_t>(std::max(0.0, std::floor(centre_x - outer)));
    const auto first_y = static_cast<std::uint32_t>(std::max(0.0, std::floor(centre_y - outer)));
    constexpr double SAMPLES = BADGE_SAMPLES * BADGE_SAMPLES;
    for (std::uint32_t y = first_y; y < image.height; ++y) {
        for (std::uint32_t x = first_x; x < image.width; ++x) {
            // How much of the pixel the disc and the ring inside it cover.
            int in_disc = 0;
            int in_ring = 0;
            for (int sy = 0; sy < BADGE_SAMPLES; ++sy) {
                for (int sx = 0; sx < BADGE_SAMPLES; ++sx) {
                    const double dx = x + (sx + 0.5) / BADGE_SAMPLES - centre_x;
                    const double dy = y + (sy + 0.5) / BADGE_SAMPLES - centre_y;
                    const double distance = std::sqrt(dx * dx + dy * dy);
                    in_disc += distance <= outer ? 1 : 0;
                    in_ring += distance <= outer && distance > inner ? 1 : 0;
                }
            }
            if (in_disc == 0) {
                continue;
            }
            // The badge over the pixel, alpha not premultiplied on either side.
            auto* pixel = &image.pixels[4 * (std::size_t{y} * image.width + x)];
            const double badge_alpha = in_disc / SAMPLES;
            const double below_alpha = pixel[3] / 255.0 * (1 - badge_alpha);
            const double alpha = badge_alpha + below_alpha;
            for (int c = 0; c < 3; ++c) {
                const double badge = ((in_disc - in_ring) * ATTENTION_BADGE_RGB[c] +
                                      in_ring * ATTENTION_RING_RGB[c]) /
                                     SAMPLES;
                pixel[c] = to_byte((badge + pixel[c] * below_alpha) / alpha);
            }
            pixel[3] = to_byte(alpha * 255);
        }
    }
    return image;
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
