// The refusal of a record's validation: its snake_case code as the error. Pure: any thread.
#pragma once

#include <expected>
#include <string_view>

namespace torvi_tasks {

inline std::unexpected<std::string_view> code(std::string_view text) {
    return std::unexpected(text);
}

}  // namespace torvi_tasks
