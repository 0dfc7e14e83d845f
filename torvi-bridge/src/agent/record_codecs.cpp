// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi_bridge/agent/payloads.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_bridge/agent/sessions.h"

TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::Empty);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::OpenFolder);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ProfileRequest);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::UpdateTask);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::QueryTask);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ListTaskEdits);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::PrepareConnection);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::PrepareGroupConnection);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::RepositoryBinding);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ImportTasks);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::RetryImport);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::QueryReleases);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ImportReleasePlan);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::MutateRelease);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReleaseOperationPage);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::RetryReleaseOperation);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::QueryReviews);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::MutateReview);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReviewOperationId);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReviewRegistrationPage);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReviewOperationPage);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReviewSources);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::PreviewCheckpoint);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::SaveReviewSource);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ReviewSourceId);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::StageFeedbackImage);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ImageStageId);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::PublishImageComment);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::RetryImageOperation);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::ProfileIdentity);
TORVI_JSON_RECORD_CODEC(torvi_bridge::agent::Sessions);
