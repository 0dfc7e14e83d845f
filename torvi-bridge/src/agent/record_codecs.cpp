// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_bridge/agent/payloads.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_bridge/agent/sessions.h"

#define TORVI_AGENT_PAYLOAD_CODEC(RECORD) TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::RECORD);
TORVI_AGENT_PAYLOAD_RECORDS(TORVI_AGENT_PAYLOAD_CODEC)
#undef TORVI_AGENT_PAYLOAD_CODEC
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ProfileIdentity);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::Sessions);
