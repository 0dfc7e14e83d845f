// Task edits, new-task requests (value form only), group placements and task
// queries (canonical: identifier in canonical UUID text).
#include "in_place_canonical.h"
#include "registry.h"
#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace task_lifecycle_family {
namespace {

using namespace torvi_tasks::lifecycle;
using torvi::records::Register;

const Register<TaskEdit> task_edit("TaskEdit");
const Register<TaskCreate> task_create("TaskCreate");
const Register<TaskCreateGroup> task_create_group("TaskCreateGroup");
const Register<TaskQuery> task_query("TaskQuery", torvi::records::canonicalized_in_place<TaskQuery>());

}  // namespace
}  // namespace task_lifecycle_family
