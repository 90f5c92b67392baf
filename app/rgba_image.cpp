#include "app/rgba_image.h"

#include <algorithm>
#include <cmath>

namespace velmo {
namespace {

// The badge's size against the picture's width: large enough to see at 22 pixels, small enough to
// leave most of the artwork recognisable. The ring is at least a pixel wide, so that it shows at
// the smallest size.
constexpr double BADGE_RADIUS = 0.25;
constexpr double BADGE_RING = 0.07;
// Samples per pixel along each axis where the disc's edge crosses it.
constexpr int BADGE_SAMPLES = 4;

std::uint8_t to_byte(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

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

}  // namespace velmo
