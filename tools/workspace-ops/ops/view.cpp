// "view": the master view in its text form.
#include "registry.h"
#include "torvi_client/client_view.h"

namespace torvi::workspace_ops::view {
namespace {

Outcome view(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    return torvi_client::view_text(*coordinator.view());
}

const Register registered("view", &view);

}  // namespace
}  // namespace torvi::workspace_ops::view
