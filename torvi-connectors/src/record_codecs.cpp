// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_connectors/bridge_request.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/image_payloads.h"
#include "torvi_connectors/preparation.h"
#include "torvi_connectors/records.h"

TORVI_JSON_RECORD_CODEC(torvi_connectors::Request);
TORVI_JSON_RECORD_CODEC(torvi_connectors::GetConnectionStatus);
TORVI_JSON_RECORD_CODEC(torvi_connectors::GetFeedback);
TORVI_JSON_RECORD_CODEC(torvi_connectors::Acknowledge);
TORVI_JSON_RECORD_CODEC(torvi_connectors::Provided);
TORVI_JSON_RECORD_CODEC(torvi_connectors::Hook);
TORVI_JSON_RECORD_CODEC(torvi_connectors::GetGroupContext);
TORVI_JSON_RECORD_CODEC(torvi_connectors::BridgeCredential);
TORVI_JSON_RECORD_CODEC(torvi_connectors::attachments::GetImage);
TORVI_JSON_RECORD_CODEC(torvi_connectors::attachments::StageImage);
TORVI_JSON_RECORD_CODEC(torvi_connectors::attachments::DiscardImage);
TORVI_JSON_RECORD_CODEC(torvi_connectors::attachments::PostImage);
TORVI_JSON_RECORD_CODEC(torvi_connectors::PreparationInput);
TORVI_JSON_RECORD_CODEC(torvi_connectors::WorktreeContext);
TORVI_JSON_RECORD_CODEC(torvi_connectors::ConnectionView);
TORVI_JSON_RECORD_CODEC(torvi_connectors::Attempt);
TORVI_JSON_RECORD_CODEC(torvi_connectors::Record);
