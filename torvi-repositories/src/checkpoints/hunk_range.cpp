/*
 * Reads one side of a hunk header, "start" or "start,count", into two 32-bit numbers, and refuses
 * anything else as invalid content.
 */
#include "torvi_repositories/checkpoints/hunk_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace torvi_repositories::checkpoints {
namespace {

// Digits only: from_chars alone would also take what follows a number.
std::optional<std::uint32_t> decimal(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    // The digits can still be too many: 4294967296 does not fit 32 bits and comes back as an
    // error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

CheckpointResult<HunkRange> range(std::string_view text) {
    // "12,3" gives 12 and 3, and "12" alone gives a count of 1. "12," leaves an empty count and
    // "1,2,3" leaves "2,3", so both are refused.
    const std::size_t comma = text.find(',');
    const auto start = decimal(text.substr(0, comma));
    const auto count = comma == std::string_view::npos ? std::optional<std::uint32_t>(1)
                                                       : decimal(text.substr(comma + 1));
    if (!start || !count) return std::unexpected(CheckpointError(messages::invalid_content));
    return HunkRange{.start = *start, .count = *count};
}

}  // namespace torvi_repositories::checkpoints
