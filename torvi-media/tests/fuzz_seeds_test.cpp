// The fuzz targets' committed seed corpora must be what the tests' own
// generators write, so a generator change cannot leave the corpora behind.
// With TORVI_SEED_DIR=fuzz the test writes the seeds there instead of
// comparing them: run it that way when the generators change.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "torvi/testing/exif_builder.h"
#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/png_builder.h"

namespace {

using namespace png_builder;
using namespace std::string_literals;

// A missing file yields a text that differs from the seeds, so it shows up as a failed comparison
// under its own name.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::string& target, const std::string& name, const std::string& bytes) {
    if (const char* seeds = std::getenv("TORVI_SEED_DIR")) {
        const auto dir = std::filesystem::path(seeds) / target / "corpus";
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the seed is on disk before
        // the function returns. An existing file is replaced.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return;
    }
    const auto committed =
        std::filesystem::path(TORVI_TEST_DATA_DIR) / "../../../fuzz" / target / "corpus" / name;
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message, and a
    // mismatch does not stop the remaining seeds from being checked.
    EXPECT_TRUE(read_file(committed) == bytes)
        << target << "/corpus/" << name << " differs from its generator";
}

TEST(FuzzSeeds, TheCommittedCorporaAreWhatTheGeneratorsWrite) {
    // Twelve values, one for each sample of a 2 × 2 RGB image.
    const std::vector<std::uint16_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string exif = chunk("eXIf", exif_builder::orientation(6, true));
    // The s suffix matters where a chunk holds zero bytes: a plain literal would end at the first
    // one, and the tRNS data of grey2-trns would be empty. The bomb has 40 × 121 = 4,840 bytes of
    // rows in a stream of 4 MiB.
    const std::vector<std::pair<std::string, std::string>> pngs = {
        {"rgb8", png(2, 2, 8, 2, rgb)},
        {"rgb8-interlaced", png(2, 2, 8, 2, rgb, true)},
        {"grey1", png(9, 2, 1, 0, std::vector<std::uint16_t>(18, 1))},
        {"grey2-trns", png(3, 1, 2, 0, {0, 2, 3}, false, chunk("tRNS", "\0\2"s))},
        {"grey16", png(2, 1, 16, 0, {0, 65535})},
        {"palette4-trns", png(3, 1, 4, 3, {0, 1, 2}, false,
                              chunk("PLTE", std::string(9, '\x40')) + chunk("tRNS", "\x10"s))},
        {"rgba16", png(1, 1, 16, 6, {1, 2, 3, 4})},
        {"grey-alpha8", png(2, 1, 8, 4, {1, 2, 3, 4})},
        {"rgb16-trns", png(2, 1, 16, 2, {1, 2, 3, 4, 5, 6}, false, chunk("tRNS", "\0\1\0\2\0\3"s))},
        {"exif", png(3, 2, 8, 2, std::vector<std::uint16_t>(18, 9), false, exif)},
        {"text-and-gama",
         png(2, 2, 8, 2, rgb, false, chunk("tEXt", "a\0b"s) + chunk("gAMA", be32(45455)))},
        {"actl", png(2, 2, 8, 2, rgb, false, chunk("acTL", std::string(8, '\0')))},
        {"second-ihdr",
         signature + ihdr(2, 1, 8, 2) + ihdr(2, 1, 8, 2) + small_idat() + chunk("IEND", "")},
        {"huge-header", signature + ihdr(65535, 65535, 8, 6) + small_idat() + chunk("IEND", "")},
        {"bomb", zero_png(40, 40, 8, 2, 4 << 20)},
    };
    for (const auto& [name, bytes] : pngs) {
        write("png_chunks", name, bytes);
        write("png_decode", name, bytes);
        write("normalize", name, bytes);
    }
    // The factor 20 fits the 12 × 9 images below: the largest values are 220 and 160. From x = 13
    // on, the cast to 8 bits would wrap.
    const auto pixel = [](int x, int y) {
        return jpeg_maker::Rgb{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20),
                               90};
    };
    const std::vector<std::pair<std::string, std::string>> jpegs = {
        {"444", jpeg_maker::compress(12, 9, pixel, TJSAMP_444)},
        {"420", jpeg_maker::compress(12, 9, pixel, TJSAMP_420)},
        {"grey", jpeg_maker::compress(12, 9, pixel, TJSAMP_GRAY)},
        {"progressive", jpeg_maker::compress(12, 9, pixel, TJSAMP_420, true)},
        {"cmyk", jpeg_maker::cmyk(8, 8, false)},
        {"exif-6", jpeg_maker::with_exif(jpeg_maker::compress(12, 9, pixel, TJSAMP_444),
                                         exif_builder::orientation(6, false))},
        {"scans-80", jpeg_maker::with_scans(80)},
    };
    // The normalize corpus receives the PNG seeds too, so a name used here must not occur in that
    // list, or one seed would overwrite the other.
    for (const auto& [name, bytes] : jpegs) {
        write("jpeg_decode", name, bytes);
        write("normalize", name, bytes);
    }
    // Tag 0x0112 is the orientation, which EXIF stores as type 3, a 16-bit number; long-type gives
    // it type 4, a 32-bit one. In two-entries another tag comes first, so a reader has to walk the
    // entries to find it.
    const std::vector<std::pair<std::string, std::string>> blocks = {
        {"mm-6", exif_builder::orientation(6, true)},
        {"ii-3", exif_builder::orientation(3, false)},
        {"two-entries", exif_builder::tiff({{0x010f, 2, 4, 0}, {0x0112, 3, 1, 8}}, false)},
        {"offset-past", exif_builder::tiff({{0x0112, 3, 1, 6}}, true, 1000)},
        {"long-type", exif_builder::tiff({{0x0112, 4, 1, 6}}, true)},
    };
    // These are bare blocks, without a PNG chunk or JPEG segment around them.
    for (const auto& [name, bytes] : blocks) write("exif_orientation", name, bytes);
}

}  // namespace
