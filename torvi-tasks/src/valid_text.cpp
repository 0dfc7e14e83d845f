/*
 * Forwards the text and its limit to the shared single-line rule.
 */
#include "torvi_tasks/valid_text.h"

#include "torvi/text/rules.h"

namespace torvi_tasks {

bool valid_text(std::string_view text, std::size_t limit) {
    return torvi::text::single_line(text, limit);
}

}  // namespace torvi_tasks
