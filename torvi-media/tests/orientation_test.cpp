/*
 * Checks that EXIF orientation is read correctly and applied to the decoded pixels, for PNG and
 * JPEG. Small PNGs are compared sample by sample with a mapping written out here, while JPEGs,
 * being lossy, are compared by the mean colour of each quadrant. The parser is also tested alone
 * on hand-built TIFF blocks. Faulty blocks must be refused with a code, while an odd but readable
 * orientation value falls back to upright.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "torvi/testing/exif_builder.h"
#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/png_builder.h"
#include "torvi_media/decode.h"
#include "torvi_media/exif_orientation.h"

namespace {

using namespace png_builder;
namespace codes = torvi_media::codes;

// A 3 × 2 RGB image whose pixel (x, y) is {10x + y, 100 + 10x + y, 200}.
constexpr std::uint32_t W = 3, H = 2;
// All six pixels differ, so one that lands in the wrong place is noticed: (0, 0) is {0, 100, 200}
// and (2, 1) is {21, 121, 200}.
std::array<std::uint8_t, 3> stored(std::size_t x, std::size_t y) {
    return {static_cast<std::uint8_t>(10 * x + y), static_cast<std::uint8_t>(100 + 10 * x + y),
            200};
}

// Each string becomes an eXIf chunk of its own, so an empty list gives a PNG without EXIF and two
// strings give a PNG with two such chunks.
std::string png_with_exif(const std::vector<std::string>& exif_blocks) {
    std::vector<std::uint16_t> samples;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x)
            for (auto s : stored(x, y)) samples.push_back(s);
    std::string exif;
    for (const auto& block : exif_blocks) exif += chunk("eXIf", block);
    return png(W, H, 8, 2, samples, false, exif);
}

// The pixel that lands at (x, y) of the output, by the definition of each
// orientation in terms of the stored W and H.
std::array<std::uint8_t, 3> expected_at(int orientation, std::size_t x, std::size_t y) {
    // For orientation 6 the output is 2 × 3. Its top-right pixel (1, 0) is stored(0, 2 - 1 - 1),
    // the stored top-left one, which is a clockwise quarter turn. In cases 5 to 8, x runs over H
    // and y over W, so the arguments swap roles. Anything outside 2 to 8 is left upright.
    switch (orientation) {
        case 2:
            return stored(W - 1 - x, y);
        case 3:
            return stored(W - 1 - x, H - 1 - y);
        case 4:
            return stored(x, H - 1 - y);
        case 5:
            return stored(y, x);
        case 6:
            return stored(y, H - 1 - x);
        case 7:
            return stored(W - 1 - y, H - 1 - x);
        case 8:
            return stored(W - 1 - y, x);
        default:
            return stored(x, y);
    }
}

TEST(Orientation, EightOrientationsOnAPngWithExif) {
    for (const bool big_endian : {true, false}) {
        // Runs to 9, one past the last defined orientation, to show that an unknown value is
        // treated as upright and not refused.
        for (int orientation = 1; orientation <= 9; ++orientation) {
            const std::string name =
                "orientation " + std::to_string(orientation) + (big_endian ? " MM" : " II");
            const auto decoded =
                torvi_media::decode(png_with_exif({exif_builder::orientation(
                                        static_cast<std::uint16_t>(orientation), big_endian)}),
                                    false);
            ASSERT_TRUE(decoded) << name << ": " << decoded.error();
            // Orientations 5 to 8 exchange width and height. The upper bound matters here because
            // 9 must keep 3 × 2.
            const bool turned = orientation >= 5 && orientation <= 8;
            const std::size_t out_w = turned ? H : W, out_h = turned ? W : H;
            ASSERT_EQ(decoded->width, out_w) << name;
            ASSERT_EQ(decoded->height, out_h) << name;
            // Built in row order, three samples per pixel, the order in which the decoder has to
            // lay them out. PNG is lossless, so the comparison is exact.
            std::vector<std::uint8_t> expected;
            for (std::size_t y = 0; y < out_h; ++y)
                for (std::size_t x = 0; x < out_w; ++x)
                    for (auto s : expected_at(orientation, x, y)) expected.push_back(s);
            EXPECT_EQ(decoded->samples, expected) << name;
        }
    }
}

TEST(Orientation, ExifFaults) {
    // A well-formed block with orientation 6, so the cases that use it are refused for the number
    // of chunks or for the png_only rule and not for the content.
    const std::string upright = exif_builder::orientation(6, true);
    // The last argument places the IFD at offset 1000, far beyond the few bytes that the block
    // holds.
    const std::string past_block = exif_builder::tiff({{0x0112, 3, 1, 6}}, true, 1000);
    struct Case {
        const char* name;
        std::string png;
        bool png_only;
        std::optional<std::string_view> code;
    };
    // Two valid eXIf chunks are refused even though one alone is accepted. With png_only set, an
    // intact eXIf counts as metadata left in place and gets a different code from a corrupt one.
    const std::vector<Case> cases = {
        {"IFD offset past the block", png_with_exif({past_block}), false,
         codes::corrupt_image_metadata},
        {"two eXIf chunks", png_with_exif({upright, upright}), false,
         codes::corrupt_image_metadata},
        {"empty eXIf", png_with_exif({""}), false, codes::corrupt_image_metadata},
        {"eXIf where only PNG without metadata is allowed", png_with_exif({upright}), true,
         codes::image_metadata_not_stripped},
        {"no eXIf", png_with_exif({}), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = torvi_media::decode(c.png, c.png_only);
        if (c.code) {
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.code) << c.name;
        } else {
            EXPECT_TRUE(decoded) << c.name << ": " << decoded.error();
        }
    }
}

TEST(Orientation, ExifParserTable) {
    using exif_builder::tiff;
    // Each entry is tag, type, count and value. Tag 0x0112 is Orientation, type 3 is SHORT, and a
    // usable entry has a count of 1.
    const std::string mm = tiff({{0x0112, 3, 1, 3}}, true);
    struct Case {
        const char* name;
        std::string block;
        std::optional<int> orientation;  // nullopt: corrupt_image_metadata
    };
    // The parser takes the first Orientation entry that is a single SHORT and passes over others,
    // so a LONG 6 followed by a SHORT 4 gives 4. Values outside 1 to 8, or no usable entry, give
    // 1. Cutting the last four bytes only removes the offset of the next IFD, which is not needed;
    // cutting five reaches into the entry and is refused.
    const std::vector<Case> cases = {
        {"big-endian", mm, 3},
        {"little-endian", tiff({{0x0112, 3, 1, 8}}, false), 8},
        {"after other entries", tiff({{0x010f, 2, 4, 0}, {0x0112, 3, 1, 5}}, false), 5},
        {"the first one wins", tiff({{0x0112, 3, 1, 2}, {0x0112, 3, 1, 7}}, true), 2},
        {"not a SHORT is passed over", tiff({{0x0112, 4, 1, 6}, {0x0112, 3, 1, 4}}, true), 4},
        {"a count of 2 is passed over", tiff({{0x0112, 3, 2, 6}}, true), 1},
        {"value 0", tiff({{0x0112, 3, 1, 0}}, true), 1},
        {"value 9", tiff({{0x0112, 3, 1, 9}}, true), 1},
        {"no orientation", tiff({{0x010f, 2, 4, 0}}, true), 1},
        {"no entries", tiff({}, true), 1},
        {"seven bytes", mm.substr(0, 7), std::nullopt},
        {"wrong byte order mark", "MI" + mm.substr(2), std::nullopt},
        {"wrong magic", "MM\0+" + mm.substr(4), std::nullopt},
        {"IFD offset at the end", tiff({}, true, static_cast<std::uint32_t>(mm.size())),
         std::nullopt},
        {"IFD offset 0xFFFFFFFF", tiff({}, true, 0xFFFFFFFF), std::nullopt},
        {"entries past the block", mm.substr(0, mm.size() - 5), std::nullopt},
        {"entries end at the block's end", mm.substr(0, mm.size() - 4), 3},
    };
    for (const auto& c : cases) {
        // An exact buffer, so that a read one byte past shows up under the sanitizer.
        const std::vector<char> exact(c.block.begin(), c.block.end());
        // The length is passed explicitly because the buffer has no terminating null.
        const auto read =
            torvi_media::exif_orientation(std::string_view(exact.data(), exact.size()));
        if (c.orientation) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, *c.orientation) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), codes::corrupt_image_metadata) << c.name;
        }
    }
}

// The mean colour of a quadrant of the output.
std::array<int, 3> mean(const torvi_media::DecodedImage& image, int qx, int qy) {
    // qx and qy are 0 or 1, and the image must have three samples per pixel. The sum needs more
    // than a byte: a 200 × 150 quadrant of 255 adds up to 7,650,000.
    std::array<long, 3> sum{};
    // For a 400 × 300 image w is 200 and h is 150, so quadrant (1, 0) covers columns 200 to 399 of
    // rows 0 to 149.
    const std::size_t w = image.width / 2, h = image.height / 2;
    for (std::size_t y = qy * h; y < (qy + 1) * h; ++y)
        for (std::size_t x = qx * w; x < (qx + 1) * w; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += image.samples[(y * image.width + x) * 3 + c];
    return {static_cast<int>(sum[0] / long(w * h)), static_cast<int>(sum[1] / long(w * h)),
            static_cast<int>(sum[2] / long(w * h))};
}

TEST(Orientation, EightOrientationsOnAJpegByQuadrant) {
    // 400 × 300: red top left, green top right, blue bottom left, white bottom right.
    const std::array<jpeg_maker::Rgb, 4> colours = {
        jpeg_maker::Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // The index is row × 2 + column, so pixel (250, 10) gives 0 × 2 + 1, green. The edges at 200
    // and 150 fall exactly on the quadrant borders that mean() uses.
    const std::string jpeg = jpeg_maker::compress(
        400, 300, [&](int x, int y) { return colours[(y >= 150) * 2 + (x >= 200)]; }, TJSAMP_444);
    // The stored quadrant (column, row) that each output quadrant shows.
    const auto source = [](int orientation, int qx, int qy) -> std::array<int, 2> {
        // The pixel mapping of expected_at, reduced to a 2 × 2 grid. For orientation 6, output
        // quadrant (0, 0) shows stored column 0, row 1, the blue one.
        switch (orientation) {
            case 2:
                return {1 - qx, qy};
            case 3:
                return {1 - qx, 1 - qy};
            case 4:
                return {qx, 1 - qy};
            case 5:
                return {qy, qx};
            case 6:
                return {qy, 1 - qx};
            case 7:
                return {1 - qy, 1 - qx};
            case 8:
                return {1 - qy, qx};
            default:
                return {qx, qy};
        }
    };
    for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const bool big_endian : {true, false}) {
            const auto decoded = torvi_media::decode(
                jpeg_maker::with_exif(
                    jpeg,
                    exif_builder::orientation(static_cast<std::uint16_t>(orientation), big_endian)),
                false);
            ASSERT_TRUE(decoded) << orientation << ": " << decoded.error();
            // No upper bound is needed here because this loop stops at 8.
            const bool turned = orientation >= 5;
            EXPECT_EQ(decoded->width, turned ? 300u : 400u) << orientation;
            EXPECT_EQ(decoded->height, turned ? 400u : 300u) << orientation;
            for (int qy = 0; qy < 2; ++qy) {
                for (int qx = 0; qx < 2; ++qx) {
                    const auto [sx, sy] = source(orientation, qx, qy);
                    // Must use the same row × 2 + column order as the lambda that painted the
                    // image.
                    const auto want = colours[sy * 2 + sx];
                    const auto got = mean(*decoded, qx, qy);
                    // Averaging over a whole quadrant evens out the compression noise, and the
                    // margin of 8 is far smaller than the gap between 0 and 255 that a wrong
                    // quadrant would cause.
                    EXPECT_NEAR(got[0], want.r, 8) << orientation << " quadrant " << qx << qy;
                    EXPECT_NEAR(got[1], want.g, 8) << orientation << " quadrant " << qx << qy;
                    EXPECT_NEAR(got[2], want.b, 8) << orientation << " quadrant " << qx << qy;
                }
            }
        }
    }
}

TEST(Orientation, JpegExifFaults) {
    const std::string jpeg = jpeg_maker::compress(
        16, 8,
        [](int, int) {
            return jpeg_maker::Rgb{1, 2, 3};
        },
        TJSAMP_444);
    // The entry itself is valid, but the IFD offset of 500 lies outside the block.
    const std::string bad = exif_builder::tiff({{0x0112, 3, 1, 6}}, false, 500);
    // A bad EXIF block refuses the whole JPEG; the pixels are not returned upright instead.
    const auto refused = torvi_media::decode(jpeg_maker::with_exif(jpeg, bad), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), codes::corrupt_image_metadata);
    // Only the first Exif APP1 counts.
    const auto first = torvi_media::decode(
        jpeg_maker::with_exif(jpeg_maker::with_exif(jpeg, bad), exif_builder::orientation(6, true)),
        false);
    ASSERT_TRUE(first) << first.error();
    // The stored image is 16 wide and 8 high, so a width of 8 shows that the good block was
    // applied and the bad one behind it was not consulted.
    EXPECT_EQ(first->width, 8u);
}

}  // namespace
