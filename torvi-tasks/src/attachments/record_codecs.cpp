// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_tasks/attachments/image_records.h"

TORVI_JSON_RECORD_CODEC(torvi_tasks::attachments::ImageMetadata);
TORVI_JSON_RECORD_CODEC(torvi_tasks::attachments::ImageOrigin::Manual);
TORVI_JSON_RECORD_CODEC(torvi_tasks::attachments::ImageOrigin::Agent);
TORVI_JSON_RECORD_CODEC(torvi_tasks::attachments::ImageOrigin);
TORVI_JSON_RECORD_CODEC(torvi_tasks::attachments::ImageComment);
