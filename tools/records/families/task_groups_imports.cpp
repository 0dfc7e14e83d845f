// Group messages, group-session bindings and their predecessors, and task
// import batches.
#include "registry.h"
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/groups/group_feedback.h"
#include "torvi_tasks/import_request.h"

namespace task_groups_imports_family {
namespace {

using torvi::records::Register;

// With no Family passed, family_of supplies the actions; its canonical looks for canonicalized()
// and does not call an in-place canonicalize(), which needs canonicalized_in_place.
const Register<torvi_tasks::groups::GroupFeedback> group_feedback("GroupFeedback");
const Register<torvi_tasks::groups::BindGroupSession> bind_group_session("BindGroupSession");
const Register<torvi_tasks::groups::BindingPredecessor> binding_predecessor("BindingPredecessor");
const Register<torvi_tasks::ImportRequest> import_request("ImportRequest");
// Has its own name, so one ImportTask can be given as the whole input.
const Register<torvi_tasks::ImportTask> import_task("ImportTask");

}  // namespace
}  // namespace task_groups_imports_family
