// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_bridge/protocol/hook.h"

TORVI_JSON_RECORD_CODEC(torvi_bridge::protocol::HookInput);
