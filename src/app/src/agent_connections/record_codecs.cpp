// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi/agent_connections/launches.h"
#include "torvi/agent_connections/view.h"

TORVI_JSON_RECORD_CODEC(torvi::agent_connections::PreparedLaunch);
TORVI_JSON_RECORD_CODEC(torvi::agent_connections::AgentConnectionsView);
