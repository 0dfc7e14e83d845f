// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_tasks/releases/plan_change.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/releases/release_records.h"

// Its read is written out in plan_change.cpp, where the disposition is adjusted before the shared
// record reader runs.
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::PlanChange);
// The three shapes a ReleaseMutation's kind can hold, then the mutation itself. Its size limit is
// measured on the JSON text, so changing how these are written also changes which requests fit.
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseMutation::ImportPlan);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseMutation::UpdatePlan);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseMutation::Comment);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseMutation);
// The shapes of a ReleaseQuery's kind, each with its own check and rewrite in release_query.cpp.
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseQuery::Memberships);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseQuery::List);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseQuery::Detail);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseQuery::Comments);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseQuery);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ImportSource);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseProgress);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::Release);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::PlanLink);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleasePlan);
TORVI_JSON_RECORD_CODEC(torvi_tasks::releases::ReleaseComment);
