/*
 * Feeds the decoder inputs that sit on, just under and just over its limits, and checks both the
 * answer and the memory it took. The helpers build files whose headers claim more than their data
 * holds, so that a refusal by header can be told from a failure in the pixels. Each test decodes
 * first and then reads decoder_high_water, which has to describe that decode alone. One table
 * covers refusals and small successes; the other tests cover the largest accepted images and a
 * stream that inflates far beyond its image.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <optional>
#include <string>
#include <vector>

#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/png_builder.h"
#include "torvi_media/decode.h"
#include "torvi_media/limits.h"

namespace {

using namespace png_builder;
namespace codes = torvi_media::codes;

constexpr std::size_t kMiB = 1 << 20;

// A header that claims the size, with one small IDAT (never reached when
// the header is refused).
std::string png_header(std::uint32_t width, std::uint32_t height, int depth, int colour_type) {
    // The IDAT stays the same whatever size is claimed. A claim that passes the limits, such as
    // 20,000,000 × 1, therefore still fails, but later, when the pixel data runs out.
    return signature + ihdr(width, height, depth, colour_type) + small_idat() + chunk("IEND", "");
}

// A small JPEG whose frame header is rewritten to claim another size.
std::string jpeg_claiming(int width, int height, int subsampling = TJSAMP_420,
                          bool progressive = false) {
    std::string jpeg = jpeg_maker::compress(
        16, 16,
        [](int, int) {
            return jpeg_maker::Rgb{200, 10, 10};
        },
        subsampling, progressive);
    // The marker FF C0 opens a baseline frame header, FF C2 a progressive one. Two length bytes
    // and one precision byte follow it, so the height starts at offset 5 and the width at 7, high
    // byte first: 5000 is 0x1388 and is written as 13 88. The scan data remains that of the 16 ×
    // 16 image.
    const auto sof = jpeg.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
    jpeg[sof + 5] = static_cast<char>(height >> 8), jpeg[sof + 6] = static_cast<char>(height);
    jpeg[sof + 7] = static_cast<char>(width >> 8), jpeg[sof + 8] = static_cast<char>(width);
    return jpeg;
}

// A valid PNG padded with a tEXt chunk to exactly `size` bytes.
std::string png_of_size(std::size_t size) {
    const std::string head = signature + ihdr(2, 1, 8, 2);
    const std::string tail = small_idat() + chunk("IEND", "");
    // The 12 bytes are the tEXt chunk's own length, type and CRC. The size must exceed the fixed
    // parts by at least 13, one byte of text included; below that the unsigned subtraction or the
    // text - 1 further down wraps.
    const std::size_t text = size - head.size() - tail.size() - 12;
    return head + chunk("tEXt", "k" + std::string(text - 1, 'v')) + tail;
}

// One colour everywhere compresses so well that even 5000 × 4000 pixels stay below the input
// limit, which LargestImagesDecode asserts.
std::string flat_jpeg(int width, int height, int subsampling, bool progressive) {
    return jpeg_maker::compress(
        width, height,
        [](int, int) {
            return jpeg_maker::Rgb{90, 120, 150};
        },
        subsampling, progressive, 50);
}

// header_refused asks for more than the right code: no pixel memory may have been taken, and the
// whole decode must have stayed under 1 MiB. A refusal that leaves it false may come later, after
// pixel memory was allocated.
struct LimitCase {
    const char* name;
    std::string bytes;
    bool png_only;
    std::optional<std::string_view> code;  // nullopt: decodes
    bool header_refused = false;           // then it took under 1 MiB
};

TEST(DecodeLimits, Table) {
    // Several cases cut this one file: at half its length, two bytes short, which removes the end
    // marker FF D9, and before FF DA, where the first scan starts.
    const std::string jpeg = flat_jpeg(64, 48, TJSAMP_444, false);
    // Many cases come in pairs around a limit. 5000 × 4001 is 20,005,000 pixels and is refused for
    // it, while 5000 × 4000 gets past the header and fails only for its missing data. 16-bit RGBA
    // takes 8 bytes a pixel, so 4000 × 2501 needs 80,032,000 bytes and meets the allocation limit,
    // while 4000 × 2500 needs 80,000,000 and does not.
    std::vector<LimitCase> cases = {
        {"empty", "", false, codes::image_too_large, true},
        {"5 MiB", png_of_size(torvi_media::max_input_bytes), false, std::nullopt},
        {"5 MiB + 1 PNG", png_of_size(torvi_media::max_input_bytes + 1), false,
         codes::image_too_large, true},
        {"5 MiB + 1 of nothing", std::string(torvi_media::max_input_bytes + 1, 'x'), false,
         codes::image_too_large, true},
        {"GIF", "GIF89a\1\0\1\0\0\0\0;", false, codes::unsupported_image_type, true},
        {"WebP", std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16), false, codes::unsupported_image_type,
         true},
        {"BMP", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14), false,
         codes::unsupported_image_type, true},
        {"text", "just some text", false, codes::unsupported_image_type, true},
        {"7-byte PNG signature", signature.substr(0, 7), false, codes::unsupported_image_type,
         true},
        {"FF D8 alone", "\xFF\xD8", false, codes::unsupported_image_type, true},
        {"PNG 5000 x 4001", png_header(5000, 4001, 8, 2), false, codes::image_pixel_limit, true},
        {"PNG 65535 x 65535", png_header(65535, 65535, 8, 6), false, codes::image_pixel_limit,
         true},
        {"PNG width 20,000,001", png_header(20'000'001, 1, 8, 0), false,
         codes::corrupt_or_excessive_image, true},
        {"PNG width 20,000,000", png_header(20'000'000, 1, 8, 0), false,
         codes::corrupt_or_excessive_image},  // passes the limits, fails in the pixels
        {"PNG width 0", png_header(0, 1, 8, 0), false, codes::corrupt_or_excessive_image, true},
        {"PNG depth 3", png_header(2, 1, 3, 0), false, codes::corrupt_or_excessive_image, true},
        {"16-bit RGBA 4000 x 2501", png_header(4000, 2501, 16, 6), false,
         codes::image_allocation_limit, true},
        {"16-bit RGBA 4000 x 2500, header only", png_header(4000, 2500, 16, 6), false,
         codes::corrupt_or_excessive_image},
        // libjpeg's own limit is 65,500 per dimension.
        {"JPEG 65535 x 65535", jpeg_claiming(65535, 65535), false,
         codes::corrupt_or_excessive_image, true},
        {"JPEG 65500 x 65500", jpeg_claiming(65500, 65500), false, codes::image_pixel_limit, true},
        {"JPEG 5000 x 4001", jpeg_claiming(5000, 4001), false, codes::image_pixel_limit, true},
        // Its coefficients alone (120 MB) would pass the decoder's limit: the
        // pixel limit answers first.
        {"progressive 4:4:4 JPEG 5000 x 4001", jpeg_claiming(5000, 4001, TJSAMP_444, true), false,
         codes::image_pixel_limit, true},
        {"progressive 4:4:4 JPEG 65500 x 65500", jpeg_claiming(65500, 65500, TJSAMP_444, true),
         false, codes::image_pixel_limit, true},
        {"JPEG 5000 x 4000, header only", jpeg_claiming(5000, 4000), false,
         codes::corrupt_or_excessive_image},
        {"JPEG", jpeg, false, std::nullopt},
        {"JPEG where only PNG is allowed", jpeg, true, codes::unsupported_image_type, true},
        {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), false,
         codes::corrupt_or_excessive_image},
        {"JPEG without its end", jpeg.substr(0, jpeg.size() - 2), false,
         codes::corrupt_or_excessive_image},
        {"JPEG header alone", jpeg.substr(0, jpeg.find("\xFF\xDA")), false,
         codes::corrupt_or_excessive_image, true},
        {"CMYK JPEG", jpeg_maker::cmyk(16, 16, false), false, codes::corrupt_or_excessive_image,
         true},
        {"YCCK JPEG", jpeg_maker::cmyk(16, 16, true), false, codes::corrupt_or_excessive_image,
         true},
        {"progressive 5000 x 4000 4:4:4", flat_jpeg(5000, 4000, TJSAMP_444, true), false,
         codes::corrupt_or_excessive_image, true},
        {"500 scans", jpeg_maker::with_scans(500), false, std::nullopt},
        {"501 scans", jpeg_maker::with_scans(501), false, codes::corrupt_or_excessive_image},
    };
    for (const auto& c : cases) {
        const auto decoded = torvi_media::decode(c.bytes, c.png_only);
        // Read before any other decode. The case that allows only PNG follows a JPEG that decodes
        // and still expects 0 pixel bytes, so the figures must start afresh with each call.
        const auto used = torvi_media::decoder_high_water();
        if (c.code) {
            // An assertion, not an expectation, because error() may not be called on a result that
            // holds an image.
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.code) << c.name;
        } else {
            ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
            EXPECT_EQ(decoded->samples.size(), std::size_t{decoded->width} * decoded->height *
                                                   torvi_media::bytes_per_pixel(decoded->layout))
                << c.name;
        }
        // Holds for refused and decoded inputs alike: a refusal must not pass the memory limit on
        // its way to the error.
        EXPECT_LE(used.decoder_bytes, torvi_media::max_decoder_bytes) << c.name;
        if (c.header_refused) {
            EXPECT_LT(used.decoder_bytes + used.pixel_bytes, kMiB) << c.name;
            EXPECT_EQ(used.pixel_bytes, 0u) << c.name;
        }
    }
}

TEST(DecodeLimits, LargestImagesDecode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t width, height;
        torvi_media::SampleLayout layout;
    };
    // The two PNGs each decode to 80,000,000 bytes, as 5000 × 4000 × 4 and as 4000 × 2500 × 8. The
    // JPEG has the size that the table refuses as progressive 4:4:4; 4:2:0 carries 1.5 samples per
    // pixel instead of 3.
    const std::vector<Case> cases = {
        {"RGBA 5000 x 4000 of zeros", zero_png(5000, 4000, 8, 6, raw_size(5000, 4000, 8, 6)), 5000,
         4000, torvi_media::SampleLayout::rgba8},
        {"16-bit RGBA 4000 x 2500 of zeros",
         zero_png(4000, 2500, 16, 6, raw_size(4000, 2500, 16, 6)), 4000, 2500,
         torvi_media::SampleLayout::rgba16},
        {"progressive 5000 x 4000 4:2:0", flat_jpeg(5000, 4000, TJSAMP_420, true), 5000, 4000,
         torvi_media::SampleLayout::rgb8},
    };
    for (const auto& c : cases) {
        // Guards the case itself: a larger file would be refused for its length, and the pixel
        // limits would go untested.
        ASSERT_LE(c.bytes.size(), torvi_media::max_input_bytes) << c.name;
        const auto decoded = torvi_media::decode(c.bytes, false);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->width, c.width) << c.name;
        EXPECT_EQ(decoded->height, c.height) << c.name;
        EXPECT_EQ(decoded->layout, c.layout) << c.name;
        EXPECT_EQ(decoded->samples.size(),
                  std::size_t{c.width} * c.height * torvi_media::bytes_per_pixel(c.layout))
            << c.name;
        const auto used = torvi_media::decoder_high_water();
        EXPECT_LE(used.decoder_bytes, torvi_media::max_decoder_bytes) << c.name;
        EXPECT_LT(used.decoder_bytes, kMiB) << c.name << ": libspng needs rows, not the image";
        // Equality shows that the pixel memory counted is the returned samples and no second copy
        // of them.
        EXPECT_EQ(used.pixel_bytes, decoded->samples.size()) << c.name;
    }
}

TEST(DecodeLimits, DecompressionBombStopsAtTheImagesRows) {
    // 100 × 100 RGB whose IDAT inflates to 300 MiB: the decoder reads the
    // image's own rows and never inflates the rest into memory.
    const std::string bomb = zero_png(100, 100, 8, 2, 300 * kMiB);
    ASSERT_LE(bomb.size(), torvi_media::max_input_bytes);
    const auto decoded = torvi_media::decode(bomb, false);
    // Both outcomes are accepted, since a decoder may ignore the surplus data or report it. A
    // decoded image must hold exactly the 100 × 100 × 3 = 30,000 zero samples of its own rows.
    if (decoded) {
        EXPECT_EQ(decoded->samples, std::vector<std::uint8_t>(100 * 100 * 3, 0));
    } else {
        EXPECT_EQ(decoded.error(), codes::corrupt_or_excessive_image);
    }
    const auto used = torvi_media::decoder_high_water();
    EXPECT_LT(used.decoder_bytes, kMiB);
    // An upper bound rather than an equality, so that it also holds when the stream was refused.
    EXPECT_LE(used.pixel_bytes, 100u * 100 * 3);
}

}  // namespace
