/*
 * Finds the orientation in one pass: the first four bytes fix the byte order, the offset at byte 4
 * leads to the directory, and its entries are scanned in order. The small readers check no bounds
 * themselves, so each read must come after the size check that covers it.
 */
#include "torvi_media/exif_orientation.h"

#include <cstdint>

namespace torvi_media {

std::expected<int, MediaError> exif_orientation(std::string_view tiff) {
    const auto corrupt = std::unexpected(MediaError(codes::corrupt_image_metadata));
    if (tiff.size() < 8) return corrupt;
    bool big_endian;
    if (tiff.substr(0, 4) == std::string_view("II*\0", 4)) {
        big_endian = false;
    } else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4)) {
        big_endian = true;
    } else {
        return corrupt;
    }
    const auto byte = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(tiff[at]));
    };
    const auto u16 = [&](std::size_t at) {
        return big_endian ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
    };
    const auto u32 = [&](std::size_t at) {
        return big_endian ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
    };

    // Sizes are at most the block's, so 64-bit sums cannot wrap.
    const std::uint64_t size = tiff.size();
    const std::uint64_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) return corrupt;
    const std::uint64_t entries = u16(static_cast<std::size_t>(ifd));
    // One check covers every entry the loop reads: in a 26-byte block with the directory at 8, 16
    // bytes follow the count, so one entry passes and two are refused.
    if (entries * 12 > size - ifd - 2) return corrupt;

    constexpr std::uint32_t orientation_tag = 0x0112;
    constexpr std::uint32_t short_type = 3;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto entry = static_cast<std::size_t>(ifd + 2 + i * 12);
        if (u16(entry) != orientation_tag || u16(entry + 2) != short_type || u32(entry + 4) != 1)
            continue;
        // A SHORT fills the first two of the four value bytes in either byte order; read as 32
        // bits, big-endian 00 06 00 00 would give 393,216 instead of 6.
        const auto value = static_cast<int>(u16(entry + 8));
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace torvi_media
