/*
 * Compresses one 31 × 17 gradient into colour and grey JPEGs, baseline and progressive, and checks
 * that decoding gives rgb8 for the colour ones and grey8 for the grey ones, with the size kept and
 * the samples tightly packed.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <string>
#include <vector>

#include "torvi/testing/jpeg_maker.h"
#include "torvi_media/decode.h"

namespace {

using torvi_media::SampleLayout;

TEST(JpegLayouts, GreyOrRgb) {
    // Over 31 columns and 17 rows the products peak at 240 and 128, so neither cast wraps.
    const auto pixel = [](int x, int y) {
        return jpeg_maker::Rgb{static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8),
                               128};
    };
    struct Case {
        const char* name;
        int subsampling;
        bool progressive;
        SampleLayout layout;
    };
    for (const Case& c : {Case{"4:4:4", TJSAMP_444, false, SampleLayout::rgb8},
                          Case{"4:2:0", TJSAMP_420, false, SampleLayout::rgb8},
                          Case{"grey", TJSAMP_GRAY, false, SampleLayout::grey8},
                          Case{"progressive 4:2:0", TJSAMP_420, true, SampleLayout::rgb8},
                          Case{"progressive grey", TJSAMP_GRAY, true, SampleLayout::grey8}}) {
        const std::string jpeg = jpeg_maker::compress(31, 17, pixel, c.subsampling, c.progressive);
        const auto decoded = torvi_media::decode(jpeg, false);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->layout, c.layout) << c.name;
        EXPECT_EQ(decoded->width, 31u) << c.name;
        EXPECT_EQ(decoded->height, 17u) << c.name;
        // Rows carry no padding: 31 × 17 × 3 = 1581 bytes for rgb8 and 527 for grey8. This is an
        // ASSERT because the next check indexes into the samples.
        ASSERT_EQ(decoded->samples.size(), 31u * 17 * (c.layout == SampleLayout::grey8 ? 1 : 3));
        // Close to what was compressed: the top-right pixel's red, or its grey.
        const std::size_t at = 30 * (c.layout == SampleLayout::grey8 ? 1 : 3);
        EXPECT_NEAR(decoded->samples[at], 240, 24) << c.name;
    }
}

}  // namespace
