#pragma once
// The rule macros of the reply checks (reviews and releases): every failed
// rule is the one unsupported-data sentence, so a check reads as its list of
// rules. Internal to the client.

#include <expected>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "failures.h"
#include "torvi/json/value_classes.h"

namespace torvi_client::check_rules {

// Identifiers seen earlier in one reply, as views into the reply's strings.
using Seen = std::unordered_set<std::string_view>;

// A string equal to one of the words.
inline bool is_one_of(const nlohmann::json& value, std::initializer_list<std::string_view> words) {
    for (const auto word : words)
        if (torvi::json::text_equals(value, word)) return true;
    return false;
}

// True when the text was new, and records it.
inline bool first_time(Seen& seen, std::string_view text) { return seen.insert(text).second; }

}  // namespace torvi_client::check_rules

// One rule: the check fails here unless it holds.
#define TORVI_RULE(holds)                                            \
    do {                                                             \
        if (!(holds)) return ::torvi_client::unsupported();          \
    } while (false)

// A nested check whose failure is returned unchanged.
#define TORVI_CHECKED(check)                                           \
    do {                                                               \
        if (auto checked_ = (check); !checked_)                        \
            return std::unexpected(std::move(checked_.error()));       \
    } while (false)
