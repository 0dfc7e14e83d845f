// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_client/connector/bodies.h"

TORVI_JSON_RECORD_CODEC(torvi_client::connector::SessionCapabilities);
TORVI_JSON_RECORD_CODEC(torvi_client::connector::RegisterSession);
TORVI_JSON_RECORD_CODEC(torvi_client::connector::BindSession);
TORVI_JSON_RECORD_CODEC(torvi_client::connector::DeliveryReceipt);
