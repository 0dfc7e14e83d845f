// The task lifecycle's multi-line rule (blocked reasons). Pure: any thread.
#pragma once

#include <string_view>

namespace torvi_tasks::lifecycle {

// At most 1024 bytes and no control character other than tab, line feed and
// carriage return; an empty or blank text passes.
bool multiline(std::string_view text);

}  // namespace torvi_tasks::lifecycle
