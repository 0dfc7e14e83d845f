/*
 * Checks the samples that decoding gives for each PNG colour type and bit depth, with and without
 * tRNS, interlaced or not. build() makes a PNG together with the bytes expected from it, worked
 * out here without the decoder, and expected_layout() names the layout; the main test compares
 * both with the result. Smaller tests cover grey scaling, ancillary chunks that must have no
 * effect, and a palette index out of range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "torvi/testing/png_builder.h"
#include "torvi_media/decode.h"

namespace {

using namespace png_builder;
using torvi_media::SampleLayout;

// At 1 bit per pixel a row of 11 fills two bytes with 5 bits unused, so a decoder that reads the
// padding as pixels is caught.
constexpr std::uint32_t kWidth = 11, kHeight = 7;  // partial Adam7 passes, padded rows

struct Combination {
    int colour_type;
    int depth;
};

// The fifteen pairs of colour type and depth that PNG allows: 0 grey, 2 RGB, 3 palette, 4 grey
// with alpha, 6 RGBA.
const std::vector<Combination> kAllCombinations = {
    {0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
    {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16},
};

// A palette image is 8-bit output at any index depth, because PLTE entries are 8-bit RGB. tRNS
// adds an alpha channel to types 0, 2 and 3; types 4 and 6 have one already, so trns is ignored
// for them.
SampleLayout expected_layout(int colour_type, int depth, bool trns) {
    const bool wide = depth == 16;
    switch (colour_type) {
        case 0:
            return trns ? (wide ? SampleLayout::grey_alpha16 : SampleLayout::grey_alpha8)
                        : (wide ? SampleLayout::grey16 : SampleLayout::grey8);
        case 2:
            return trns ? (wide ? SampleLayout::rgba16 : SampleLayout::rgba8)
                        : (wide ? SampleLayout::rgb16 : SampleLayout::rgb8);
        case 3:
            return trns ? SampleLayout::rgba8 : SampleLayout::rgb8;
        case 4:
            return wide ? SampleLayout::grey_alpha16 : SampleLayout::grey_alpha8;
        default:
            return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
    }
}

// Sample values spread over the depth's range, deterministic.
std::uint16_t spread(std::size_t i, std::uint32_t max) {
    // The remainder keeps the result within 0 to max. Index 0 always gives 0, and index 1 with max
    // 255 gives 82951117 % 256 = 205.
    return static_cast<std::uint16_t>((i * 2654435761u >> 5) % (max + 1));
}

// Wide samples are written high byte first, so 0x1234 becomes 0x12, 0x34. With wide unset only the
// low byte is kept, so the value must already fit in 8 bits.
void push(std::vector<std::uint8_t>& out, std::uint32_t value, bool wide) {
    if (wide) out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

struct Built {
    std::string png;
    std::vector<std::uint8_t> expected;
};

// An image of the combination and what decoding must give, written out
// independently of the decoder: palette expanded, grey scaled to 8 bits,
// transparency keys turned into alpha, 16-bit samples big-endian.
Built build(Combination c, bool trns, bool interlaced) {
    // For a palette max is not used, since the samples are then indices limited by the number of
    // entries.
    const std::uint32_t max = c.colour_type == 3 ? 0 : (1u << c.depth) - 1;
    const int channels = channels_of(c.colour_type);
    // At 8 bits the palette has 200 entries and not 256, so it is shorter than the indices could
    // address. Taking the remainder by entries below keeps every index valid.
    const std::uint32_t entries = c.colour_type == 3 ? std::min(1u << c.depth, 200u) : 0;
    std::vector<std::uint16_t> samples;
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight * channels; ++i)
        samples.push_back(c.colour_type == 3 ? static_cast<std::uint16_t>(spread(i, 255) % entries)
                                             : spread(i, max));
    std::string before_idat;
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> palette_alpha;
    if (c.colour_type == 3) {
        for (std::uint32_t e = 0; e < entries; ++e)
            for (int k = 0; k < 3; ++k)
                palette.push_back(static_cast<std::uint8_t>(e * 7 + k * 91));
        // PLTE has to be added before tRNS, the order that PNG requires.
        before_idat += chunk("PLTE", std::string(palette.begin(), palette.end()));
        if (trns) {
            // Fewer alpha values than entries: the rest are opaque.
            for (std::uint32_t e = 0; e < std::max(1u, entries / 2); ++e)
                palette_alpha.push_back(static_cast<std::uint8_t>(e * 13));
            before_idat += chunk("tRNS", std::string(palette_alpha.begin(), palette_alpha.end()));
        }
    } else if (trns && c.colour_type == 0) {
        // The key is the first pixel's own sample, so at least one pixel turns transparent. tRNS
        // stores it in two bytes, high byte first, even when the image has 1 bit per sample.
        before_idat += chunk("tRNS", std::string{static_cast<char>(samples[0] >> 8),
                                                 static_cast<char>(samples[0] & 0xff)});
    } else if (trns && c.colour_type == 2) {
        std::string key;
        for (int k = 0; k < 3; ++k)
            key += std::string{static_cast<char>(samples[k] >> 8),
                               static_cast<char>(samples[k] & 0xff)};
        before_idat += chunk("tRNS", key);
    }

    std::vector<std::uint8_t> expected;
    const bool wide = c.depth == 16;
    const std::uint32_t full = wide ? 65535 : 255;
    // The factor is 255 / (2^depth - 1): 255 / 1, 255 / 3 = 85 and 255 / 15 = 17, so the largest
    // value at each depth becomes 255.
    const std::uint32_t scale = c.depth == 1 ? 255 : c.depth == 2 ? 85 : c.depth == 4 ? 17 : 1;
    for (std::size_t p = 0; p < std::size_t{kWidth} * kHeight; ++p) {
        const std::uint16_t* s = samples.data() + p * channels;
        switch (c.colour_type) {
            case 0:
                push(expected, s[0] * (c.depth < 8 ? scale : 1), wide);
                // The key is compared with the raw sample, before scaling and at full 16-bit
                // precision. Alpha is either 0 or the maximum, with nothing in between.
                if (trns) push(expected, s[0] == samples[0] ? 0 : full, wide);
                break;
            case 2:
                for (int k = 0; k < 3; ++k) push(expected, s[k], wide);
                if (trns) {
                    // All three channels must match; a pixel that shares only one or two of them
                    // with the key stays opaque.
                    const bool key = s[0] == samples[0] && s[1] == samples[1] && s[2] == samples[2];
                    push(expected, key ? 0 : full, wide);
                }
                break;
            case 3:
                for (int k = 0; k < 3; ++k) expected.push_back(palette[s[0] * 3 + k]);
                if (trns)
                    expected.push_back(s[0] < palette_alpha.size() ? palette_alpha[s[0]] : 255);
                break;
            // Types 4 and 6 carry their alpha among the samples, so these are copied as they are.
            default:
                for (int k = 0; k < channels; ++k) push(expected, s[k], wide);
        }
    }
    // Interlacing changes only the order in which the PNG stores the pixels, so the expected bytes
    // are the same either way.
    return {png(kWidth, kHeight, c.depth, c.colour_type, samples, interlaced, before_idat),
            std::move(expected)};
}

TEST(PngLayouts, EveryColourTypeAndDepth) {
    for (const auto& c : kAllCombinations) {
        // PNG forbids tRNS for types 4 and 6, which have full alpha. That leaves 11 pairs with
        // four variants and 4 pairs with two, 52 images in all.
        const bool trns_allowed = c.colour_type == 0 || c.colour_type == 2 || c.colour_type == 3;
        for (const bool trns : {false, true}) {
            if (trns && !trns_allowed) continue;
            for (const bool interlaced : {false, true}) {
                const std::string name = "colour type " + std::to_string(c.colour_type) + ", " +
                                         std::to_string(c.depth) + " bits" +
                                         (trns ? ", tRNS" : "") +
                                         (interlaced ? ", interlaced" : "");
                const Built image = build(c, trns, interlaced);
                const auto decoded = torvi_media::decode(image.png, false);
                ASSERT_TRUE(decoded) << name << ": " << decoded.error();
                EXPECT_EQ(decoded->layout, expected_layout(c.colour_type, c.depth, trns)) << name;
                EXPECT_EQ(decoded->width, kWidth) << name;
                EXPECT_EQ(decoded->height, kHeight) << name;
                EXPECT_EQ(decoded->samples, image.expected) << name;
                // Only the chunks a normalised image keeps, so the strict walk holds
                // for the types that need no PLTE or tRNS.
                if (c.colour_type != 3 && !trns) {
                    // The strict walk changes what is accepted and not the result, so the samples
                    // must equal those of the lenient decode.
                    const auto strict = torvi_media::decode(image.png, true);
                    ASSERT_TRUE(strict) << name << ": " << strict.error();
                    EXPECT_EQ(strict->samples, image.expected) << name;
                }
            }
        }
    }
}

TEST(PngLayouts, GreyBelowEightBitsScalesToTheFullRange) {
    struct Case {
        int depth;
        std::uint16_t value;
        std::uint8_t grey;
    };
    // Each value is multiplied by 255 / (2^depth - 1): 2 at 2 bits gives 2 × 85 = 170, and 5 at 4
    // bits gives 5 × 17 = 85. Shifting left would give 128 and 80 instead.
    for (const Case& c : {Case{1, 1, 255}, Case{1, 0, 0}, Case{2, 2, 170}, Case{2, 3, 255},
                          Case{4, 5, 85}, Case{4, 15, 255}}) {
        const auto decoded = torvi_media::decode(png(1, 1, c.depth, 0, {c.value}), true);
        ASSERT_TRUE(decoded) << c.depth << ": " << decoded.error();
        EXPECT_EQ(decoded->samples, std::vector<std::uint8_t>{c.grey})
            << c.depth << "-bit " << c.value;
    }
}

TEST(PngLayouts, AncillaryChunksDoNotChangeTheSamples) {
    // A gamma of 1/4 and significant bits of 2 would change the samples if
    // the decoder saw them; an unknown critical chunk would stop it.
    const std::vector<std::uint16_t> samples = {10, 20, 30, 200, 210, 220};
    const std::string plain = png(2, 1, 8, 2, samples);
    // The signature takes 8 bytes and IHDR 25, so the substr keeps everything from IDAT on. The
    // extra chunks therefore sit between IHDR and IDAT, where gAMA and sBIT have to be.
    const std::string marked = signature + ihdr(2, 1, 8, 2) + chunk("gAMA", be32(25000)) +
                               chunk("sBIT", "\2\2\2") + chunk("tEXt", "k") + plain.substr(8 + 25);
    const auto a = torvi_media::decode(plain, false);
    const auto b = torvi_media::decode(marked, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->samples, b->samples);
    // Comparing with the input as well rules out that both decodes were altered in the same way.
    EXPECT_EQ(b->samples, std::vector<std::uint8_t>(samples.begin(), samples.end()));
}

TEST(PngLayouts, PaletteIndexPastThePaletteIsRefused) {
    const std::string palette = chunk("PLTE", std::string(6, '\x10'));  // two entries
    // With two entries the valid indices are 0 and 1, so the 5 points outside. The chunks
    // themselves are well formed, so the fault only appears once the pixels are decoded, and the
    // code is corrupt_or_excessive_image rather than corrupt_image.
    const auto decoded = torvi_media::decode(png(2, 1, 8, 3, {0, 5}, false, palette), false);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), torvi_media::codes::corrupt_or_excessive_image);
}

}  // namespace
