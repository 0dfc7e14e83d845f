// Fuzz target for the agent operation's text reader: any text gives an operation or a read
// failure; an operation's value reads back through the desktop's value reader to the same
// operation and value, and its validation answers without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi_bridge/agent/operation.h"
#include "../fuzz_target.h"

namespace agent_operation_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    namespace agent = torvi_bridge::agent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto operation = agent::read_operation_text(text);
    if (!operation) return 0;
    const auto value = agent::to_value(*operation);
    const auto again = agent::read_operation_value(value);
    if (!again || !(*again == *operation) || agent::to_value(*again) != value) std::abort();
    const auto valid = operation->validate_release_kind();
    if (!valid && valid.error().empty()) std::abort();
    return 0;
}

}  // namespace agent_operation_fuzz
