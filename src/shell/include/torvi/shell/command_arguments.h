/*
 * Turns the JSON arguments of a page command into a typed C++ value before the command body works
 * with them. Each struct couples plain data members with a json_fields() table, which ties one
 * JSON key to one member through a member pointer; the JSON layer reads the object by that table.
 * The records share no state and do not call one another, but several embed the same nested types,
 * so a change to one of those types reaches each record that holds it. A new record needs its
 * members, its table and its own line in the macro list at the end.
 */
#pragma once
// The argument records of the interface commands: one per shape of arguments, read from the
// command's one JSON object. Top-level keys are camelCase and read in the table's order; keys
// a command does not name are ignored; an optional key given as null counts as absent;
// nested records (`profile` and the feature records) keep their own strict readers, which
// refuse keys they do not declare. Plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_bridge/agent/sessions.h"
#include "torvi_tasks/groups/group_feedback.h"
#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi::shell::arguments {

using torvi_bridge::agent::ProfileIdentity;

// The commands without arguments, which ignore whatever object they are given.
struct NoArguments {
    // There are no members to compare, so two of these are equal whatever objects they were read
    // from.
    bool operator==(const NoArguments&) const = default;

    // The table is empty, so ignoring_unknown() is what lets an object with keys through: {"a": 1}
    // reads the same as {}.
    static constexpr auto json_fields() { return json::fields().ignoring_unknown(); }
};

struct ServerUrl {
    // Nothing here normalises the text, so the same address written with and without a trailing
    // slash gives two unequal records. The trimming described for `connect_workspace` belongs to
    // that command, not to this type.
    std::string server_url;

    // The defaulted comparison goes member by member in declaration order, so a member added later
    // takes part without an edit here. Its type must itself be equality comparable, or the
    // operator is defined as deleted.
    bool operator==(const ServerUrl&) const = default;

    static constexpr auto json_fields() {
        // The string is the name the page sends and the pointer is the C++ side. Renaming the
        // member leaves the page unaffected, while changing the string breaks callers that still
        // send the old key.
        return json::fields(json::field("serverUrl", &ServerUrl::server_url)).ignoring_unknown();
    }
};

// An aggregate with three strings in a row: code that brace-initialises it by position depends on
// the declaration order, and swapping two of them would still compile.
struct Enrollment {
    std::string server_url;
    std::string code;
    std::string device_name;
    // Empty when "workspaceName" is missing or null. An empty string sent by the page is a
    // different state: the optional then holds "".
    std::optional<std::string> workspace_name;

    bool operator==(const Enrollment&) const = default;

    // With "serverUrl", "code" and "deviceName" given, workspace_name stays empty if the fourth
    // key is missing. It also stays empty if the key is spelt "workspace_name", because that
    // spelling is not in the table and is ignored as unknown.
    static constexpr auto json_fields() {
        return json::fields(json::field("serverUrl", &Enrollment::server_url),
                            json::field("code", &Enrollment::code),
                            json::field("deviceName", &Enrollment::device_name),
                            json::field("workspaceName", &Enrollment::workspace_name))
            .ignoring_unknown();
    }
};

// Kept apart from RequestId although both hold one string: the distinct types and keys stop an
// invite id from being passed where a request id is expected.
struct InviteId {
    std::string invite_id;

    bool operator==(const InviteId&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("inviteId", &InviteId::invite_id)).ignoring_unknown();
    }
};

// For commands that need the id; OptionalRequestId reads the same key for those that can do
// without it.
struct RequestId {
    std::string request_id;

    bool operator==(const RequestId&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("requestId", &RequestId::request_id)).ignoring_unknown();
    }
};

struct OptionalRequestId {
    // Both {} and {"requestId": null} leave this empty, while {"requestId": "r1"} holds "r1".
    // Check for a value before dereferencing, since reading an empty optional with * is undefined
    // behaviour.
    std::optional<std::string> request_id;

    bool operator==(const OptionalRequestId&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("requestId", &OptionalRequestId::request_id))
            .ignoring_unknown();
    }
};

// Reads the "requestId" key of RequestId and the "deviceName" key of Enrollment, but shares no
// code with either, so renaming one of these keys means editing each table that lists it.
struct JoinInvitation {
    std::string request_id;
    std::string device_name;

    bool operator==(const JoinInvitation&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("requestId", &JoinInvitation::request_id),
                            json::field("deviceName", &JoinInvitation::device_name))
            .ignoring_unknown();
    }
};

// Differs from PrepareGroupAgentConnection in its first field alone, "taskId" here and "groupId"
// there. The remaining fields are written out in both, so a change to one of them usually has to
// be made twice.
struct PrepareAgentConnection {
    std::string task_id;
    std::string provider;
    // Keeps the order of the JSON array, and equality depends on that order: ["a", "b"] and ["b",
    // "a"] make unequal records.
    std::vector<std::string> worktree_ids;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_cwd;
    // The strict part of this otherwise tolerant record: an extra key "x" beside "profile" is
    // ignored, but the same "x" inside the profile object makes the arguments fail to read.
    ProfileIdentity profile;
    // An empty optional means that the call named no connection to replace. Code using the record
    // has to tell that apart from an id that is present but blank.
    std::optional<std::string> replace_connection_id;

    bool operator==(const PrepareAgentConnection&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("taskId", &PrepareAgentConnection::task_id),
                            json::field("provider", &PrepareAgentConnection::provider),
                            json::field("worktreeIds", &PrepareAgentConnection::worktree_ids),
                            json::field("resumeId", &PrepareAgentConnection::resume_id),
                            json::field("sessionCwd", &PrepareAgentConnection::session_cwd),
                            json::field("profile", &PrepareAgentConnection::profile),
                            json::field("replaceConnectionId",
                                        &PrepareAgentConnection::replace_connection_id))
            .ignoring_unknown();
    }
};

// The group counterpart of PrepareAgentConnection. A "taskId" sent with these arguments is not in
// the table, so it is ignored and does not stand in for "groupId".
struct PrepareGroupAgentConnection {
    std::string group_id;
    std::string provider;
    std::vector<std::string> worktree_ids;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_cwd;
    ProfileIdentity profile;
    std::optional<std::string> replace_connection_id;

    bool operator==(const PrepareGroupAgentConnection&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("groupId", &PrepareGroupAgentConnection::group_id),
                            json::field("provider", &PrepareGroupAgentConnection::provider),
                            json::field("worktreeIds", &PrepareGroupAgentConnection::worktree_ids),
                            json::field("resumeId", &PrepareGroupAgentConnection::resume_id),
                            json::field("sessionCwd", &PrepareGroupAgentConnection::session_cwd),
                            json::field("profile", &PrepareGroupAgentConnection::profile),
                            json::field("replaceConnectionId",
                                        &PrepareGroupAgentConnection::replace_connection_id))
            .ignoring_unknown();
    }
};

// The id is held as plain text. The type does not say whether such a connection exists, so that
// has to be settled by the code that receives the record.
struct ConnectionId {
    std::string connection_id;

    bool operator==(const ConnectionId&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("connectionId", &ConnectionId::connection_id))
            .ignoring_unknown();
    }
};

// Its `request` is the agent operation's own record, with its exact keys.
struct DiscoverAgentSessions {
    // The tolerance for unknown keys set below covers the outer object and does not reach into
    // this one: {"request": {...}, "x": 1} can read, while an "x" inside the request is refused.
    torvi_bridge::agent::Sessions request;

    bool operator==(const DiscoverAgentSessions&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("request", &DiscoverAgentSessions::request))
            .ignoring_unknown();
    }
};

struct Title {
    std::string title;

    bool operator==(const Title&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("title", &Title::title)).ignoring_unknown();
    }
};

// Holds no profile, unlike UpdateTask, so the record itself does not tell which profile the page
// had in view when it made the call.
struct CreateTaskWithReceipt {
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> assignee_user_id;
    // An optional nested record: a missing or null "group" leaves it empty, but once an object is
    // given, that object must satisfy the group's own strict reader.
    std::optional<torvi_tasks::lifecycle::TaskCreateGroup> group;

    bool operator==(const CreateTaskWithReceipt&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("title", &CreateTaskWithReceipt::title),
                            json::field("description", &CreateTaskWithReceipt::description),
                            json::field("assigneeUserId", &CreateTaskWithReceipt::assignee_user_id),
                            json::field("group", &CreateTaskWithReceipt::group))
            .ignoring_unknown();
    }
};

// Names its task but no profile, in contrast to PublishGroupFeedback. The operation id may be left
// out here, whereas that record holds it as a plain string.
struct AddFeedback {
    std::string task_id;
    std::string body;
    std::optional<std::string> operation_id;

    bool operator==(const AddFeedback&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("taskId", &AddFeedback::task_id),
                            json::field("body", &AddFeedback::body),
                            json::field("operationId", &AddFeedback::operation_id))
            .ignoring_unknown();
    }
};

// The records below repeat the profile as a member of their own instead of deriving from this one.
// Each stays a self-contained aggregate, and its table points at its own member; a pointer to an
// inherited member would have the base class's type.
struct ProfileOnly {
    ProfileIdentity profile;

    bool operator==(const ProfileOnly&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileOnly::profile)).ignoring_unknown();
    }
};

struct ProfileBefore {
    ProfileIdentity profile;
    // Absent and zero are different values: {"before": 0} holds 0, while a missing key holds
    // nothing. Replacing the absent case with 0 would merge the two.
    std::optional<std::int64_t> before;

    bool operator==(const ProfileBefore&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileBefore::profile),
                            json::field("before", &ProfileBefore::before))
            .ignoring_unknown();
    }
};

struct ProfileOperation {
    ProfileIdentity profile;
    // A plain string, so unlike the optional operation id of UpdateTask or MutateRelease it has no
    // separate state for "not given".
    std::string operation_id;

    bool operator==(const ProfileOperation&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileOperation::profile),
                            json::field("operationId", &ProfileOperation::operation_id))
            .ignoring_unknown();
    }
};

struct ProfileTask {
    ProfileIdentity profile;
    std::string task_id;

    bool operator==(const ProfileTask&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileTask::profile),
                            json::field("taskId", &ProfileTask::task_id))
            .ignoring_unknown();
    }
};

// Has the same member types as ProfileTask but is a separate type with its own key, so a "taskId"
// sent here is ignored and does not fill source_id.
struct ProfileSource {
    ProfileIdentity profile;
    std::string source_id;

    bool operator==(const ProfileSource&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ProfileSource::profile),
                            json::field("sourceId", &ProfileSource::source_id))
            .ignoring_unknown();
    }
};

struct TaskQuery {
    ProfileIdentity profile;
    // The full qualification is needed: inside this struct the bare name TaskQuery means the
    // struct itself, which cannot contain itself by value.
    torvi_tasks::lifecycle::TaskQuery query;

    bool operator==(const TaskQuery&) const = default;

    // The unqualified TaskQuery in these pointers is the record of this namespace, not the query
    // type it wraps.
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &TaskQuery::profile),
                            json::field("query", &TaskQuery::query))
            .ignoring_unknown();
    }
};

// The task is named beside the edit rather than taken from it, so code that handles the request on
// its own must carry task_id along.
struct UpdateTask {
    ProfileIdentity profile;
    std::string task_id;
    torvi_tasks::lifecycle::TaskEdit request;
    std::optional<std::string> operation_id;

    bool operator==(const UpdateTask&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &UpdateTask::profile),
                            json::field("taskId", &UpdateTask::task_id),
                            json::field("request", &UpdateTask::request),
                            json::field("operationId", &UpdateTask::operation_id))
            .ignoring_unknown();
    }
};

// Here the operation id is a plain member, placed before the request. UpdateTask has it optional
// and last, so positional initialisers cannot be carried over from one to the other.
struct PublishGroupFeedback {
    ProfileIdentity profile;
    std::string operation_id;
    torvi_tasks::groups::GroupFeedback request;

    bool operator==(const PublishGroupFeedback&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PublishGroupFeedback::profile),
                            json::field("operationId", &PublishGroupFeedback::operation_id),
                            json::field("request", &PublishGroupFeedback::request))
            .ignoring_unknown();
    }
};

struct GroupContext {
    ProfileIdentity profile;
    std::string group_id;
    std::string binding_id;
    // The initialiser matters for a record built in code: without it, a default-initialised one
    // would hold an indeterminate number, and comparing it would be undefined behaviour.
    std::int64_t generation = 0;

    bool operator==(const GroupContext&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &GroupContext::profile),
                            json::field("groupId", &GroupContext::group_id),
                            json::field("bindingId", &GroupContext::binding_id),
                            json::field("generation", &GroupContext::generation))
            .ignoring_unknown();
    }
};

struct ReleaseQuery {
    ProfileIdentity profile;
    // Qualified for the same reason as in the task query record: the bare name would refer to the
    // enclosing struct.
    torvi_tasks::releases::ReleaseQuery query;

    bool operator==(const ReleaseQuery&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReleaseQuery::profile),
                            json::field("query", &ReleaseQuery::query))
            .ignoring_unknown();
    }
};

// Wraps the same ReleaseMutation type as MutateRelease, so one request object has the same form in
// both calls. An "operationId" sent with a preview is ignored, as this table does not list it.
struct PreviewRelease {
    ProfileIdentity profile;
    torvi_tasks::releases::ReleaseMutation request;

    bool operator==(const PreviewRelease&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PreviewRelease::profile),
                            json::field("request", &PreviewRelease::request))
            .ignoring_unknown();
    }
};

// The mutation counterpart of PreviewRelease, with an optional operation id added. A change to
// ReleaseMutation alters the accepted arguments of both records.
struct MutateRelease {
    ProfileIdentity profile;
    torvi_tasks::releases::ReleaseMutation request;
    std::optional<std::string> operation_id;

    bool operator==(const MutateRelease&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &MutateRelease::profile),
                            json::field("request", &MutateRelease::request),
                            json::field("operationId", &MutateRelease::operation_id))
            .ignoring_unknown();
    }
};

// Extends the shape of ProfileBefore with an optional release id. The two optionals are
// independent, so using code has to handle four combinations: neither, either one, or both.
struct ReleasePage {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    std::optional<std::string> release_id;

    bool operator==(const ReleasePage&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReleasePage::profile),
                            json::field("before", &ReleasePage::before),
                            json::field("releaseId", &ReleasePage::release_id))
            .ignoring_unknown();
    }
};

struct ReviewQuery {
    ProfileIdentity profile;
    // Spelt with its namespace because ReviewQuery alone would name the struct being defined here.
    torvi_tasks::reviews::ReviewQuery query;

    bool operator==(const ReviewQuery&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewQuery::profile),
                            json::field("query", &ReviewQuery::query))
            .ignoring_unknown();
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
                            json::field("operationId", &MutateReview::operation_id))
            .ignoring_unknown();
    }
};

// Both ids are strings and sit next to each other, so a positional initialiser with the two
// swapped compiles without complaint; naming the members avoids that.
struct TaskOperation {
    ProfileIdentity profile;
    std::string task_id;
    std::string operation_id;

    bool operator==(const TaskOperation&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &TaskOperation::profile),
                            json::field("taskId", &TaskOperation::task_id),
                            json::field("operationId", &TaskOperation::operation_id))
            .ignoring_unknown();
    }
};

// Built like ReleasePage but narrowed by task instead of release. A "releaseId" sent here is
// ignored, which leaves task_id empty.
struct ReviewPage {
    ProfileIdentity profile;
    std::optional<std::int64_t> before;
    std::optional<std::string> task_id;

    bool operator==(const ReviewPage&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ReviewPage::profile),
                            json::field("before", &ReviewPage::before),
                            json::field("taskId", &ReviewPage::task_id))
            .ignoring_unknown();
    }
};

struct PreviewCheckpoint {
    ProfileIdentity profile;
    std::string task_id;
    std::string worktree_id;
    std::string base_revision;
    // Optional and last here, while SaveReviewSource has the repository id as a plain string ahead
    // of the worktree id. Copy between the two by member name, and settle the empty case first.
    std::optional<std::string> repository_id;

    bool operator==(const PreviewCheckpoint&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PreviewCheckpoint::profile),
                            json::field("taskId", &PreviewCheckpoint::task_id),
                            json::field("worktreeId", &PreviewCheckpoint::worktree_id),
                            json::field("baseRevision", &PreviewCheckpoint::base_revision),
                            json::field("repositoryId", &PreviewCheckpoint::repository_id))
            .ignoring_unknown();
    }
};

struct SaveReviewSource {
    ProfileIdentity profile;
    std::string task_id;
    std::string repository_id;
    std::string worktree_id;
    std::string base_revision;
    // Free text rather than an enumeration, so the type itself admits any string, and the code
    // that interprets the mode has to deal with a value it does not know.
    std::string mode;
    // The initialiser gives a record built in code a definite false; an uninitialised bool would
    // be undefined behaviour to read or compare.
    bool enabled = false;
    // Empty means that the call stated no expectation, which is not the same as expecting an
    // identity that is an empty string.
    std::optional<std::string> expected_identity;

    bool operator==(const SaveReviewSource&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &SaveReviewSource::profile),
                            json::field("taskId", &SaveReviewSource::task_id),
                            json::field("repositoryId", &SaveReviewSource::repository_id),
                            json::field("worktreeId", &SaveReviewSource::worktree_id),
                            json::field("baseRevision", &SaveReviewSource::base_revision),
                            json::field("mode", &SaveReviewSource::mode),
                            json::field("enabled", &SaveReviewSource::enabled),
                            json::field("expectedIdentity", &SaveReviewSource::expected_identity))
            .ignoring_unknown();
    }
};

// `bytes` is the file's bytes as Base64 text.
struct StageFeedbackImage {
    ProfileIdentity profile;
    std::string task_id;
    // Still encoded in this record, so size() counts Base64 characters and not image bytes: with
    // padding, 3 bytes take 4 characters, and 300 bytes take 400. Equality also compares the text,
    // not the decoded image.
    std::string bytes;
    std::string caption;

    bool operator==(const StageFeedbackImage&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &StageFeedbackImage::profile),
                            json::field("taskId", &StageFeedbackImage::task_id),
                            json::field("bytes", &StageFeedbackImage::bytes),
                            json::field("caption", &StageFeedbackImage::caption))
            .ignoring_unknown();
    }
};

// `stage_feedback_image` with the image as the command's body rather than as "bytes".
struct StageFeedbackImageBody {
    // Has the fields of StageFeedbackImage without "bytes". If a call with a body sends that key
    // as well, it is ignored as unknown, so the image comes from one place.
    ProfileIdentity profile;
    std::string task_id;
    std::string caption;

    bool operator==(const StageFeedbackImageBody&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &StageFeedbackImageBody::profile),
                            json::field("taskId", &StageFeedbackImageBody::task_id),
                            json::field("caption", &StageFeedbackImageBody::caption))
            .ignoring_unknown();
    }
};

// The caption is a plain string, not an optional one, so this record cannot express "leave the
// caption as it is"; an empty string is a caption value like any other.
struct UpdateImageStageCaption {
    ProfileIdentity profile;
    std::string task_id;
    std::string stage_id;
    std::string caption;

    bool operator==(const UpdateImageStageCaption&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &UpdateImageStageCaption::profile),
                            json::field("taskId", &UpdateImageStageCaption::task_id),
                            json::field("stageId", &UpdateImageStageCaption::stage_id),
                            json::field("caption", &UpdateImageStageCaption::caption))
            .ignoring_unknown();
    }
};

// Addresses one stage by profile, task and stage id together. UpdateImageStageCaption reads the
// same three keys and adds the new caption.
struct ImageStage {
    ProfileIdentity profile;
    std::string task_id;
    std::string stage_id;

    bool operator==(const ImageStage&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &ImageStage::profile),
                            json::field("taskId", &ImageStage::task_id),
                            json::field("stageId", &ImageStage::stage_id))
            .ignoring_unknown();
    }
};

struct PublishImageComment {
    ProfileIdentity profile;
    std::string task_id;
    // Starts at 0 in a record built in code, so 0 there can simply mean that the member was not
    // set.
    std::int64_t task_version = 0;
    std::string body;
    // A vector rather than a set: the order of the array is kept and repeated ids stay repeated,
    // so ["s1", "s1"] arrives with two elements.
    std::vector<std::string> stage_ids;
    std::optional<std::string> operation_id;

    bool operator==(const PublishImageComment&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &PublishImageComment::profile),
                            json::field("taskId", &PublishImageComment::task_id),
                            json::field("taskVersion", &PublishImageComment::task_version),
                            json::field("body", &PublishImageComment::body),
                            json::field("stageIds", &PublishImageComment::stage_ids),
                            json::field("operationId", &PublishImageComment::operation_id))
            .ignoring_unknown();
    }
};

// The version is part of what is compared, so two records for the same image that differ in
// feedback_version alone are unequal. Code that uses the record as a lookup key keeps such
// versions apart.
struct FeedbackImage {
    ProfileIdentity profile;
    std::string task_id;
    std::string feedback_id;
    std::int64_t feedback_version = 0;
    std::string image_id;

    bool operator==(const FeedbackImage&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &FeedbackImage::profile),
                            json::field("taskId", &FeedbackImage::task_id),
                            json::field("feedbackId", &FeedbackImage::feedback_id),
                            json::field("feedbackVersion", &FeedbackImage::feedback_version),
                            json::field("imageId", &FeedbackImage::image_id))
            .ignoring_unknown();
    }
};

}  // namespace torvi::shell::arguments

// Compiled once, in src/shell/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::NoArguments);
// These lines stand outside the namespace, hence the full names, and follow the struct order
// above, which makes a forgotten record easy to spot. Each must match the record's entry in the
// source file named above.
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ServerUrl);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::Enrollment);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::InviteId);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::RequestId);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::OptionalRequestId);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::JoinInvitation);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PrepareAgentConnection);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PrepareGroupAgentConnection);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ConnectionId);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::DiscoverAgentSessions);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::Title);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::CreateTaskWithReceipt);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::AddFeedback);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ProfileOnly);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ProfileBefore);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ProfileOperation);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ProfileTask);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ProfileSource);
// The full name matters most for records like this one, whose short name also belongs to a type in
// the torvi_tasks namespaces.
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::TaskQuery);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::UpdateTask);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PublishGroupFeedback);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::GroupContext);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ReleaseQuery);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PreviewRelease);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::MutateRelease);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ReleasePage);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ReviewQuery);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::MutateReview);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::TaskOperation);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ReviewPage);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PreviewCheckpoint);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::SaveReviewSource);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::StageFeedbackImage);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::StageFeedbackImageBody);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::UpdateImageStageCaption);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::ImageStage);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::PublishImageComment);
TORVI_JSON_EXTERN_RECORD(torvi::shell::arguments::FeedbackImage);
