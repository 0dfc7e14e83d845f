/*
 * Applies the general text rules to reviews: prose is checked as multi-line text under the
 * caller's byte limit, and a repository key may have at most 96 bytes.
 */
#include "torvi_tasks/reviews/review_text.h"

#include "torvi/text/key.h"
#include "torvi/text/rules.h"

namespace torvi_tasks::reviews {

std::expected<void, std::string_view> review_text(std::string_view text, std::size_t limit,
                                                  bool blank_allowed) {
    const auto blank = blank_allowed ? torvi::text::Blank::allowed : torvi::text::Blank::refused;
    if (!torvi::text::multiline(text, limit, blank)) {
        return std::unexpected(std::string_view{"invalid_review_text"});
    }
    return {};
}

bool is_repository_key(std::string_view key) { return torvi::text::is_key(key, 96); }

}  // namespace torvi_tasks::reviews
