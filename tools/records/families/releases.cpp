// Release plan changes, change requests and queries (canonical: identifiers
// in canonical UUID text, memberships sorted), and the release records of
// service replies.
#include "in_place_canonical.h"
#include "registry.h"
#include "torvi_tasks/releases/plan_change.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/releases/release_records.h"

namespace releases_family {
namespace {

using namespace torvi_tasks::releases;
using torvi::records::Register;

const Register<PlanChange> plan_change("PlanChange");
const Register<ReleaseMutation> release_mutation(
    "ReleaseMutation", torvi::records::canonicalized_in_place<ReleaseMutation>());
const Register<ReleaseQuery> release_query("ReleaseQuery",
                                           torvi::records::canonicalized_in_place<ReleaseQuery>());
const Register<Release> release("Release");
const Register<ReleaseProgress> release_progress("ReleaseProgress");
const Register<ReleasePlan> release_plan("ReleasePlan");
const Register<PlanLink> plan_link("PlanLink");
const Register<ImportSource> import_source("ImportSource");
const Register<ReleaseComment> release_comment("ReleaseComment");

}  // namespace
}  // namespace releases_family
