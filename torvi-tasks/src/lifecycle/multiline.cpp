/*
 * Accepts multi-line text under a limit of 1024, with blank text allowed.
 */
#include "torvi_tasks/lifecycle/multiline.h"

#include "torvi/text/rules.h"

namespace torvi_tasks::lifecycle {

bool multiline(std::string_view text) {
    return torvi::text::multiline(text, 1024, torvi::text::Blank::allowed);
}

}  // namespace torvi_tasks::lifecycle
