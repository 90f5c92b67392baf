// The tray picture: PNG decoding into 8-bit RGBA, resampling to the sizes panels draw, and the
// ARGB32 form.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/icon_image.h"
#include "support/velmo_process.h"

namespace velmo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes `pixels` (in `format`, 8 bits a channel) as a PNG with libpng's writer.
Bytes encode_png(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                 const Bytes& pixels, const Bytes& colormap = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
    png_alloc_size_t size = 0;
    png_image_write_get_memory_size(image, size, 0, pixels.data(), 0,
                                    colormap.empty() ? nullptr : colormap.data());
    Bytes png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0,
                                   colormap.empty() ? nullptr : colormap.data())) {
        ADD_FAILURE() << image.message;
    }
    png.resize(size);
    return png;
}

TEST(DecodePngRgba, GivesEightBitRgbaWhateverTheColourType) {
    const struct {
        const char* name;
        std::uint32_t format;
        Bytes pixels;
        Bytes colormap;
        Bytes rgba;
    } cases[] = {
        {"rgba",
         PNG_FORMAT_RGBA,
         {255, 0, 0, 255, 0, 0, 255, 128},
         {},
         {255, 0, 0, 255, 0, 0, 255, 128}},
        {"rgb", PNG_FORMAT_RGB, {10, 20, 30, 40, 50, 60}, {}, {10, 20, 30, 255, 40, 50, 60, 255}},
        {"grey", PNG_FORMAT_GRAY, {0, 200}, {}, {0, 0, 0, 255, 200, 200, 200, 255}},
        {"grey and alpha", PNG_FORMAT_GA, {90, 0, 90, 77}, {}, {90, 90, 90, 0, 90, 90, 90, 77}},
        // Indexed colour with a transparency chunk, as the shipped artwork is.
        {"palette",
         PNG_FORMAT_RGBA_COLORMAP,
         {1, 0},
         {0, 0, 0, 0, 12, 34, 56, 255},
         {12, 34, 56, 255, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_png_rgba(encode_png(2, 1, c.format, c.pixels, c.colormap));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 2u);
        EXPECT_EQ(image->height, 1u);
        if (c.rgba[3] == 0) {
            // The colour of a fully transparent pixel is not kept by every colour type; only its
            // alpha counts.
            EXPECT_EQ(image->pixels[3], 0);
            EXPECT_EQ(Bytes(image->pixels.begin() + 4, image->pixels.end()),
                      Bytes(c.rgba.begin() + 4, c.rgba.end()));
        } else {
            EXPECT_EQ(image->pixels, c.rgba);
        }
    }
}

TEST(DecodePngRgba, RefusesWhatIsNotAWholePng) {
    const Bytes valid = encode_png(1, 1, PNG_FORMAT_RGBA, {1, 2, 3, 4});
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"not a png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
        {"signature only", Bytes(valid.begin(), valid.begin() + 8)},
        {"cut short", Bytes(valid.begin(), valid.end() - 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_png_rgba(c.data);
        EXPECT_FALSE(image);
        if (!image) {
            EXPECT_FALSE(image.error().empty());
        }
    }
}

TEST(DecodePngRgba, TheArtworkIsA512SquareLogoOnATransparentBackground) {
    const std::string file = testing::read_file(VELMO_ICON_PNG);
    const auto image =
        decode_png_rgba({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    EXPECT_EQ(image->pixels.size(), 1048576u);
    const auto alpha = [&](std::uint32_t x, std::uint32_t y) {
        return image->pixels[4 * (y * 512 + x) + 3];
    };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(511, 511), 0);
    EXPECT_EQ(alpha(256, 256), 255);
}

RgbaImage solid(std::uint32_t width, std::uint32_t height, Bytes pixel) {
    RgbaImage image{.width = width, .height = height};
    for (std::uint32_t i = 0; i < width * height; ++i) {
        image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
    }
    return image;
}

TEST(ScaleRgba, AveragesTheCoveredAreaWeightedByAlpha) {
    // Two columns: opaque red beside fully transparent black, and half-covered pixels at odd
    // ratios.
    const RgbaImage red_and_clear{.width = 2, .height = 1, .pixels = {255, 0, 0, 255, 0, 0, 0, 0}};
    const RgbaImage red_and_blue{
        .width = 2, .height = 1, .pixels = {255, 0, 0, 255, 0, 0, 255, 255}};
    const struct {
        const char* name;
        RgbaImage source;
        std::uint32_t size;
        Bytes first_pixel;
    } cases[] = {
        // The transparent half lowers the alpha but does not darken the red.
        {"edge against transparency", red_and_clear, 1, {255, 0, 0, 128}},
        {"two colours mixed", red_and_blue, 1, {128, 0, 128, 255}},
        {"solid colour kept", solid(512, 512, {10, 200, 30, 255}), 22, {10, 200, 30, 255}},
        {"transparent stays transparent", solid(512, 512, {0, 0, 0, 0}), 48, {0, 0, 0, 0}},
        {"enlarged", solid(1, 1, {1, 2, 3, 4}), 3, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scaled = scale_rgba(c.source, c.size, 1);
        ASSERT_EQ(scaled.pixels.size(), 4u * c.size);
        EXPECT_EQ(Bytes(scaled.pixels.begin(), scaled.pixels.begin() + 4), c.first_pixel);
    }
}

TEST(ScaleRgba, GivesEverySizeItsFullByteCount) {
    const auto source = solid(512, 512, {9, 9, 9, 255});
    for (const std::uint32_t size : {1u, 22u, 32u, 48u, 64u, 100u}) {
        SCOPED_TRACE(size);
        const auto scaled = scale_rgba(source, size, size);
        EXPECT_EQ(scaled.width, size);
        EXPECT_EQ(scaled.height, size);
        EXPECT_EQ(scaled.pixels.size(), 4u * size * size);
        EXPECT_EQ(scaled.pixels.back(), 255);
    }
}

TEST(WithAttentionBadge, DrawsARingedDiscOverTheLowerRightCornerAndNothingElse) {
    const Bytes badge{ATTENTION_BADGE_RGB[0], ATTENTION_BADGE_RGB[1], ATTENTION_BADGE_RGB[2], 255};
    const Bytes ring{ATTENTION_RING_RGB[0], ATTENTION_RING_RGB[1], ATTENTION_RING_RGB[2], 255};
    const struct {
        const char* name;
        std::uint32_t size;
        Bytes background;
    } cases[] = {
        {"smallest size, transparent", 22, {0, 0, 0, 0}},
        {"largest size, transparent", 64, {0, 0, 0, 0}},
        {"over opaque artwork", 22, {10, 200, 30, 255}},
        {"over half-transparent artwork", 64, {10, 200, 30, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = with_attention_badge(solid(c.size, c.size, c.background));
        ASSERT_EQ(image.pixels.size(), 4u * c.size * c.size);
        const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
            const auto at = image.pixels.begin() + 4 * (y * c.size + x);
            return Bytes(at, at + 4);
        };
        // The disc is a quarter of the width in radius and touches the right and bottom edges.
        const auto centre = static_cast<std::uint32_t>(c.size - c.size / 4.0);
        EXPECT_EQ(pixel(centre, centre), badge);
        EXPECT_EQ(pixel(centre, c.size / 2), ring);
        EXPECT_EQ(pixel(c.size / 2, centre), ring);
        EXPECT_EQ(pixel(c.size - 1, c.size - 1), c.background);
        for (std::uint32_t y = 0; y < c.size; ++y) {
            for (std::uint32_t x = 0; x < c.size; ++x) {
                if (x < c.size / 2 || y < c.size / 2) {
                    ASSERT_EQ(pixel(x, y), c.background) << x << "," << y;
                }
                // Laid over the picture, the badge can only make it more opaque.
                ASSERT_GE(pixel(x, y)[3], c.background[3]) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(with_attention_badge(RgbaImage{}).pixels.empty());
}

TEST(ToArgb32Network, PutsAlphaFirstInEachPixel) {
    const struct {
        Bytes rgba;
        Bytes argb;
    } cases[] = {
        {{}, {}},
        {{1, 2, 3, 4}, {4, 1, 2, 3}},
        {{255, 0, 0, 255, 0, 0, 0, 0}, {255, 255, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const RgbaImage image{
            .width = static_cast<std::uint32_t>(c.rgba.size() / 4), .height = 1, .pixels = c.rgba};
        EXPECT_EQ(to_argb32_network(image), c.argb);
    }
}

}  // namespace
}  // namespace velmo
