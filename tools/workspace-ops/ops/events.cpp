// "apply" {"events"}: applies the stream's events in one run, as the sync worker hands them
// over (null).
#include <vector>

#include "registry.h"

namespace torvi::workspace_ops::events {
namespace {

Outcome apply(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    auto events = arguments.find("events");
    if (events == arguments.end() || !events->is_array())
        return std::unexpected(std::string(kBadArguments));
    auto applied =
        coordinator.apply_events(std::vector<nlohmann::json>(events->begin(), events->end()));
    if (!applied) return std::unexpected(applied.error().sentence());
    return std::string("null");
}

const Register registered("apply", &apply);

}  // namespace
}  // namespace torvi::workspace_ops::events
