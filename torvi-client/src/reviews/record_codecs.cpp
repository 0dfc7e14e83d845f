// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_client/reviews/operation.h"
#include "torvi_client/reviews/review_source.h"

TORVI_JSON_RECORD_CODEC(torvi_client::reviews::Operation);
TORVI_JSON_RECORD_CODEC(torvi_client::reviews::OperationPage);
TORVI_JSON_RECORD_CODEC(torvi_client::reviews::ReviewSource);
