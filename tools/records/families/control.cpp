// The control channel's endpoint file and frame bodies.
#include "registry.h"
#include "torvi/control/records.h"

namespace control_family {
namespace {

const torvi::records::Register<torvi_control::Endpoint> endpoint("ControlEndpoint");
const torvi::records::Register<torvi_control::Request> request("ControlRequest");
const torvi::records::Register<torvi_control::Envelope> envelope("ControlEnvelope");
const torvi::records::Register<torvi_control::Response> response("ControlResponse");
const torvi::records::Register<torvi_control::ControlError> error("ControlError");

}  // namespace
}  // namespace control_family
