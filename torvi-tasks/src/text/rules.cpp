/*
 * Decides whether text is blank, or fits as a single line or as several within a byte limit.
 * Length and blankness are tested first; a shared scan then decodes the text and refuses malformed
 * UTF-8 and any control character the rule does not let through.
 */
#include "torvi/text/rules.h"

#include "torvi/unicode/utf8.h"

namespace torvi::text {
namespace {

// Valid UTF-8 whose control characters all pass `allowed`.
template <typename Allowed>
bool controls_only(std::string_view text, Allowed allowed) {
    // decode_next moves the position, so the loop has no step of its own.
    for (std::size_t position = 0; position < text.size();) {
        auto c = unicode::decode_next(text, position);
        if (!c) return false;
        if (unicode::is_control(*c) && !allowed(*c)) return false;
    }
    return true;
}

}  // namespace

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

bool free_of_controls(std::string_view text) {
    return controls_only(text, [](char32_t) { return false; });
}

bool single_line(std::string_view text, std::size_t limit) {
    return text.size() <= limit && !is_blank(text) && free_of_controls(text);
}

bool multiline(std::string_view text, std::size_t limit, Blank blank) {
    if (text.size() > limit) return false;
    if (blank == Blank::refused && is_blank(text)) return false;
    return controls_only(text, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace torvi::text
