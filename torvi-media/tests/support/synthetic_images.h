// Fixed synthetic images for the encoder's tests, golden hashes and fuzz
// seeds: gradients with a little deterministic noise in any layout, plain
// noise, and a reader of a PNG's chunks and its inflated scanlines.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvi_media/decoded_image.h"

namespace synthetic {

using torvi_media::DecodedImage;
using torvi_media::SampleLayout;

inline constexpr SampleLayout all_layouts[] = {
    SampleLayout::grey8,  SampleLayout::grey_alpha8,  SampleLayout::rgb8,  SampleLayout::rgba8,
    SampleLayout::grey16, SampleLayout::grey_alpha16, SampleLayout::rgb16, SampleLayout::rgba16,
};

// xorshift32: the same numbers on every machine.
struct Noise {
    // Must not be zero: shifts and XORs of zero give zero, so the sequence would stay there.
    std::uint32_t state = 2463534242u;
    // Each call depends on the one before it, so the number and order of calls decide the result.
    // Reordering the loops that draw from it would change the images and any hash taken of them.
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Smooth ramps per channel with `noise` levels of jitter (0 for none).
inline DecodedImage gradient(std::uint32_t width, std::uint32_t height, SampleLayout layout,
                             std::uint32_t noise = 4) {
    DecodedImage image{width, height, layout, {}};
    const std::size_t ch = torvi_media::channels(layout);
    const bool wide = torvi_media::bytes_per_sample(layout) == 2;
    // A fresh generator per call, so the same arguments give the same image.
    Noise n;
    image.samples.reserve(std::size_t{width} * height * torvi_media::bytes_per_pixel(layout));
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < ch; ++c) {
                // Multiplying by 257 repeats an 8-bit value in both bytes: x = 10, y = 0, c = 1
                // gives 40, or 10280 = 0x2828 when wide. Ramps wrap instead of saturating, so 300
                // is stored as 44 at 8 bits.
                std::uint32_t v = (x * (3 + c) + y * (5 + 2 * c)) * (wide ? 257 : 1);
                // Adds 0 to noise - 1. The test for zero also avoids a remainder by zero.
                if (noise) v += n.next() % noise;
                // High byte first, the order in which png_of joins the two bytes again.
                if (wide) image.samples.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
                image.samples.push_back(static_cast<std::uint8_t>(v & 0xff));
            }
    return image;
}

inline DecodedImage noise(std::uint32_t width, std::uint32_t height, SampleLayout layout,
                          std::uint32_t seed = 1) {
    DecodedImage image{width, height, layout, {}};
    image.samples.resize(std::size_t{width} * height * torvi_media::bytes_per_pixel(layout));
    // The multiplier spreads neighbouring seeds apart, and the + 1 lets seed 0 start from 1
    // instead of the stuck zero state.
    Noise n{seed * 2654435761u + 1};
    for (auto& b : image.samples) b = static_cast<std::uint8_t>(n.next() >> 13);
    return image;
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks after the signature, trusting the lengths (test input only).
inline std::vector<Chunk> chunks_of(std::string_view png) {
    std::vector<Chunk> out;
    // Starts behind the 8-byte signature. A chunk has 12 bytes besides its data: length, type and
    // CRC, 4 each. An IHDR with 13 data bytes at 8 thus puts the next chunk at 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // Goes through an unsigned byte, since a char of 0x80 or more could be negative and would
        // spoil the length.
        const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(png[i]); };
        const std::size_t n = std::uint32_t{u(at)} << 24 | std::uint32_t{u(at + 1)} << 16 |
                              std::uint32_t{u(at + 2)} << 8 | u(at + 3);
        // The loop condition keeps at + 8 within the input, and substr shortens a length that runs
        // past the end. The CRC is dropped unchecked.
        out.push_back({std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, n))});
        at += 12 + n;
    }
    return out;
}

// The concatenated IDAT data: the zlib stream.
inline std::string zlib_stream(std::string_view png) {
    // A PNG may cut its one zlib stream anywhere between IDAT chunks, so the pieces make sense
    // only when joined in order.
    std::string stream;
    for (const auto& chunk : chunks_of(png))
        if (chunk.type == "IDAT") stream += chunk.data;
    return stream;
}

inline std::string inflate_all(std::string_view stream) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
    // The cast only satisfies zlib's non-const pointer; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[1 << 16];
    int rc = Z_OK;
    // Runs until something other than Z_OK comes back. Truncated or empty input ends in
    // Z_BUF_ERROR, which becomes the exception below, while bytes after the end of the stream are
    // ignored.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    // Released before the result is judged, so the throwing path frees the zlib state too.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
    return out;
}

// The encoder's zlib settings over `raw`, fed in pieces of `piece` bytes.
inline std::string deflate_fast(std::string_view raw, std::size_t piece, int level = 1) {
    z_stream z{};
    // Window bits 15 and memory level 8 are zlib's defaults, so only the level departs from a
    // plain deflateInit.
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    char buffer[1 << 16];
    // `piece` must be at least 1, as nothing else moves the loop forward. With 10 bytes and pieces
    // of 4 the inputs are 4, 4 and 2. An empty `raw` makes the first pass the last, and finishing
    // it still yields a complete stream.
    for (std::size_t at = 0;; at += piece) {
        const bool last = at + piece >= raw.size();
        const std::size_t n = last ? raw.size() - std::min(at, raw.size()) : piece;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + std::min(at, raw.size())));
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        // A full buffer may mean that output is still waiting, so deflate is called again before
        // new input is set. The last piece repeats until Z_STREAM_END.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
        if (last) break;
    }
    deflateEnd(&z);
    return out;
}

}  // namespace synthetic
