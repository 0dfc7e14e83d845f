// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/groups/group_feedback.h"
#include "torvi_tasks/import_request.h"

TORVI_JSON_RECORD_CODEC(torvi_tasks::groups::BindingPredecessor);
TORVI_JSON_RECORD_CODEC(torvi_tasks::groups::BindGroupSession);
TORVI_JSON_RECORD_CODEC(torvi_tasks::groups::GroupFeedback);
TORVI_JSON_RECORD_CODEC(torvi_tasks::ImportTask);
TORVI_JSON_RECORD_CODEC(torvi_tasks::ImportRequest);
