// The single-line text rule of the task records. Pure: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvi_tasks {

// At most `limit` bytes, not blank, and no control character at all.
bool valid_text(std::string_view text, std::size_t limit);

}  // namespace torvi_tasks
