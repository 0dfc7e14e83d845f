// The frame around each record: a 4-byte big-endian body length, then the body.
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "torvi/control/records.h"

namespace torvi_control::frame {

inline constexpr std::uint32_t kMaxRequest = kMaxRequestBody;
inline constexpr std::uint32_t kMaxResponse = 1024 * 1024;

inline std::array<unsigned char, 4> encode_length(std::uint32_t length) {
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

inline std::uint32_t decode_length(const std::array<unsigned char, 4>& prefix) {
    return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
           std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

}  // namespace torvi_control::frame
