// The JSON codecs of the records these headers declare, compiled here once rather than in
// every source that reads or writes one of them.
#include "torvi/shell/command_arguments.h"
#include "torvi/shell/invitation_links/inbox.h"
#include "torvi/shell/invitations.h"
#include "torvi/task_imports/mapping.h"

// The list stands outside any namespace, so each record is named in full. The first group holds
// the argument records of the shell commands. Each record has a single line, since a second one
// would define the same codec twice.
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::NoArguments);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ServerUrl);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::Enrollment);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::InviteId);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::RequestId);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::OptionalRequestId);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::JoinInvitation);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PrepareAgentConnection);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PrepareGroupAgentConnection);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ConnectionId);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::DiscoverAgentSessions);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::Title);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::CreateTaskWithReceipt);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::AddFeedback);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ProfileOnly);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ProfileBefore);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ProfileOperation);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ProfileTask);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ProfileSource);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::TaskQuery);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::UpdateTask);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PublishGroupFeedback);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::GroupContext);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ReleaseQuery);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PreviewRelease);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::MutateRelease);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ReleasePage);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ReviewQuery);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::MutateReview);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::TaskOperation);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ReviewPage);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PreviewCheckpoint);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::SaveReviewSource);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::StageFeedbackImage);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::StageFeedbackImageBody);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::UpdateImageStageCaption);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::ImageStage);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::PublishImageComment);
TORVI_JSON_RECORD_CODEC(torvi::shell::arguments::FeedbackImage);
// From here on come the records of the invitation inbox. Invitation and Inbox are not in the list:
// what leaves the inbox as JSON is built by their view() methods.
TORVI_JSON_RECORD_CODEC(torvi::shell::invitation_links::InvitationView);
// This is what emit encodes for the invitation event, so a changed field here changes what
// listeners of that event receive.
TORVI_JSON_RECORD_CODEC(torvi::shell::invitation_links::InboxView);
// preview_invitation fills this with a preview or with an error sentence, so a failed preview
// travels as ordinary data in a successful reply.
TORVI_JSON_RECORD_CODEC(torvi::shell::invitation_links::PreviewView);
// The answer of create_workspace_invite. Its share_url is unset when the service gives no public
// origin, and the codec has to carry that case.
TORVI_JSON_RECORD_CODEC(torvi::shell::SharedInvite);
// The only record here from outside torvi::shell.
TORVI_JSON_RECORD_CODEC(torvi::task_imports::RepositoryIssue);
