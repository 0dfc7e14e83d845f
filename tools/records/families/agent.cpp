// The agent operation: the envelope with every payload record, read by the agent command's own
// text reader (127 levels), printed in its value form; validation prints "ok" or its text.
#include <string>

#include "registry.h"
#include "torvi_bridge/agent/operation.h"

namespace agent_family {
namespace {

using torvi::records::Family;
using torvi::records::Outcome;
using torvi_bridge::agent::read_operation_text;

Outcome value_of(std::string_view input) {
    auto operation = read_operation_text(input);
    if (!operation) return Outcome{false, operation.error().message()};
    return Outcome{true, torvi_bridge::agent::to_value(*operation).dump()};
}

Family operation_family() {
    Family family;
    family.read = value_of;
    family.value = value_of;
    family.validate = [](std::string_view input) {
        auto operation = read_operation_text(input);
        if (!operation) return Outcome{false, operation.error().message()};
        auto valid = operation->validate_release_kind();
        if (!valid) return Outcome{false, valid.error()};
        return Outcome{true, "ok"};
    };
    family.canonical = value_of;
    return family;
}

const torvi::records::Register<torvi_bridge::agent::Operation> operation("AgentOperation",
                                                                         operation_family());

}  // namespace
}  // namespace agent_family
