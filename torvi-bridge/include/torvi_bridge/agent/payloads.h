#pragma once
// The payload records of the agent local API besides the identity and the session request:
// one per shape of operation payload, each naming the nested task, import, release and review
// requests that it carries. Plain values: any thread.
//
// Reading (json::read_text, json::read_value, json::read_tree): the object with exactly the
// declared keys in any order, each at most once, or the array of the field values in
// declaration order; required fields are never null; an optional string or cursor is missing
// or null for absent (and in the array form its position is kept, as null); nested records are
// read by their own readers; strings are taken as they stand. What differs, record by record:
//   - `dry_run` of ImportTasks and ImportReleasePlan reads as true when left out (also off the
//     end of the array form), `enabled` of SaveReviewSource as false (object form only, since
//     a required field follows it); neither takes null.
//   - `before` of ListTaskEdits is left out of both written forms when absent (its array
//     position stays); `before` of the two review pages and `task_id` of ReviewOperationPage
//     are left out when absent and may also be left off the end of the array form.
// Writing: every other field always, absent optional values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_bridge/agent/sessions.h"
#include "torvi_tasks/import_request.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_bridge::agent {

namespace json = torvi::json;

// No fields: {} or [] only, written {}.
struct Empty {
    bool operator==(const Empty&) const = default;
    static constexpr auto json_fields() { return json::fields().named("Empty"); }
};

struct OpenFolder {
    std::string path;
    bool operator==(const OpenFolder&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("path", &OpenFolder::path)).named("OpenFolder");
    }
};

struct ProfileRequest {
    ProfileIdentity profile;
    bool operator==(const ProfileRequest&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileRequest::profile))
            .named("ProfileRequest");
    }
};

// ---------------------------------------------------------------- tasks

struct UpdateTask {
    ProfileIdentity profile;
    std::string task_id;
    torvi_tasks::lifecycle::TaskEdit request;
    std::optional<std::string> operation_id;
    bool operator==(const UpdateTask&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &UpdateTask::profile),
                            json::field("task_id", &UpdateTask::task_id),
                            json::field("request", &UpdateTask::request),
                            json::field("operation_id", &UpdateTask::operation_id))
            .named("UpdateTask");
    }
};

struct QueryTask {
    ProfileIdentity profile;
    torvi_tasks::lifecycle::TaskQuery query;
    bool operator==(const QueryTask&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &QueryTask::profile),
                            json::field("query", &QueryTask::query))
            .named("QueryTask");
    }
};

struct ListTaskEdits {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    bool operator==(const ListTaskEdits&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ListTaskEdits::profile),
                            json::omittable_field("before", &ListTaskEdits::before))
            .named("ListTaskEdits");
    }
};

// ---------------------------------------------------------------- connections

struct PrepareConnection {
    ProfileIdentity profile;
    std::string task_id;
    std::string provider;
    std::vector<std::string> worktree_ids;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_cwd;
    std::optional<std::string> replace_connection_id;
    bool operator==(const PrepareConnection&) const = default;
    static constexpr auto json_fields() {
        return json::fields(
                   json::field("profile", &PrepareConnection::profile),
                   json::field("task_id", &PrepareConnection::task_id),
                   json::field("provider", &PrepareConnection::provider),
                   json::field("worktree_ids", &PrepareConnection::worktree_ids),
                   json::field("resume_id", &PrepareConnection::resume_id),
                   json::field("session_cwd", &PrepareConnection::session_cwd),
                   json::field("replace_connection_id", &PrepareConnection::replace_connection_id))
            .named("PrepareConnection");
    }
};

struct PrepareGroupConnection {
    ProfileIdentity profile;
    std::string group_id;
    std::string provider;
    std::vector<std::string> worktree_ids;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_cwd;
    std::optional<std::string> replace_connection_id;
    bool operator==(const PrepareGroupConnection&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PrepareGroupConnection::profile),
                            json::field("group_id", &PrepareGroupConnection::group_id),
                            json::field("provider", &PrepareGroupConnection::provider),
                            json::field("worktree_ids", &PrepareGroupConnection::worktree_ids),
                            json::field("resume_id", &PrepareGroupConnection::resume_id),
                            json::field("session_cwd", &PrepareGroupConnection::session_cwd),
                            json::field("replace_connection_id",
                                        &PrepareGroupConnection::replace_connection_id))
            .named("PrepareGroupConnection");
    }
};

// ---------------------------------------------------------------- imports

struct RepositoryBinding {
    std::string repository_key;
    std::string worktree_id;
    bool operator==(const RepositoryBinding&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("repository_key", &RepositoryBinding::repository_key),
                            json::field("worktree_id", &RepositoryBinding::worktree_id))
            .named("RepositoryBinding");
    }
};

struct ImportTasks {
    ProfileIdentity profile;
    torvi_tasks::ImportRequest request;
    std::vector<RepositoryBinding> repository_bindings;
    bool dry_run = true;  // a preview unless the agent asks otherwise
    bool operator==(const ImportTasks&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ImportTasks::profile),
                            json::field("request", &ImportTasks::request),
                            json::field("repository_bindings", &ImportTasks::repository_bindings),
                            json::defaulted_field("dry_run", &ImportTasks::dry_run))
            .named("ImportTasks");
    }
};

struct RetryImport {
    ProfileIdentity profile;
    std::string import_id;
    bool operator==(const RetryImport&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &RetryImport::profile),
                            json::field("import_id", &RetryImport::import_id))
            .named("RetryImport");
    }
};

// ---------------------------------------------------------------- releases

struct QueryReleases {
    ProfileIdentity profile;
    torvi_tasks::releases::ReleaseQuery query;
    bool operator==(const QueryReleases&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &QueryReleases::profile),
                            json::field("query", &QueryReleases::query))
            .named("QueryReleases");
    }
};

struct ImportReleasePlan {
    ProfileIdentity profile;
    torvi_tasks::releases::ReleaseMutation request;
    std::optional<std::string> operation_id;
    bool dry_run = true;  // a preview unless the agent asks otherwise
    bool operator==(const ImportReleasePlan&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ImportReleasePlan::profile),
                            json::field("request", &ImportReleasePlan::request),
                            json::field("operation_id", &ImportReleasePlan::operation_id),
                            json::defaulted_field("dry_run", &ImportReleasePlan::dry_run))
            .named("ImportReleasePlan");
    }
};

struct MutateRelease {
    ProfileIdentity profile;
    torvi_tasks::releases::ReleaseMutation request;
    std::optional<std::string> operation_id;
    bool operator==(const MutateRelease&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &MutateRelease::profile),
                            json::field("request", &MutateRelease::request),
                            json::field("operation_id", &MutateRelease::operation_id))
            .named("MutateRelease");
    }
};

struct ReleaseOperationPage {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    std::optional<std::string> release_id;
    bool operator==(const ReleaseOperationPage&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReleaseOperationPage::profile),
                            json::field("before", &ReleaseOperationPage::before),
                            json::field("release_id", &ReleaseOperationPage::release_id))
            .named("ReleaseOperationPage");
    }
};

// One saved operation by its identity: the payload of "release_operation" and
// "retry_release_operation", and also of "retry_task_edit", "review_registration_operation" and
// "retry_review_operation". The agent API names the record so (its readers' messages spell
// "struct RetryReleaseOperation"), and the name stays although it is not only a release retry.
struct RetryReleaseOperation {
    ProfileIdentity profile;
    std::string operation_id;
    bool operator==(const RetryReleaseOperation&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &RetryReleaseOperation::profile),
                            json::field("operation_id", &RetryReleaseOperation::operation_id))
            .named("RetryReleaseOperation");
    }
};

// ---------------------------------------------------------------- reviews

struct QueryReviews {
    ProfileIdentity profile;
    torvi_tasks::reviews::ReviewQuery query;
    bool operator==(const QueryReviews&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &QueryReviews::profile),
                            json::field("query", &QueryReviews::query))
            .named("QueryReviews");
    }
};

struct MutateReview {
    ProfileIdentity profile;
    torvi_tasks::reviews::ReviewMutation request;
    std::optional<std::string> operation_id;
    bool operator==(const MutateReview&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &MutateReview::profile),
                            json::field("request", &MutateReview::request),
                            json::field("operation_id", &MutateReview::operation_id))
            .named("MutateReview");
    }
};

struct ReviewOperationId {
    ProfileIdentity profile;
    std::string task_id;
    std::string operation_id;
    bool operator==(const ReviewOperationId&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewOperationId::profile),
                            json::field("task_id", &ReviewOperationId::task_id),
                            json::field("operation_id", &ReviewOperationId::operation_id))
            .named("ReviewOperationId");
    }
};

struct ReviewRegistrationPage {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    bool operator==(const ReviewRegistrationPage&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewRegistrationPage::profile),
                            json::trailing_field("before", &ReviewRegistrationPage::before))
            .named("ReviewRegistrationPage");
    }
};

struct ReviewOperationPage {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    std::optional<std::string> task_id;
    bool operator==(const ReviewOperationPage&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewOperationPage::profile),
                            json::trailing_field("before", &ReviewOperationPage::before),
                            json::trailing_field("task_id", &ReviewOperationPage::task_id))
            .named("ReviewOperationPage");
    }
};

// ---------------------------------------------------------------- checkpoint publication

// One task: the payload of "review_sources", and also of "image_stages" and "image_operations".
// The agent API names the record so (its readers' messages spell "struct ReviewSources"), and
// the name stays although two of its operations list images.
struct ReviewSources {
    ProfileIdentity profile;
    std::string task_id;
    bool operator==(const ReviewSources&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewSources::profile),
                            json::field("task_id", &ReviewSources::task_id))
            .named("ReviewSources");
    }
};

struct PreviewCheckpoint {
    ProfileIdentity profile;
    std::string task_id;
    std::string worktree_id;
    std::string base_revision;
    std::optional<std::string> repository_id;
    bool operator==(const PreviewCheckpoint&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PreviewCheckpoint::profile),
                            json::field("task_id", &PreviewCheckpoint::task_id),
                            json::field("worktree_id", &PreviewCheckpoint::worktree_id),
                            json::field("base_revision", &PreviewCheckpoint::base_revision),
                            json::field("repository_id", &PreviewCheckpoint::repository_id))
            .named("PreviewCheckpoint");
    }
};

struct SaveReviewSource {
    ProfileIdentity profile;
    std::string task_id;
    std::string repository_id;
    std::string worktree_id;
    std::string base_revision;
    std::string mode;
    bool enabled = false;  // saved disabled unless sharing is asked for
    std::optional<std::string> expected_identity;
    bool operator==(const SaveReviewSource&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &SaveReviewSource::profile),
                            json::field("task_id", &SaveReviewSource::task_id),
                            json::field("repository_id", &SaveReviewSource::repository_id),
                            json::field("worktree_id", &SaveReviewSource::worktree_id),
                            json::field("base_revision", &SaveReviewSource::base_revision),
                            json::field("mode", &SaveReviewSource::mode),
                            json::defaulted_field("enabled", &SaveReviewSource::enabled),
                            json::field("expected_identity", &SaveReviewSource::expected_identity))
            .named("SaveReviewSource");
    }
};

struct ReviewSourceId {
    ProfileIdentity profile;
    std::string source_id;
    bool operator==(const ReviewSourceId&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewSourceId::profile),
                            json::field("source_id", &ReviewSourceId::source_id))
            .named("ReviewSourceId");
    }
};

// ---------------------------------------------------------------- images

struct StageFeedbackImage {
    ProfileIdentity profile;
    std::string task_id;
    std::string path;
    std::string caption;
    bool operator==(const StageFeedbackImage&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &StageFeedbackImage::profile),
                            json::field("task_id", &StageFeedbackImage::task_id),
                            json::field("path", &StageFeedbackImage::path),
                            json::field("caption", &StageFeedbackImage::caption))
            .named("StageFeedbackImage");
    }
};

struct ImageStageId {
    ProfileIdentity profile;
    std::string task_id;
    std::string stage_id;
    bool operator==(const ImageStageId&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ImageStageId::profile),
                            json::field("task_id", &ImageStageId::task_id),
                            json::field("stage_id", &ImageStageId::stage_id))
            .named("ImageStageId");
    }
};

struct PublishImageComment {
    ProfileIdentity profile;
    std::string task_id;
    std::int64_t task_version = 0;
    std::string body;
    std::vector<std::string> stage_ids;
    std::string operation_id;
    bool operator==(const PublishImageComment&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PublishImageComment::profile),
                            json::field("task_id", &PublishImageComment::task_id),
                            json::field("task_version", &PublishImageComment::task_version),
                            json::field("body", &PublishImageComment::body),
                            json::field("stage_ids", &PublishImageComment::stage_ids),
                            json::field("operation_id", &PublishImageComment::operation_id))
            .named("PublishImageComment");
    }
};

struct RetryImageOperation {
    ProfileIdentity profile;
    std::string task_id;
    std::string operation_id;
    bool operator==(const RetryImageOperation&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &RetryImageOperation::profile),
                            json::field("task_id", &RetryImageOperation::task_id),
                            json::field("operation_id", &RetryImageOperation::operation_id))
            .named("RetryImageOperation");
    }
};

// ---------------------------------------------------------------- the list

// Every record of this header, once: the list that declares their codecs compiled once (below)
// and compiles them (record_codecs.cpp). A new record is a new line here; an operation whose
// record has none is refused by the compiler (operation.h).
#define TORVI_AGENT_PAYLOAD_RECORDS(X) \
    X(Empty)                           \
    X(OpenFolder)                      \
    X(ProfileRequest)                  \
    X(UpdateTask)                      \
    X(QueryTask)                       \
    X(ListTaskEdits)                   \
    X(PrepareConnection)               \
    X(PrepareGroupConnection)          \
    X(RepositoryBinding)               \
    X(ImportTasks)                     \
    X(RetryImport)                     \
    X(QueryReleases)                   \
    X(ImportReleasePlan)               \
    X(MutateRelease)                   \
    X(ReleaseOperationPage)            \
    X(RetryReleaseOperation)           \
    X(QueryReviews)                    \
    X(MutateReview)                    \
    X(ReviewOperationId)               \
    X(ReviewRegistrationPage)          \
    X(ReviewOperationPage)             \
    X(ReviewSources)                   \
    X(PreviewCheckpoint)               \
    X(SaveReviewSource)                \
    X(ReviewSourceId)                  \
    X(StageFeedbackImage)              \
    X(ImageStageId)                    \
    X(PublishImageComment)             \
    X(RetryImageOperation)

// Whether a record's codec is compiled once: those of the list, and the session request's,
// which its own header declares (sessions.h).
template <class R>
inline constexpr bool compiled_once = false;
#define TORVI_AGENT_PAYLOAD_LISTED(RECORD) \
    template <>                            \
    inline constexpr bool compiled_once<RECORD> = true;
TORVI_AGENT_PAYLOAD_RECORDS(TORVI_AGENT_PAYLOAD_LISTED)
#undef TORVI_AGENT_PAYLOAD_LISTED
template <>
inline constexpr bool compiled_once<Sessions> = true;

}  // namespace torvi_bridge::agent

// Compiled once, in torvi-bridge/src/agent/record_codecs.cpp.
#define TORVI_AGENT_PAYLOAD_EXTERN(RECORD) TORVI_JSON_EXTERN_RECORD(torvi_bridge::agent::RECORD);
TORVI_AGENT_PAYLOAD_RECORDS(TORVI_AGENT_PAYLOAD_EXTERN)
#undef TORVI_AGENT_PAYLOAD_EXTERN
