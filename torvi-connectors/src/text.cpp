/*
 * Gives clock time as an unsigned count of seconds, with times before the epoch read as 0, and
 * shortens long UTF-8 text.
 */
#include "torvi_connectors/text.h"

#include "torvi/unicode/utf8.h"

namespace torvi_connectors {

std::uint64_t now(const torvi::time::Clock& clock) {
    const auto seconds = clock.now().seconds.time_since_epoch().count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t now() {
    return now(torvi::time::system_clock());
}

std::string truncate_utf8(std::string_view text) {
    if (text.size() <= kTruncationLimit) return std::string(text);
    std::string cut(torvi::unicode::truncate_at_boundary(text, kTruncationLimit));
    // The mark is added after the cut, so the result can be longer than kTruncationLimit.
    cut += kTruncationMark;
    return cut;
}

}  // namespace torvi_connectors
