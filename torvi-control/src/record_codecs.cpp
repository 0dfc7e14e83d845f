// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi/control/records.h"

TORVI_JSON_RECORD_CODEC(torvi_control::Endpoint);
TORVI_JSON_RECORD_CODEC(torvi_control::Request);
TORVI_JSON_RECORD_CODEC(torvi_control::Envelope);
TORVI_JSON_RECORD_CODEC(torvi_control::ControlError);
TORVI_JSON_RECORD_CODEC(torvi_control::Response);
