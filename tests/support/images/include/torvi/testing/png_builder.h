// A small PNG builder for the tests: chunks with their CRC, zlib-compressed
// image data for every colour type and bit depth, optional Adam7 interlacing,
// and the chunks in any order the test puts them.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace png_builder {

inline std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

inline const std::string signature("\x89PNG\r\n\x1a\n", 8);

// One chunk: length, type, data, and the CRC over type and data.
inline std::string chunk(std::string_view type, std::string_view data) {
    std::string typed = std::string(type) + std::string(data);
    const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()),
                           static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + typed +
           be32(static_cast<std::uint32_t>(crc));
}

inline std::string ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                        bool interlaced = false) {
    std::string data = be32(width) + be32(height);
    data += static_cast<char>(depth);
    data += static_cast<char>(colour_type);
    data += '\0';  // deflate
    data += '\0';  // adaptive filtering
    data += static_cast<char>(interlaced ? 1 : 0);
    return chunk("IHDR", data);
}

inline std::string deflate(std::string_view raw, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  level) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(size);
    return out;
}

inline int channels_of(int colour_type) {
    switch (colour_type) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// The raw scanlines (filter type 0) of an image whose samples are given
// pixel by pixel, row by row, one value per channel at the bit depth.
inline std::string scanlines(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                             const std::vector<std::uint16_t>& samples, bool interlaced) {
    const int channels = channels_of(colour_type);
    std::string raw;
    const auto row = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
        raw += '\0';
        std::uint32_t bits = 0;
        std::uint32_t acc = 0;
        for (std::uint32_t x = x0; x < width; x += dx) {
            for (int c = 0; c < channels; ++c) {
                const std::uint16_t v = samples[(std::size_t{y} * width + x) * channels + c];
                if (depth == 16) {
                    raw += static_cast<char>(v >> 8);
                    raw += static_cast<char>(v & 0xff);
                } else if (depth == 8) {
                    raw += static_cast<char>(v);
                } else {
                    acc = acc << depth | v;
                    bits += depth;
                    if (bits == 8) raw += static_cast<char>(acc), acc = 0, bits = 0;
                }
            }
        }
        if (bits) raw += static_cast<char>(acc << (8 - bits));
    };
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y) row(y, 0, 1);
        return raw;
    }
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) {
        if (p.x0 >= width) continue;  // an empty pass has no scanlines
        for (std::uint32_t y = p.y0; y < height; y += p.dy) row(y, p.x0, p.dx);
    }
    return raw;
}

// The chunks of a plain image: IHDR, then `before_idat` (PLTE, tRNS, ...),
// one IDAT, IEND.
inline std::string png(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                       const std::vector<std::uint16_t>& samples, bool interlaced = false,
                       const std::string& before_idat = "") {
    return signature + ihdr(width, height, depth, colour_type, interlaced) + before_idat +
           chunk("IDAT",
                 deflate(scanlines(width, height, depth, colour_type, samples, interlaced))) +
           chunk("IEND", "");
}

// An image of zeros without holding its rows: `raw_bytes` zero bytes (the
// rows with their filter bytes, and any excess) deflated as one stream into
// IDAT chunks of at most 1 MiB.
inline std::string zero_png(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                            std::uint64_t raw_bytes) {
    z_stream z{};
    deflateInit(&z, 9);
    static const std::string zeros(1 << 16, '\0');
    std::string compressed;
    std::string out(1 << 16, '\0');
    std::uint64_t left = raw_bytes;
    int flush = Z_NO_FLUSH;
    do {
        const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = piece;
        left -= piece;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            compressed.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    std::string png = signature + ihdr(width, height, depth, colour_type);
    for (std::size_t at = 0; at < compressed.size(); at += 1 << 20)
        png += chunk("IDAT", std::string_view(compressed).substr(at, 1 << 20));
    return png + chunk("IEND", "");
}

// The rows of a plain image with their filter bytes.
inline std::uint64_t raw_size(std::uint32_t width, std::uint32_t height, int depth,
                              int colour_type) {
    return std::uint64_t{height} *
           (1 + (std::uint64_t{width} * channels_of(colour_type) * depth + 7) / 8);
}

// A tiny valid 2 × 1 RGB image's IDAT chunk, for walk cases.
inline std::string small_idat() {
    return chunk("IDAT", deflate(scanlines(2, 1, 8, 2, {1, 2, 3, 4, 5, 6}, false)));
}

}  // namespace png_builder
