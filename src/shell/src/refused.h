#pragma once
// A step that refuses: the sentence the user sees, as the failure of the step's answer.
// Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

namespace torvi::shell {

inline std::unexpected<std::string> refused(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace torvi::shell
