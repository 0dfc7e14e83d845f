#pragma once
// The workspace model's clock for the times it stamps, and the service's time text. Internal;
// pure.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace torvi::testing {

// The start of 2026, where the fixed clock counts from.
inline constexpr std::time_t kModelEpoch = 1767225600;

// A time as the service writes it: UTC, to the second.
inline std::string utc_text(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The real clock, as a service stamps what it is sent: a new comment reads as made today, after
// the seed's. A test that compares times asks for the fixed clock, on which the item at
// `offset` happened that many seconds into 2026.
struct ModelClock {
    bool fixed = false;

    std::string at(std::int64_t offset) const {
        if (fixed) return utc_text(static_cast<std::time_t>(kModelEpoch + offset));
        return utc_text(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    }
    // A sequence's item: on the fixed clock, sequence N happened N minutes into 2026.
    std::string at_sequence(std::int64_t sequence) const { return at(60 * sequence); }
};

}  // namespace torvi::testing
