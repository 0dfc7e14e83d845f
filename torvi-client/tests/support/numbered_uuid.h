#pragma once
// Row and event identifiers that tests can tell apart by number. Pure.

#include <cstdio>
#include <string>

namespace torvi_client::testing {

// The UUID text "00000000-0000-4000-8000-" followed by n in 12 digits.
inline std::string numbered_uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

}  // namespace torvi_client::testing
