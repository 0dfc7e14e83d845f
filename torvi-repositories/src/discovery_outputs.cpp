/*
 * Turns text that git printed into times, strings and sorted configuration entries, without I/O or
 * shared state. The three parsers return an empty optional for text that does not have the
 * expected shape. Configuration goes through two steps: entries are first split by key, and the
 * filter half can then be turned into overrides for a later git command.
 */
#include "discovery_outputs.h"

#include <charconv>
#include <set>
#include <system_error>

namespace torvi_repositories {

// The plus is dropped because from_chars accepts none, while a minus stays in the text it parses.
// The digit check refuses "", "-" and "12a"; a number beyond 64 bits makes from_chars report an
// error, which also gives nothing.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    const std::string_view whole = negative ? text : digits;
    auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> reflog_time(std::string_view selector) {
    // Eight bytes are the six of the prefix, one digit and the brace. For "HEAD@{1700}", 11 bytes
    // long, substr(6, 4) leaves "1700".
    if (selector.size() >= 8 && selector.starts_with("HEAD@{") && selector.ends_with('}'))
        return signed_decimal(selector.substr(6, selector.size() - 7));
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> head_reflog_texts(std::string_view answer,
                                                                     std::string_view head) {
    const std::size_t first = answer.find('\0');
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : answer.find('\0', first + 1);
    if (second != std::string_view::npos && answer.substr(0, first) == head &&
        answer.find('\0', second + 1) == std::string_view::npos)
        return std::pair{std::string(answer.substr(first + 1, second - first - 1)),
                         std::string(answer.substr(second + 1))};
    return std::nullopt;
}

RemotesAndFilters split_remotes_and_filters(std::vector<ConfigEntry> entries) {
    RemotesAndFilters split;
    // A key of the union matches exactly one of its two patterns.
    for (ConfigEntry& entry : entries) {
        const std::string& key = entry.first;
        // Without the length test "remote.url" would pass, since its prefix and suffix can share
        // the one dot: it has 10 bytes, and a real key needs at least 11.
        const bool remote = key.starts_with("remote.") && key.ends_with(".url") &&
                            key.size() >= std::string_view("remote..url").size();
        (remote ? split.remotes : split.filters).push_back(std::move(entry));
    }
    return split;
}

std::vector<ConfigEntry> filter_overrides(const std::vector<ConfigEntry>& filters) {
    std::set<std::string> prefixes;
    for (const auto& [key, value] : filters) {
        // The cut is at the last dot because a driver name may hold dots itself:
        // "filter.a.b.clean" gives "filter.a.b". The set folds a driver's several keys into one
        // prefix and sorts them.
        const std::size_t dot = key.rfind('.');
        if (dot != std::string::npos) prefixes.insert(key.substr(0, dot));
    }
    std::vector<ConfigEntry> overrides;
    for (const std::string& prefix : prefixes) {
        overrides.emplace_back(prefix + ".clean", "");
        overrides.emplace_back(prefix + ".smudge", "");
        overrides.emplace_back(prefix + ".process", "");
        overrides.emplace_back(prefix + ".required", "false");
    }
    return overrides;
}

}  // namespace torvi_repositories
