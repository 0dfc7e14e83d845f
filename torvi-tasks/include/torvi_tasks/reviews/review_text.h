// The review text rule and the repository key rule. Pure: any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

namespace torvi_tasks::reviews {

// At most `limit` bytes, not blank unless `blank_allowed`, and no control
// character other than tab, line feed and carriage return; otherwise the
// code "invalid_review_text".
std::expected<void, std::string_view> review_text(std::string_view text, std::size_t limit,
                                                  bool blank_allowed);

// 1 to 96 bytes of the key charset, compared and kept byte for byte.
bool is_repository_key(std::string_view key);

}  // namespace torvi_tasks::reviews
