// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_client/attachments/operations.h"
#include "torvi_client/attachments/store.h"

TORVI_JSON_RECORD_CODEC(torvi_client::attachments::Operation);
TORVI_JSON_RECORD_CODEC(torvi_client::attachments::ImageStage);
