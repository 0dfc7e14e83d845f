// Comparing secrets without leaking where they differ. Pure; any thread.
#pragma once

#include <string_view>

namespace torvi::crypto {

// True when both texts are equal; the time taken does not depend on where
// the first difference lies (only on the lengths).
bool same_capability(std::string_view presented, std::string_view expected);

}  // namespace torvi::crypto
