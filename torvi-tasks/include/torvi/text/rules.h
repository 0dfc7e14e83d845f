// The text rules shared by the records: blank, single-line and multi-line
// texts with byte limits. Lengths count UTF-8 bytes of the text as held,
// untrimmed; text that is not valid UTF-8 fails every rule.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvi::text {

// Nothing is left after removing leading and trailing White_Space characters
// (the empty text is blank).
bool is_blank(std::string_view text);

// Whether a multi-line text may be blank.
enum class Blank { refused, allowed };

// Valid UTF-8 without any control character (Cc); the empty text passes.
bool free_of_controls(std::string_view text);

// At most `limit` bytes, not blank, and no control character (Cc) at all:
// tab, line feed and carriage return fail too.
bool single_line(std::string_view text, std::size_t limit);

// At most `limit` bytes, blank only when allowed, and no control character
// other than tab, line feed and carriage return.
bool multiline(std::string_view text, std::size_t limit, Blank blank);

}  // namespace torvi::text
