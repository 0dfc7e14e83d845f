/*
 * Checks the size, the pixel values and the byte limit of thumbnails made from normalised PNGs.
 * Most tests send a synthetic image through a helper that encodes it, makes the thumbnail and
 * decodes the result, so they judge what a reader of the thumbnail would see. The size rule and
 * the area resampling are also called directly, where small inputs allow exact expected values.
 * The last test gives the thumbnail maker another image format and expects a refusal.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <string>
#include <vector>

#include "torvi/testing/jpeg_maker.h"
#include "support/png_input.h"
#include "support/synthetic_images.h"
#include "torvi_media/decode.h"
#include "torvi_media/encode.h"
#include "torvi_media/thumbnail.h"

namespace {

using torvi_media::DecodedImage;
using torvi_media::SampleLayout;

// A normalised PNG of the image.
std::string normalized(const DecodedImage& image) {
    // A failed encode is recorded as a test failure and gives an empty string, so the caller
    // continues without touching a missing value.
    auto png = torvi_media::encode(image, 5'242'880);
    EXPECT_TRUE(png) << png.error();
    return png.value_or("");
}

// ASSERT macros need a void function, so failures here are recorded with EXPECT and an empty image
// is returned. The caller's checks on size or layout then run on that image.
DecodedImage thumbnail_of(const DecodedImage& image) {
    const auto thumbnail = torvi_media::thumbnail_png(normalized(image));
    EXPECT_TRUE(thumbnail) << thumbnail.error();
    if (!thumbnail) return {};
    EXPECT_LE(thumbnail->size(), torvi_media::max_thumbnail_bytes);
    auto decoded = torvi_media::decode(*thumbnail, true);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded.value_or(DecodedImage{});
}

TEST(Thumbnail, SizesFitTheBoxWithTheLongerSideAt320) {
    struct Case {
        std::uint32_t width, height, thumb_width, thumb_height;
    };
    // The longer side becomes 320 and the other is scaled and rounded, but not below 1: 1000 × 1
    // would give 0.32 and still gets a height of 1. Small images are enlarged by the same rule, so
    // 100 × 50 becomes 320 × 160.
    const std::vector<Case> table = {
        {4000, 3000, 320, 240}, {100, 50, 320, 160}, {1000, 1, 320, 1},
        {1, 1, 320, 320},       {3000, 4000, 240, 320}, {1, 1000, 1, 320},
        {641, 2, 320, 1},  // 0.998… rounds to 1
        {7, 3, 320, 137},  // 137.14…
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(torvi_media::thumbnail_size(c.width, c.height),
                  (torvi_media::ThumbnailSize{c.thumb_width, c.thumb_height}));
    }
    // The same rule through the whole path, the size read from the thumbnail.
    for (const auto& c : {table[0], table[1], table[2], table[3]}) {
        // These four rows cover shrinking, enlarging, the minimum height of 1 and a square.
        const auto thumb = thumbnail_of(synthetic::gradient(c.width, c.height, SampleLayout::grey8));
        EXPECT_EQ(thumb.width, c.thumb_width);
        EXPECT_EQ(thumb.height, c.thumb_height);
    }
}

TEST(Thumbnail, AreaMeansOfTheSource) {
    // A uniform image stays uniform, 16-bit reduced to 8 bits.
    DecodedImage uniform{50, 30, SampleLayout::rgba16, {}};
    // Every sample is 0x1234, high byte first, alpha included.
    for (int i = 0; i < 50 * 30 * 4; ++i) {
        uniform.samples.push_back(0x12);
        uniform.samples.push_back(0x34);
    }
    const auto flat = thumbnail_of(uniform);
    EXPECT_EQ(flat.layout, SampleLayout::rgba8);
    // 50 × 30 scales to 320 × 192, with four channels of one byte each.
    ASSERT_EQ(flat.samples.size(), 320u * 192 * 4);
    // Rounded scaling from 65535 to 255: 0x1234 is 4660, and (4660 × 255 + 32767) / 65535 gives
    // 18.
    const auto reduced = static_cast<std::uint8_t>((0x1234 * 255 + 32'767) / 65'535);
    EXPECT_EQ(flat.samples, std::vector<std::uint8_t>(flat.samples.size(), reduced));

    // 640 × 640 to 320 × 320: the rounded mean of each 2 × 2 block.
    const auto source = synthetic::noise(640, 640, SampleLayout::rgb8);
    const auto half = thumbnail_of(source);
    ASSERT_EQ(half.width, 320u);
    ASSERT_EQ(half.height, 320u);
    // Mismatches are counted and asserted once, since a check per sample could print up to 307,200
    // failures.
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < 320; ++y)
        for (std::size_t x = 0; x < 320; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                const auto at = [&](std::size_t sx, std::size_t sy) {
                    return unsigned{source.samples[(sy * 640 + sx) * 3 + c]};
                };
                const unsigned sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                     at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                // Adding 2 before dividing by 4 rounds halves up: a sum of 10 gives 3, a sum of 9
                // gives 2.
                wrong += half.samples[(y * 320 + x) * 3 + c] != (sum + 2) / 4;
            }
    EXPECT_EQ(wrong, 0u);

    // Enlarged 2 × 1 → 320 × 160: each output pixel inside one source pixel.
    const DecodedImage pair{2, 1, SampleLayout::grey8, {10, 200}};
    // Each source pixel covers 160 output columns, so 159 and 160 lie on either side of the
    // border. Interpolation between pixels would blend the values there.
    const auto wide = torvi_media::resample_area(pair, {320, 160});
    EXPECT_EQ(wide.samples[0], 10);
    EXPECT_EQ(wide.samples[159], 10);
    EXPECT_EQ(wide.samples[160], 200);
    EXPECT_EQ(wide.samples[319], 200);
    // 3 → 2: the middle pixel is shared half and half.
    const auto two = torvi_media::resample_area({3, 1, SampleLayout::grey8, {0, 101, 200}}, {2, 1});
    // (0 + 101 / 2) / 1.5 and (101 / 2 + 200) / 1.5, rounded.
    EXPECT_EQ(two.samples, (std::vector<std::uint8_t>{34, 167}));
}

TEST(Thumbnail, SixteenBitNoiseFitsAtEightBits) {
    // Noise hardly compresses, so the size follows the sample bytes: 320 × 320 × 4 is 409,600 at 8
    // bits and twice that at 16. The reduction to 8 bits is what lets this thumbnail fit.
    const auto thumb = thumbnail_of(synthetic::noise(640, 640, SampleLayout::rgba16));
    EXPECT_EQ(thumb.layout, SampleLayout::rgba8);
    EXPECT_EQ(thumb.width, 320u);
    // At 16 bits the same thumbnail would need about 820,000 bytes.
    const auto at16 = torvi_media::encode(synthetic::noise(320, 320, SampleLayout::rgba16),
                                          torvi_media::max_thumbnail_bytes);
    ASSERT_FALSE(at16);
    EXPECT_EQ(at16.error(), "normalized_image_too_large");
}

TEST(Thumbnail, OnlyStrictPngs) {
    // A well-formed 8 × 8 JPEG, so the refusal rests on the format and not on damaged data.
    const auto jpeg = jpeg_maker::compress(
        8, 8, [](int x, int y) { return jpeg_maker::Rgb{std::uint8_t(x), std::uint8_t(y), 0}; },
        TJSAMP_444);
    const auto thumbnail = torvi_media::thumbnail_png(jpeg);
    ASSERT_FALSE(thumbnail);
    EXPECT_EQ(thumbnail.error(), "unsupported_image_type");
}

}  // namespace
