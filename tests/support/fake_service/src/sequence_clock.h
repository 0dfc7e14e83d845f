#pragma once
// The workspace model's fixed clock for its sequences, and the service's time text. Internal;
// pure.

#include <cstdint>
#include <ctime>
#include <string>

namespace torvi::testing {

// The start of 2026, where the model's times count from.
inline constexpr std::time_t kModelEpoch = 1767225600;

// A time as the service writes it: UTC, to the second.
inline std::string utc_text(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Sequence N happened N minutes into 2026.
inline std::string sequence_time(std::int64_t sequence) {
    return utc_text(static_cast<std::time_t>(kModelEpoch + 60 * sequence));
}

}  // namespace torvi::testing
