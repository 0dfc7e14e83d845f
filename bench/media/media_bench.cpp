// Normalisation next to its floor. The photograph: 4,000 × 3,000, smooth
// gradients with a few levels of noise, compressed at start by TurboJPEG at
// quality 90 with 4:2:0; its floor is tjDecompress2 to RGB with the decoder's
// flags plus one deflate of the decoded rows as they are (level 1, window 15,
// memory level 8). The screenshot: a 20-megapixel PNG of flat areas and
// text-like edges, next to libspng's decode plus the same deflate. Each case
// also reports peak_rss_kib, the peak resident size of one run in a forked
// child (wait4's ru_maxrss).
#include <benchmark/benchmark.h>
#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peak_memory.h"
#include "support/synthetic_images.h"
#include "torvi_media/decoded_image.h"
#include "torvi_media/encode.h"
#include "torvi_media/normalize.h"

namespace {

using synthetic::Noise;
using torvi::bench::set_peak_memory;

std::string make_photograph() {
    constexpr int width = 4000, height = 3000;
    std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
    Noise noise;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
            // The remainder is divided by three, so 0 to 7 become steps of 0, 0, 0, 1, 1, 1, 2 and
            // 2. One draw serves all three channels, which makes the noise a change of brightness,
            // not of hue.
            const int jitter = static_cast<int>(noise.next() % 8 / 3);
            p[0] = static_cast<unsigned char>(x * 255 / width + jitter);
            p[1] = static_cast<unsigned char>(y * 255 / height + jitter);
            p[2] = static_cast<unsigned char>(((x + y) * 255) / (width + height) + jitter);
        }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size zero TurboJPEG allocates the output itself, so it must go back
    // through tjFree, after the string has copied it. The pitch of 0 means tightly packed rows.
    if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90,
                    TJFLAG_ACCURATEDCT) != 0)
        std::abort();
    tjDestroy(handle);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    return jpeg;
}

std::string make_screenshot() {
    constexpr std::uint32_t width = 5000, height = 4000;
    torvi_media::DecodedImage image{width, height, torvi_media::SampleLayout::rgb8, {}};
    image.samples.resize(std::size_t{width} * height * 3);
    // Sixteen glyphs of 7 × 11 strokes, set in lines of text on the panels.
    std::uint16_t glyphs[16][11];
    Noise noise;
    // Each row keeps seven random bits, one for each column of a stroke.
    for (auto& glyph : glyphs)
        for (auto& row : glyph) row = static_cast<std::uint16_t>(noise.next() & 0x7f);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Lines are 16 rows high: the first of every three stays blank, and the others carry ink
        // in their top 11 rows. This also keeps y % 16 inside a glyph's 11 rows below.
        const bool text_line = (y / 16) % 3 != 0 && (y % 16) < 11;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.samples.data() + (std::size_t{y} * width + x) * 3;
            const std::uint8_t panel = x < 1200 ? 0x2b : (y < 300 ? 0xe8 : 0xfa);
            bool ink = false;
            // Text fills 560 columns of every 700, in cells of 9 whose last two columns are the
            // gap between glyphs.
            if (text_line && x % 700 < 560 && x % 9 < 7) {
                // The top four bits of the 32-bit hash give an index from 0 to 15. At x = 9, y =
                // 16 the hash starts with hex 9, so the cell shows glyph 9. Nothing random is
                // drawn here, so the text repeats exactly.
                const std::uint32_t glyph = ((x / 9) * 2654435761u ^ (y / 16) * 40503u) >> 28;
                ink = (glyphs[glyph][y % 16] >> (x % 9)) & 1;
            }
            const std::uint8_t v = ink ? (x < 1200 ? 0xd0 : 0x20) : panel;
            p[0] = v;
            p[1] = v;
            // Only the panel left of column 1200 gets a blue tint, 0x2b + 6 = 0x31; ink stays
            // grey.
            p[2] = static_cast<std::uint8_t>(ink ? v : panel + (x < 1200 ? 6 : 0));
        }
    }
    auto png = torvi_media::encode(image, 5'242'880);
    if (!png) std::abort();
    return *png;
}

// Built on first use and then shared. The cases ask for it before their timed loops, so making the
// image is never part of a measurement.
const std::string& photograph() {
    static const std::string bytes = make_photograph();
    return bytes;
}

const std::string& screenshot() {
    static const std::string bytes = make_screenshot();
    return bytes;
}

// One deflate of the rows as they are, at the encoder's settings.
std::size_t deflate_rows(const unsigned char* rows, std::size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<unsigned char> out(1 << 16);
    std::size_t total = 0;
    z.next_in = const_cast<unsigned char*>(rows);
    // zlib's pointer is not const, but deflate only reads its input. All rows go in at once: the
    // photograph's 4000 × 3000 × 3 = 36,000,000 bytes fit in uInt.
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // With Z_FINISH, Z_OK means that the 64 KiB buffer filled up and more output remains. The
        // next round overwrites the buffer, since only the byte count is kept. Anything but
        // Z_STREAM_END at the end aborts.
        rc = deflate(&z, Z_FINISH);
        total += out.size() - z.avail_out;
    } while (rc == Z_OK);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) std::abort();
    return total;
}

std::size_t jpeg_floor(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    // The header is read first because the size of the row buffer depends on it.
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colours) != 0)
        std::abort();
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    if (tjDecompress2(handle, data, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        std::abort();
    tjDestroy(handle);
    return deflate_rows(rgb.data(), rgb.size());
}

std::size_t png_floor(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) != 0) std::abort();
    std::vector<unsigned char> rows(size);
    // SPNG_FMT_RAW keeps the PNG's own sample format, so no conversion is added to the floor.
    if (spng_decode_image(ctx, rows.data(), size, SPNG_FMT_RAW, 0) != 0) std::abort();
    spng_ctx_free(ctx);
    return deflate_rows(rows.data(), rows.size());
}

void normalize_case(benchmark::State& state, const std::string& input) {
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const auto normalized = torvi_media::normalize_image(input);
        if (!normalized) {
            // Returning at once leaves a failed case without counters or a child run.
            state.SkipWithError(std::string(normalized.error().code()).c_str());
            return;
        }
        png_bytes = normalized->png.size();
        benchmark::DoNotOptimize(png_bytes);
    }
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
    set_peak_memory(state, [&] {
        if (!torvi_media::normalize_image(input)) std::abort();
    });
}

void BM_NormalizeJpeg12Mp(benchmark::State& state) { normalize_case(state, photograph()); }

void BM_FloorJpeg12Mp(benchmark::State& state) {
    const std::string& jpeg = photograph();
    for (auto _ : state) benchmark::DoNotOptimize(jpeg_floor(jpeg));
    // One more run, outside the timed loop, gets the size to set beside the normaliser's
    // png_bytes.
    state.counters["deflate_bytes"] = static_cast<double>(jpeg_floor(jpeg));
    set_peak_memory(state, [&] { jpeg_floor(jpeg); });
}

void BM_NormalizeScreenshot20Mp(benchmark::State& state) { normalize_case(state, screenshot()); }

void BM_FloorScreenshot20Mp(benchmark::State& state) {
    const std::string& png = screenshot();
    for (auto _ : state) benchmark::DoNotOptimize(png_floor(png));
    state.counters["deflate_bytes"] = static_cast<double>(png_floor(png));
    set_peak_memory(state, [&] { png_floor(png); });
}

// Each case is registered just before its floor, so the two rows stand together in the report.
BENCHMARK(BM_NormalizeJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalizeScreenshot20Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorScreenshot20Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
