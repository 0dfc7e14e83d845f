// "snapshot": fetches and installs the service's snapshot (null).
#include "registry.h"

namespace torvi::workspace_ops::snapshot {
namespace {

Outcome snapshot(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    auto installed = runtime().block_on(coordinator.snapshot());
    if (!installed) return std::unexpected(installed.error().sentence());
    return std::string("null");
}

const Register registered("snapshot", &snapshot);

}  // namespace
}  // namespace torvi::workspace_ops::snapshot
