// A moment in UTC with nanosecond precision over the whole RFC 3339 year range
// (0000 to 9999), which a 64-bit nanosecond count cannot hold. Plain value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace torvi::time {

struct UtcTime {
    std::chrono::sys_seconds seconds{};  // since the Unix epoch, leap seconds not counted
    std::uint32_t nanoseconds = 0;       // 0 to 999'999'999

    auto operator<=>(const UtcTime&) const = default;

    static UtcTime from(std::chrono::system_clock::time_point point);
};

}  // namespace torvi::time
