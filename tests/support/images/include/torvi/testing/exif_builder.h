// TIFF blocks with one IFD for the orientation tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exif_builder {

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint16_t value;
};

inline std::string tiff(const std::vector<Entry>& entries, bool big_endian,
                        std::uint32_t ifd_offset = 8) {
    std::string out;
    const auto u16 = [&](std::uint16_t v) {
        if (big_endian)
            out += static_cast<char>(v >> 8), out += static_cast<char>(v & 0xff);
        else
            out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8);
    };
    const auto u32 = [&](std::uint32_t v) {
        if (big_endian)
            u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v));
        else
            u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v >> 16));
    };
    out += big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    u32(ifd_offset);
    u16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        u16(e.tag), u16(e.type), u32(e.count);
        u16(e.value), u16(0);  // a SHORT value sits in the first two bytes
    }
    u32(0);  // no next IFD
    return out;
}

// IFD0 holding only the orientation.
inline std::string orientation(std::uint16_t value, bool big_endian) {
    return tiff({{0x0112, 3, 1, value}}, big_endian);
}

}  // namespace exif_builder
