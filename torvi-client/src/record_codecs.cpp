// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_client/cached_query_result.h"
#include "torvi_client/client_view.h"
#include "torvi_client/enrollment.h"

TORVI_JSON_RECORD_CODEC(torvi_client::CachedQueryResult);
TORVI_JSON_RECORD_CODEC(torvi_client::PendingComment);
TORVI_JSON_RECORD_CODEC(torvi_client::FeedbackReceipt);
TORVI_JSON_RECORD_CODEC(torvi_client::PendingTaskCreation);
TORVI_JSON_RECORD_CODEC(torvi_client::ClientView);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::EnrollmentRequest);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::EnrollmentResult);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::InvitationPreview);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::InviteMetadata);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::InviteRecord);
TORVI_JSON_RECORD_CODEC(torvi_client::enrollment::InviteList);
