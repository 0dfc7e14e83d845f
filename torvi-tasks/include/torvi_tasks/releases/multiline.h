// The release multi-line rule (comment bodies). Pure: any thread.
#pragma once

#include <string_view>

namespace torvi_tasks::releases {

// At most 4096 bytes, not blank, and no control character other than tab,
// line feed and carriage return.
bool multiline(std::string_view text);

}  // namespace torvi_tasks::releases
