/*
 * Accepts multi-line text under a limit of 4096, with blank text refused.
 */
#include "torvi_tasks/releases/multiline.h"

#include "torvi/text/rules.h"

namespace torvi_tasks::releases {

bool multiline(std::string_view text) {
    return torvi::text::multiline(text, 4096, torvi::text::Blank::refused);
}

}  // namespace torvi_tasks::releases
