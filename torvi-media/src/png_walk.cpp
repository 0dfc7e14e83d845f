/*
 * Checks the chunk structure of a PNG from signature to IEND and picks out the chunks that the
 * decoder needs. The walk takes one chunk at a time: bounds first, then the CRC, then the rules on
 * order and type, so later tests work on bytes already known to be whole. The result holds views
 * into the input, which must outlive it. The strict form allows nothing besides IHDR, IDAT and
 * IEND, and the public wrapper keeps just the verdict.
 */
#include "png_walk.h"

#include <cstdint>

#include <zlib.h>

#include "torvi_media/png_chunks.h"

namespace torvi_media::detail {
namespace {

// Bytes go through unsigned char, as a negative char would otherwise spread its sign bits over the
// result. The caller makes sure that four bytes exist.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    const auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint32_t crc_of(std::string_view type_and_data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; a chunk inside a 5 MiB input is far
    // smaller, but the walk itself takes any input.
    while (!type_and_data.empty()) {
        const auto piece = std::min<std::size_t>(type_and_data.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(type_and_data.data()),
                    static_cast<uInt>(piece));
        type_and_data.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::expected<PngChunks, MediaError> walk_png(std::string_view bytes, bool strict) {
    if (bytes.size() < 8 || bytes.substr(0, 8) != png_signature)
        return std::unexpected(MediaError(codes::unsupported_image_type));
    const auto corrupt = std::unexpected(MediaError(codes::corrupt_image));
    PngChunks found;
    std::size_t at = 8;
    bool first = true;
    bool seen_idat = false;
    bool idat_run_over = false;
    bool seen_iend = false;
    while (at < bytes.size()) {
        // Bounds, with the arithmetic in 64 bits on sizes already inside the input.
        if (seen_iend) return corrupt;
        const std::uint64_t left = bytes.size() - at;
        if (left < 8) return corrupt;
        const std::uint64_t length = be32(bytes, at);
        // Length, type and CRC take 12 bytes, so with 20 bytes left a data length of 8 fits and 9
        // does not.
        if (left < 12 || length > left - 12) return corrupt;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view data = bytes.substr(at + 8, length);
        if (crc_of(bytes.substr(at + 4, 4 + length)) != be32(bytes, at + 8 + length))
            return corrupt;

        if (first) {
            if (type != "IHDR" || length != 13) return corrupt;
            first = false;
        } else if (type == "IHDR") {
            return corrupt;
        }
        if (type == "IDAT") {
            if (idat_run_over) return corrupt;
            seen_idat = true;
        } else if (seen_idat) {
            // Once another chunk follows IDAT the run is closed, and a later IDAT is corrupt.
            idat_run_over = true;
        }
        // Comes before the strict test, so an animated PNG gets its own error in both modes.
        if (type == "acTL" || type == "fcTL" || type == "fdAT")
            return std::unexpected(MediaError(codes::animated_image_not_supported));
        if (strict && type != "IHDR" && type != "IDAT" && type != "IEND")
            return std::unexpected(MediaError(codes::image_metadata_not_stripped));
        if (type == "IEND") {
            if (length != 0 || !seen_idat) return corrupt;
            seen_iend = true;
        }

        const std::string_view whole = bytes.substr(at, 12 + length);
        if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" ||
            type == "IEND") {
            found.decoder_chunks.push_back(whole);
        }
        if (type == "tRNS") found.has_trns = true;
        if (type == "eXIf") found.exif.push_back(data);
        at += 12 + length;
    }
    if (!seen_iend) return corrupt;
    return found;
}

}  // namespace torvi_media::detail

namespace torvi_media {

std::expected<void, MediaError> png_chunks(std::string_view bytes, bool strict) {
    auto walked = detail::walk_png(bytes, strict);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

}  // namespace torvi_media
