/*
 * Compares the encoder's PNG output with a second, deliberately plain implementation of its filter
 * rule. The tests take the file apart into chunks, inflate the IDAT stream and match it with
 * reference_scanlines, then decode the file back to the image. Further tests pin down what the
 * bytes must not depend on, how ties between filters are settled, and how the output limit and
 * images that cannot be written are reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode_progress.h"
#include "support/synthetic_images.h"
#include "torvi_media/decode.h"
#include "torvi_media/encode.h"
#include "torvi_media/png_chunks.h"

namespace {

using torvi_media::DecodedImage;
using torvi_media::SampleLayout;
using torvi_media::encode;

// Far above the largest image encoded to the end with it, 200 × 200 × 4 = 160,000 bytes of
// samples, so that the limit plays no part.
constexpr std::size_t kNoLimit = 64u << 20;

// The filtered scanlines by the rule, written plainly: every filter's bytes
// in full, the least sum of min(b, 256 - b), ties to the lowest type.
std::string reference_scanlines(const DecodedImage& image) {
    // PNG filters work on bytes, not samples: the left neighbour is the byte one whole pixel back,
    // so the two halves of a 16-bit sample are predicted separately.
    const std::size_t bpp = torvi_media::bytes_per_pixel(image.layout);
    const std::size_t row = image.width * bpp;
    // PNG takes the row above the first one as zeros; the same goes for the pixel left of each
    // row.
    std::vector<std::uint8_t> above(row, 0);
    std::string out;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* x = image.samples.data() + y * row;
        std::array<std::vector<std::uint8_t>, 5> candidate;
        std::array<std::uint64_t, 5> cost{};
        for (int t = 0; t < 5; ++t) {
            for (std::size_t i = 0; i < row; ++i) {
                const int a = i >= bpp ? x[i - bpp] : 0;
                const int b = above[i];
                const int c = i >= bpp ? above[i - bpp] : 0;
                int predicted = 0;
                if (t == 1) predicted = a;
                if (t == 2) predicted = b;
                // The sum is taken in int and does not wrap at 256: 200 and 100 give 150.
                if (t == 3) predicted = (a + b) / 2;
                if (t == 4) {
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    // The order of the comparisons is part of the PNG format: a tie goes to left,
                    // then above, then upper left. With a = 10, b = 20, c = 10, p is 20 and the
                    // distances are 10, 0 and 10, so b is chosen.
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                }
                // The difference wraps modulo 256, and its cost is its distance from zero on that
                // circle: 3 - 5 is stored as 254 and costs 2.
                const auto f = static_cast<std::uint8_t>(x[i] - predicted);
                candidate[t].push_back(f);
                cost[t] += f < 128 ? f : 256 - f;
            }
        }
        int best = 0;
        for (int t = 1; t < 5; ++t)
            if (cost[t] < cost[best]) best = t;
        out += static_cast<char>(best);
        out.append(candidate[best].begin(), candidate[best].end());
        // The next row is predicted from the unfiltered samples, not from the bytes just written.
        above.assign(x, x + row);
    }
    return out;
}

std::vector<DecodedImage> cases() {
    std::vector<DecodedImage> images;
    for (const auto layout : synthetic::all_layouts) {
        // An odd width and height for the general case; the 1 × 1 image below has no neighbour on
        // either side, so every prediction is zero.
        images.push_back(synthetic::gradient(37, 23, layout));
        images.push_back(synthetic::noise(5, 3, layout));
        images.push_back(synthetic::gradient(1, 1, layout));
    }
    // Several IDAT chunks.
    images.push_back(synthetic::noise(200, 200, SampleLayout::rgba8));
    return images;
}

TEST(Encode, WritesTheRuleChunksAndFilteredRowsAndDecodesBack) {
    for (const auto& image : cases()) {
        SCOPED_TRACE(std::string(torvi_media::layout_name(image.layout)) + " " +
                     std::to_string(image.width) + "x" + std::to_string(image.height));
        const auto png = encode(image, kNoLimit);
        ASSERT_TRUE(png) << png.error();
        ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
        EXPECT_TRUE(torvi_media::png_chunks(*png, true));

        const auto chunks = synthetic::chunks_of(*png);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().type, "IHDR");
        const std::uint8_t depth = torvi_media::bytes_per_sample(image.layout) == 2 ? 16 : 8;
        // Indexed by the number of channels, from 1 to 4: grey is 0, grey with alpha 4, RGB 2,
        // RGBA 6. Entry 0 only fills the place.
        const std::uint8_t colour[] = {0, 0, 4, 2, 6};
        const std::string ihdr = chunks.front().data;
        EXPECT_EQ(ihdr.substr(8), std::string({static_cast<char>(depth),
                                               static_cast<char>(colour[torvi_media::channels(
                                                   image.layout)]),
                                               0, 0, 0}));
        EXPECT_EQ(chunks.back().type, "IEND");
        // Every chunk between the first and the last must be an IDAT of full size, except the
        // final IDAT, which may be shorter but not empty. With five chunks, 1 and 2 are full and 3
        // is the rest.
        for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].type, "IDAT");
            if (i + 2 < chunks.size())
                EXPECT_EQ(chunks[i].data.size(), torvi_media::idat_chunk_bytes);
            else
                EXPECT_GE(chunks[i].data.size(), 1u);
        }

        EXPECT_EQ(synthetic::inflate_all(synthetic::zlib_stream(*png)), reference_scanlines(image));
        const auto back = torvi_media::decode(*png, true);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, image);
    }
}

TEST(Encode, TheStreamIsTheSameWhateverTheSplitOfTheInput) {
    const auto image = synthetic::noise(200, 200, SampleLayout::rgba8);
    const auto png = encode(image, kNoLimit);
    ASSERT_TRUE(png);
    const std::string stream = synthetic::zlib_stream(*png);
    ASSERT_GT(synthetic::chunks_of(*png).size(), 4u) << "the case needs several IDAT chunks";
    const std::string raw = reference_scanlines(image);
    // The raw rows are 200 × 801 = 160,200 bytes, so each size but the last splits them into
    // several pieces, down to single bytes.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    std::size_t{65536}, std::size_t{65537}, raw.size()}) {
        EXPECT_EQ(synthetic::deflate_fast(raw, piece), stream) << "pieces of " << piece;
    }
}

TEST(Encode, TiesGoToTheLowestFilterType) {
    // Row 0 zeros: every filter scores 0. Row 1 a ramp: Sub and Paeth tie.
    // Row 2 the same ramp: Up and Paeth both give zeros.
    DecodedImage image{16, 3, SampleLayout::rgb8, {}};
    image.samples.assign(16 * 3, 0);
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int i = 0; i < 16 * 3; ++i) image.samples.push_back(static_cast<std::uint8_t>(i * 5));
    const auto png = encode(image, kNoLimit);
    ASSERT_TRUE(png);
    const std::string rows = synthetic::inflate_all(synthetic::zlib_stream(*png));
    ASSERT_EQ(rows.size(), 3u * 49);
    // Each row takes 49 bytes, its filter type and 48 samples, so the types are at 0, 49 and 98.
    // In row 1 the row above is zero and Paeth predicts the left byte, just as Sub does. In row 2
    // Up scores 0 and wins over Paeth by its lower number.
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[49], 1);
    EXPECT_EQ(rows[98], 2);
}

TEST(Encode, StopsAtTheLimitInsteadOfCompressingTheWholeImage) {
    // 80,000,000 bytes of noise: level 1 cannot shrink it.
    const auto image = synthetic::noise(5000, 4000, SampleLayout::rgba8);
    const auto png = encode(image, 5'242'880);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), "normalized_image_too_large");
    // A row is 20,001 bytes with its filter type, so about 262 rows of incompressible data fill
    // the limit; 1,000 leaves room for buffering.
    EXPECT_LT(torvi_media::detail::last_encode_rows(), 4000u / 4)
        << "the encoder went on long after its output passed the limit";

    const auto small = synthetic::noise(64, 64, SampleLayout::rgb8);
    const auto whole = encode(small, kNoLimit);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(encode(small, whole->size()));
    // The limit is inclusive: the exact size passes just above, and one byte less fails.
    const auto short_by_one = encode(small, whole->size() - 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error(), "normalized_image_too_large");
}

TEST(Encode, ImagesThatCannotBeWrittenAreEncoderFailures) {
    // One sample byte short, 47 instead of 48. This and the image without pixels give the same
    // code as an output that is too large, although kNoLimit is nowhere near reached.
    auto wrong_size = synthetic::gradient(4, 4, SampleLayout::rgb8);
    wrong_size.samples.pop_back();
    const DecodedImage empty{0, 0, SampleLayout::grey8, {}};
    for (const auto& image : {wrong_size, empty}) {
        const auto png = encode(image, kNoLimit);
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error(), "normalized_image_too_large");
    }
}

}  // namespace
