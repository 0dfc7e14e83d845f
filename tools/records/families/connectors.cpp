// The agent connector engine's stored records and bridge requests.
#include "registry.h"
#include "torvi_connectors/bridge_request.h"
#include "torvi_connectors/records.h"

namespace connectors_family {
namespace {

// The name is the key in one registry shared by all families; a second add under the same key
// silently replaces the first, so each name must differ from those in the other family files.
const torvi::records::Register<torvi_connectors::Record> record("ConnectorRecord");
const torvi::records::Register<torvi_connectors::ConnectionView> view("ConnectionView");
const torvi::records::Register<torvi_connectors::Attempt> attempt("Attempt");
const torvi::records::Register<torvi_connectors::WorktreeContext> worktree("WorktreeContext");
// Listed as BridgeRequest because the control channel's own Request is also registered, as
// ControlRequest.
const torvi::records::Register<torvi_connectors::Request> bridge_request("BridgeRequest");
const torvi::records::Register<torvi_connectors::Acknowledge> acknowledge("Acknowledge");
const torvi::records::Register<torvi_connectors::Hook> hook("Hook");

}  // namespace
}  // namespace connectors_family
