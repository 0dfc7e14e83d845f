/*
 * Tests keys by length and by byte; empty text is refused explicitly, because all_of holds for it.
 */
#include "torvi/text/key.h"

#include <algorithm>

namespace torvi::text {

bool is_key(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && std::ranges::all_of(text, is_key_byte);
}

}  // namespace torvi::text
