/*
 * Checks how png_chunks walks the chunks of a PNG, in its lenient and its strict mode. Files are
 * put together from ready-made chunks with one fault each, and every one is walked in both modes.
 * Strict mode differs in refusing ancillary chunks that lenient mode lets through; structural
 * faults and animation chunks are refused in both. A last test feeds in every truncated form of a
 * valid file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvi/testing/png_builder.h"
#include "torvi_media/png_chunks.h"

namespace {

using namespace png_builder;
using namespace std::string_literals;
namespace codes = torvi_media::codes;

// The namespace constants are initialised from top to bottom, so kValid has to come after the
// pieces it joins.
const std::string kIhdr = ihdr(2, 1, 8, 2);
const std::string kIdat = small_idat();
const std::string kIend = chunk("IEND", "");
const std::string kValid = signature + kIhdr + kIdat + kIend;

// The same bytes with one byte changed.
std::string flipped(std::string bytes, std::size_t at) {
    // XOR with 1 always changes the byte, whatever its value. The index must lie inside the
    // string, and the caller's copy is untouched because the parameter is taken by value.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// One input and what each mode must say about it. The two expectations are kept apart because
// ancillary chunks are where the modes disagree.
struct WalkCase {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> lenient;  // nullopt: accepted
    std::optional<std::string_view> strict;
};

TEST(PngChunks, Table) {
    const auto corrupt = codes::corrupt_image;
    const auto stripped = codes::image_metadata_not_stripped;
    const auto animated = codes::animated_image_not_supported;
    const std::string actl = chunk("acTL", std::string(8, '\0'));
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is where the
    // offsets come from. IHDR takes 25 bytes, so its last CRC byte is at 8 + 25 - 1 = 32. A tEXt
    // with three data bytes takes 15, so its last byte is 14 past its start. The substr(8, 12)
    // calls skip length and type to reach the data. A damaged acTL is corrupt, not animated, so
    // the CRC counts before the type. In strict mode a tEXt that splits the IDATs is reported as
    // metadata, since the walk meets it before the second IDAT.
    const std::vector<WalkCase> cases = {
        {"valid", kValid, std::nullopt, std::nullopt},
        {"two IDAT in a run", signature + kIhdr + kIdat + chunk("IDAT", "") + kIend, std::nullopt,
         std::nullopt},
        {"empty", "", codes::unsupported_image_type, codes::unsupported_image_type},
        {"7-byte signature", signature.substr(0, 7), codes::unsupported_image_type,
         codes::unsupported_image_type},
        {"signature alone", signature, corrupt, corrupt},
        {"wrong signature", flipped(kValid, 1), codes::unsupported_image_type,
         codes::unsupported_image_type},
        {"wrong CRC in IHDR", flipped(kValid, 8 + kIhdr.size() - 1), corrupt, corrupt},
        {"wrong CRC in IDAT", flipped(kValid, 8 + kIhdr.size() + kIdat.size() - 1), corrupt,
         corrupt},
        {"wrong CRC in IEND", flipped(kValid, kValid.size() - 1), corrupt, corrupt},
        {"wrong CRC in tEXt",
         flipped(signature + kIhdr + chunk("tEXt", "a\0b"s) + kIdat + kIend, 8 + kIhdr.size() + 14),
         corrupt, corrupt},
        {"truncated last chunk", kValid.substr(0, kValid.size() - 1), corrupt, corrupt},
        {"seven bytes of a chunk header", signature + kIhdr + kIdat + kIend.substr(0, 7), corrupt,
         corrupt},
        {"length 0xFFFFFFFF", signature + kIhdr + "\xFF\xFF\xFF\xFFIDAT" + std::string(16, 'x'),
         corrupt, corrupt},
        {"first chunk not IHDR", signature + kIdat + kIhdr + kIend, corrupt, corrupt},
        {"IHDR of 12 bytes", signature + chunk("IHDR", kIhdr.substr(8, 12)) + kIdat + kIend,
         corrupt, corrupt},
        {"IHDR of 14 bytes", signature + chunk("IHDR", kIhdr.substr(8, 13) + "x") + kIdat + kIend,
         corrupt, corrupt},
        {"second IHDR", signature + kIhdr + kIhdr + kIdat + kIend, corrupt, corrupt},
        {"IDAT split by tEXt", signature + kIhdr + kIdat + chunk("tEXt", "a\0b"s) + kIdat + kIend,
         corrupt, stripped},
        {"IDAT split by IEND", signature + kIhdr + kIdat + kIend + kIdat, corrupt, corrupt},
        {"non-empty IEND", signature + kIhdr + kIdat + chunk("IEND", "x"), corrupt, corrupt},
        {"IEND before any IDAT", signature + kIhdr + kIend, corrupt, corrupt},
        {"no IEND", signature + kIhdr + kIdat, corrupt, corrupt},
        {"one byte after IEND", kValid + "x", corrupt, corrupt},
        {"a chunk after IEND", kValid + kIend, corrupt, corrupt},
        {"acTL", signature + kIhdr + actl + kIdat + kIend, animated, animated},
        {"fcTL after IDAT", signature + kIhdr + kIdat + chunk("fcTL", "") + kIend, animated,
         animated},
        {"fdAT", signature + kIhdr + kIdat + chunk("fdAT", "") + kIend, animated, animated},
        {"acTL with a bad CRC",
         flipped(signature + kIhdr + actl + kIdat + kIend, 8 + kIhdr.size() + actl.size() - 1),
         corrupt, corrupt},
        {"tEXt", signature + kIhdr + chunk("tEXt", "Title\0x"s) + kIdat + kIend, std::nullopt,
         stripped},
        {"pHYs", signature + kIhdr + chunk("pHYs", std::string(9, '\1')) + kIdat + kIend,
         std::nullopt, stripped},
        {"gAMA", signature + kIhdr + chunk("gAMA", be32(45455)) + kIdat + kIend, std::nullopt,
         stripped},
        {"iCCP", signature + kIhdr + chunk("iCCP", "p\0\0"s + deflate("profile")) + kIdat + kIend,
         std::nullopt, stripped},
        {"eXIf", signature + kIhdr + chunk("eXIf", "MM\0*"s) + kIdat + kIend, std::nullopt,
         stripped},
        {"tEXt between IDAT and IEND", signature + kIhdr + kIdat + chunk("tEXt", "") + kIend,
         std::nullopt, stripped},
        {"lower-case idat is not IDAT", signature + kIhdr + chunk("idat", "") + kIdat + kIend,
         std::nullopt, stripped},
    };
    for (const auto& c : cases) {
        // Each input goes through both modes, so a change meant for one of them cannot quietly
        // alter the other.
        for (const bool strict : {false, true}) {
            const auto expected = strict ? c.strict : c.lenient;
            const auto walked = torvi_media::png_chunks(c.bytes, strict);
            if (expected) {
                ASSERT_FALSE(walked) << c.name << (strict ? " (strict)" : "");
                // The error is compared by its code alone, so any detail it carries is free to
                // change.
                EXPECT_EQ(walked.error().code(), *expected)
                    << c.name << (strict ? " (strict)" : "");
            } else {
                EXPECT_TRUE(walked)
                    << c.name << (strict ? " (strict)" : "") << ": " << walked.error();
            }
        }
    }
}

TEST(PngChunks, NeverReadsPastItsInput) {
    // Every prefix of a valid file, each in a buffer of exactly its size, so
    // that the sanitizer sees a read one byte beyond.
    const std::string whole = signature + kIhdr + chunk("tEXt", "a\0b"s) + kIdat + kIend;
    // Stops one short of the full length, since the complete file is valid. Every shorter prefix
    // must be refused, including those that end exactly between two chunks, because IEND is then
    // absent.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        // The file has an ancillary chunk and is walked leniently, so the prefixes reach past tEXt
        // and cut inside each kind of chunk.
        std::vector<char> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const auto walked = torvi_media::png_chunks(std::string_view(exact.data(), n), false);
        EXPECT_FALSE(walked) << n;
    }
}

}  // namespace
