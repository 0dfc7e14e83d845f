#pragma once
// The workspace model's fixed clock for its sequences. Internal; pure.

#include <cstdint>
#include <ctime>
#include <string>

namespace torvi::testing {

// Sequence N happened N minutes into 2026: its time as UTC text.
inline std::string sequence_time(std::int64_t sequence) {
    const std::time_t when = static_cast<std::time_t>(1767225600 + 60 * sequence);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace torvi::testing
