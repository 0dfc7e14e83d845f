#pragma once
// Two small helpers of the engine: the current time in whole seconds and the
// cut of long texts handed to agents. Pure or clock-reading; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "torvi/time/clock.h"

namespace torvi_connectors {

// Seconds since the Unix epoch by the clock, 0 when it reads before the epoch.
std::uint64_t now(const torvi::time::Clock& clock);
// The same by the system clock.
std::uint64_t now();

inline constexpr std::size_t kTruncationLimit = 2800;
inline constexpr std::string_view kTruncationMark = " [truncated]";

// The text when it has at most 2800 bytes; otherwise its longest prefix of
// at most 2800 bytes that ends on a character boundary, then " [truncated]".
std::string truncate_utf8(std::string_view text);

}  // namespace torvi_connectors
