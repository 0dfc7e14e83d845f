/*
 * Checks the path from uploaded bytes to a normalised PNG, and the check made on such a PNG when
 * it is served. Inputs are built in memory, normalised, and compared with stored hashes, with the
 * two-step route of decode then normalize_decoded, and with expected error codes. The served-image
 * cases start from a real normalisation and alter one aspect at a time, so each refusal can be
 * tied to one rule. The golden file and golden_inputs must hold the same set of names.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "torvi/testing/exif_builder.h"
#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/png_builder.h"
#include "support/png_input.h"
#include "support/synthetic_images.h"
#include "torvi/crypto/sha256.h"
#include "torvi_media/decode.h"
#include "torvi_media/normalize.h"
#include "torvi_media/png_chunks.h"
#include "torvi_media/served_image.h"
#include "torvi_media/thumbnail.h"

namespace {

using namespace std::string_literals;
using torvi_media::DecodedImage;
using torvi_media::SampleLayout;
using torvi_tasks::attachments::ImageMetadata;

// Each type is followed by a space, the last one too, so a plain result reads "IHDR IDAT IEND "
// and a second IDAT would show up as a second word.
std::string chunk_types(const std::string& png) {
    std::string types;
    for (const auto& chunk : synthetic::chunks_of(png)) types += chunk.type + " ";
    return types;
}

// For the 400 × 300 image used below the largest values are 199, 149 and 174, so no channel wraps.
jpeg_maker::Rgb ramp(int x, int y) {
    return {static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y / 2),
            static_cast<std::uint8_t>((x + y) / 4)};
}

// 400 × 300 with EXIF orientation 6 (a quarter turn clockwise).
std::string turned_jpeg() {
    // Stored as 400 × 300 and shown as 300 × 400, so a decoder that ignores the orientation
    // already fails on the size.
    return jpeg_maker::with_exif(jpeg_maker::compress(400, 300, ramp, TJSAMP_420),
                                 exif_builder::orientation(6, false));
}

// A 16-pixel rgb8 row is 48 bytes. The first row is all zero, so every PNG filter gives the same
// bytes for it. The second has only zeros above it, so Up equals None and Paeth equals Sub. The
// third repeats the second, so Up and Paeth both leave nothing but zeros. The choice between
// equally good filters therefore affects the output bytes.
DecodedImage tie_rows() {
    DecodedImage image{16, 3, SampleLayout::rgb8, std::vector<std::uint8_t>(48, 0)};
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int i = 0; i < 48; ++i) image.samples.push_back(static_cast<std::uint8_t>(i * 5));
    return image;
}

// The keys are the names looked up in the golden file, so a new input here needs a line there too.
// Names must contain no whitespace, because read_goldens splits each line on it.
std::map<std::string, std::string> golden_inputs() {
    std::map<std::string, std::string> inputs;
    for (const auto layout : synthetic::all_layouts)
        inputs["layout-" + std::string(torvi_media::layout_name(layout))] =
            png_input::png_of(synthetic::gradient(37, 23, layout));
    inputs["several-idat"] = png_input::png_of(synthetic::noise(200, 200, SampleLayout::rgba8));
    inputs["filter-ties"] = png_input::png_of(tie_rows());
    inputs["jpeg-orientation-6"] = turned_jpeg();
    return inputs;
}

// A file that cannot be opened gives an empty map rather than an error; the size check in
// GoldenHashes is what turns that into a failure.
std::map<std::string, std::string> read_goldens() {
    std::ifstream file(TORVI_TEST_DATA_DIR "/normalized_golden.txt");
    std::map<std::string, std::string> goldens;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines that start with # are skipped; the others are a name, whitespace
        // and a hash. If a name occurs twice, the later line wins.
        if (line.empty() || line.starts_with("#")) continue;
        std::istringstream words(line);
        std::string name, hash;
        words >> name >> hash;
        goldens[name] = hash;
    }
    return goldens;
}

TEST(Normalize, GoldenHashes) {
    const auto goldens = read_goldens();
    const auto inputs = golden_inputs();
    // Equal sizes, together with at() finding every input name below, mean that the two sets of
    // names are the same. A stale golden with no input would otherwise go unnoticed.
    ASSERT_EQ(goldens.size(), inputs.size());
    for (const auto& [name, bytes] : inputs) {
        const auto normalized = torvi_media::normalize_image(bytes);
        ASSERT_TRUE(normalized) << name << ": " << normalized.error();
        // at() throws for a name without a golden, which gtest reports as a failure, whereas
        // operator[] would not compile on the const map.
        EXPECT_EQ(normalized->sha256, goldens.at(name))
            << name << ": the normalised bytes changed. The goldens were written against zlib "
            << "1.2.13 (Debian 12) and this build uses " << zlibVersion()
            << "; a different deflate changes which served images every client accepts.";
    }
}

// A stage's thumbnail is made from the decoded pixels rather than from its normalised PNG: the
// same bytes for every layout, the orientation applied, several IDAT chunks and filter ties.
TEST(Normalize, TheDecodedPixelsGiveTheNormalizedPngsOwnThumbnail) {
    for (const auto& [name, bytes] : golden_inputs()) {
        SCOPED_TRACE(name);
        const auto image = torvi_media::decode(bytes, false);
        ASSERT_TRUE(image) << image.error();
        const auto normalized = torvi_media::normalize_decoded(*image);
        ASSERT_TRUE(normalized) << normalized.error();
        // Compares the whole result, so decoding first and normalising afterwards must agree with
        // the single call in every field that the equality covers.
        EXPECT_EQ(*normalized, *torvi_media::normalize_image(bytes));
        const auto from_png = torvi_media::thumbnail_png(normalized->png);
        ASSERT_TRUE(from_png) << from_png.error();
        // Both sides are results, so the thumbnail bytes are compared only because from_png was
        // asserted to hold a value first.
        EXPECT_EQ(torvi_media::thumbnail_png(*image), from_png);
    }
}

TEST(Normalize, StripsAncillaryChunksThatTheStrictChecksRefuse) {
    const auto image = synthetic::gradient(30, 20, SampleLayout::rgb8);
    // An iCCP chunk holds a name, a null, a compression method byte and a zlib stream. The s
    // suffix keeps both nulls; a plain literal would end at the first one.
    const std::string profile = "icc\0\0"s + png_builder::deflate("not a real profile");
    const std::string ancillary = png_builder::chunk("tEXt", "Comment\0hello"s) +
                                  png_builder::chunk("pHYs", std::string(9, '\1')) +
                                  png_builder::chunk("gAMA", png_builder::be32(45455)) +
                                  png_builder::chunk("iCCP", profile) +
                                  png_builder::chunk("eXIf", exif_builder::orientation(1, true));
    // The ancillary chunks are handed to the builder along with the pixels; every one of them has
    // to be gone from the normalised output.
    const std::string input = png_input::png_of(image, ancillary);

    const auto normalized = torvi_media::normalize_image(input);
    ASSERT_TRUE(normalized) << normalized.error();
    EXPECT_EQ(chunk_types(normalized->png), "IHDR IDAT IEND ");
    EXPECT_EQ(normalized->sha256, torvi::crypto::sha256_hex(normalized->png));
    EXPECT_EQ(normalized->width, 30u);
    EXPECT_EQ(normalized->height, 20u);

    // The metadata describes the unnormalised input truthfully, with its own hash, length and size
    // of 30 × 20. No mismatch can then cause the refusal, which leaves the extra chunks as the
    // reason.
    const ImageMetadata metadata{"0b3f8a4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b", 1,
                                 torvi::crypto::sha256_hex(input), "image/png", input.size(), 30,
                                 20, ""};
    const auto served = torvi_media::validate_normalized_image(input, metadata);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "image_metadata_not_stripped");
    // The thumbnail taken from PNG bytes applies the same strict rule, although normalize_image
    // accepts these very bytes.
    const auto thumbnail = torvi_media::thumbnail_png(input);
    ASSERT_FALSE(thumbnail);
    EXPECT_EQ(thumbnail.error(), "image_metadata_not_stripped");
}

TEST(Normalize, Table) {
    // Nine bytes make three RGB entries, enough for the pixel indices 0 to 2 used in the table.
    const std::string palette = png_builder::chunk("PLTE", "\x10\x20\x30\x40\x50\x60\x70\x80\x90"s);
    struct Case {
        std::string name;
        std::string input;
        std::string code;  // empty: normalises to `width` × `height` with IHDR colour `colour`
        std::uint32_t width = 0, height = 0;
        int colour = 0;
    };
    // A palette does not survive normalising: without tRNS it becomes IHDR colour type 2 (RGB),
    // with tRNS colour type 6 (RGBA). The turned JPEG goes from 400 × 300 to 300 × 400. Empty
    // input is refused with the size code, not as an unsupported type.
    const std::vector<Case> table = {
        {"palette", png_builder::png(3, 2, 8, 3, {0, 1, 2, 2, 1, 0}, false, palette), "", 3, 2, 2},
        {"palette with transparency",
         png_builder::png(3, 2, 8, 3, {0, 1, 2, 2, 1, 0}, false,
                          palette + png_builder::chunk("tRNS", "\x00\x80"s)),
         "", 3, 2, 6},
        {"JPEG turned by EXIF", turned_jpeg(), "", 300, 400, 2},
        {"animated",
         png_builder::png(2, 2, 8, 2, std::vector<std::uint16_t>(12, 3), false,
                          png_builder::chunk("acTL", std::string(8, '\0'))),
         "animated_image_not_supported"},
        // Noise survives JPEG well enough that its PNG passes 5 MiB.
        {"noise photograph",
         jpeg_maker::compress(
             2000, 1500,
             [n = synthetic::Noise{}](int, int) mutable {
                 // One draw supplies all three channels from its low 24 bits. The lambda is
                 // mutable because drawing advances the generator it holds.
                 const auto v = n.next();
                 return jpeg_maker::Rgb{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                        static_cast<std::uint8_t>(v >> 16)};
             },
             TJSAMP_420, false, 75),
         "normalized_image_too_large"},
        {"nothing", "", "image_too_large"},
        {"GIF", "GIF89a\x01\x00\x01\x00"s, "unsupported_image_type"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // 5'242'880 is 5 MiB. With every input at or below it, the noise photograph can only be
        // refused for the size of its output.
        ASSERT_LE(c.input.size(), 5'242'880u);
        const auto normalized = torvi_media::normalize_image(c.input);
        if (!c.code.empty()) {
            ASSERT_FALSE(normalized);
            EXPECT_EQ(normalized.error(), c.code);
            continue;
        }
        ASSERT_TRUE(normalized) << normalized.error();
        EXPECT_EQ(chunk_types(normalized->png), "IHDR IDAT IEND ");
        EXPECT_EQ(normalized->width, c.width);
        EXPECT_EQ(normalized->height, c.height);
        // IHDR data is four bytes of width, four of height, then bit depth at index 8 and colour
        // type at index 9.
        EXPECT_EQ(synthetic::chunks_of(normalized->png).front().data[9], c.colour);
    }
}

// Metadata that matches the image in hash, length and size; the ServedImage cases copy it and
// spoil one field.
ImageMetadata metadata_of(const torvi_media::NormalizedImage& image) {
    return {"0b3f8a4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b", 1, image.sha256, "image/png",
            image.png.size(), image.width, image.height, "a caption"};
}

// Hash and length are computed from the bytes, so they cannot be the cause of a refusal. The size
// is taken from the caller unchecked.
ImageMetadata metadata_of_bytes(const std::string& bytes, std::uint32_t width,
                                std::uint32_t height) {
    return {"0b3f8a4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b", 1, torvi::crypto::sha256_hex(bytes),
            "image/png", bytes.size(), width, height, ""};
}

TEST(ServedImage, Table) {
    const auto own = torvi_media::normalize_image(
        png_input::png_of(synthetic::gradient(90, 70, SampleLayout::rgba8, 40)));
    ASSERT_TRUE(own);
    const ImageMetadata good = metadata_of(*own);

    // The same filtered rows deflated at level 9.
    const std::string rows = synthetic::inflate_all(synthetic::zlib_stream(own->png));
    // The IHDR matches the 90 × 70 RGBA image and the row bytes are identical, so only the deflate
    // stream differs. Such a file is valid and shows the same picture, yet must be refused, since
    // only the exact normalised bytes pass.
    const std::string level9 = png_builder::signature + png_builder::ihdr(90, 70, 8, 6) +
                               png_builder::chunk("IDAT", png_builder::deflate(rows, 9)) +
                               png_builder::chunk("IEND", "");
    // If level 9 happened to produce the same bytes, the case would expect a refusal of an image
    // that is in fact normalised.
    ASSERT_NE(level9, own->png);

    // A byte in the middle of IDAT: decoding would say "corrupt_image".
    std::string tampered = own->png;
    // XOR with 1 always changes the byte and keeps the length, so the hash is what gives the
    // change away.
    tampered[tampered.size() / 2] ^= 0x01;

    // Each copy differs from the good metadata in a single field, so the code it yields belongs to
    // that field.
    ImageMetadata version2 = good;
    version2.media_version = 2;
    ImageMetadata wide = good;
    wide.width += 1;
    ImageMetadata longer = good;
    longer.byte_length += 1;
    const std::string jpeg = jpeg_maker::compress(8, 8, ramp, TJSAMP_444);

    struct Case {
        std::string name;
        std::string bytes;
        ImageMetadata metadata;
        std::string code;  // empty: passes
    };
    // The cases also fix the order of the checks. Empty bytes with version 2 report the metadata,
    // so the version is judged before the content. The changed byte reports a content mismatch, so
    // the hash is compared before decoding. The JPEG has a matching hash and length and is refused
    // for its type.
    const std::vector<Case> table = {
        {"its own normalisation", own->png, good, ""},
        {"another deflate level", level9, metadata_of_bytes(level9, 90, 70),
         "image_not_normalized"},
        {"a changed byte", tampered, good, "image_content_mismatch"},
        {"another length", own->png, longer, "image_content_mismatch"},
        {"media version 2, bytes not looked at", "", version2, "invalid_image_metadata"},
        {"a wrong width", own->png, wide, "image_dimension_mismatch"},
        {"a JPEG", jpeg, metadata_of_bytes(jpeg, 8, 8), "unsupported_image_type"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto checked = torvi_media::validate_normalized_image(c.bytes, c.metadata);
        if (c.code.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.code);
        }
    }
}

}  // namespace
