#pragma once
// The reading rules of snapshots and events: members of objects that may be
// absent, cursors, the revision counters that only grow, and the feature
// versions. Pure; any thread.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "torvi/json/value_classes.h"

namespace torvi_client {

// A member of an object; null when it is absent or `object` is no object.
using torvi::json::member;

inline constexpr std::int64_t kMaxCounter = std::numeric_limits<std::int64_t>::max();

// An integer (never a number with a fraction) from `least` up to the largest
// signed 64-bit value; none otherwise.
inline std::optional<std::int64_t> bounded_integer(const nlohmann::json& value,
                                                   std::int64_t least) {
    std::int64_t number;
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(kMaxCounter)) return std::nullopt;
        number = static_cast<std::int64_t>(unsigned_value);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (number < least) return std::nullopt;
    return number;
}

// An event's cursor: an integer of at least 1.
inline std::optional<std::int64_t> event_cursor(const nlohmann::json& value) {
    return bounded_integer(value, 1);
}

// One more, stopping at the largest value.
inline std::int64_t saturating_increment(std::int64_t value) {
    return value == kMaxCounter ? value : value + 1;
}

// The larger of the counter plus one and the cursor.
inline void advance(std::int64_t& counter, std::int64_t cursor) {
    const std::int64_t next = saturating_increment(counter);
    counter = next > cursor ? next : cursor;
}

// A feature version: a non-negative integer, clamped to 32 bits; anything
// else reads as 0.
inline std::uint32_t feature_version(const nlohmann::json& value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return static_cast<std::uint32_t>(number > kMax ? kMax : number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) return 0;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(number) > kMax ? kMax : number);
    }
    return 0;
}

}  // namespace torvi_client
