// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

TORVI_JSON_RECORD_CODEC(torvi_tasks::lifecycle::TaskCreateGroup);
TORVI_JSON_RECORD_CODEC(torvi_tasks::lifecycle::TaskEdit);
TORVI_JSON_RECORD_CODEC(torvi_tasks::lifecycle::TaskQuery::Members);
TORVI_JSON_RECORD_CODEC(torvi_tasks::lifecycle::TaskQuery::Revision);
TORVI_JSON_RECORD_CODEC(torvi_tasks::lifecycle::TaskQuery);
