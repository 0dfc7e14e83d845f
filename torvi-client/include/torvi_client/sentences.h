/*
 * Gives the client's messages one fixed spelling as compile-time views over string literals, so a
 * text can be returned, stored or compared without a copy and stays valid for the whole run. The
 * numbers inside the texts are plain characters, tied to no constant, so a changed limit needs its
 * sentence edited by hand. The nested `review_codes` holds machine codes to compare against, not
 * text to show. Only `cache_replaced_sentence` builds text at run time: it joins the
 * `cache_replaced` fragments with a path and two counts. There is no mutable state and no required
 * order of calls.
 */
#pragma once
// Every sentence that the workspace client shows the user, in one table so
// that tests can compare each exactly. Constants; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace torvi_client::sentences {

// Profile and origin checks.
inline constexpr std::string_view invalid_service_url = "Enter a valid workspace service URL.";
// Adjacent literals are joined with nothing between them, so the space before a closing quote
// belongs to the sentence. Without the one after "or", this text would read "query, orfragment."
// The same holds for each sentence below that is split over several lines.
inline constexpr std::string_view origin_not_allowed =
    "Use an HTTPS service origin, or HTTP on loopback, without a path, credentials, query, or "
    "fragment.";
inline constexpr std::string_view identity_not_uuids =
    "Credential identity must contain valid UUIDs.";
inline constexpr std::string_view credential_invalid = "The device credential is invalid.";
// One text covers three causes (empty, too long, control characters), so the user is not told
// which of them applied.
inline constexpr std::string_view text_unsupported =
    "Text is empty, too long, or contains unsupported control characters.";

// The cache database and the service's data.
inline constexpr std::string_view cache_failed = "Local cache could not be read or saved.";
// The same failure when SQLite found no space left on the disk.
inline constexpr std::string_view cache_disk_full =
    "Local cache could not be read or saved because the disk is full. Free some space, then "
    "retry.";
inline constexpr std::string_view unsupported_data = "The workspace service returned unsupported data.";
inline constexpr std::string_view foreign_cache = "This cache belongs to another workspace or device.";
// Promises that changes are kept on the device, so it is true only where the change was stored
// locally before the service was called.
inline constexpr std::string_view service_unreachable =
    "Cannot reach the workspace service. Changes remain on this device.";

// The service's replies and the event order.
inline constexpr std::string_view access_revoked =
    "Workspace access was revoked or the device credential expired. Import a valid credential "
    "to reconnect.";
inline constexpr std::string_view redirects_disabled =
    "Workspace redirects are disabled. Enter the final service URL.";
// Asks for a reconnect before the pending comment is looked at, because a stale change was made
// against older workspace state. `request_rejected` leaves that step out.
inline constexpr std::string_view change_conflicted =
    "The workspace rejected a stale or conflicting change. Reconnect and review the pending "
    "comment.";
inline constexpr std::string_view request_rejected =
    "The workspace rejected this request. Review the pending comment.";
inline constexpr std::string_view resynchronize =
    "Workspace state requires synchronization.";
// The sync worker's own signal to offer fewer capabilities; never shown.
inline constexpr std::string_view legacy_stream = "This service uses the legacy task stream.";

// The comment outbox.
inline constexpr std::string_view comment_operation_invalid = "Choose a valid comment operation.";
inline constexpr std::string_view task_invalid = "Choose a valid task.";
// Speaks of different content under a known operation identity. Sending the same content again
// under its own identity is a retry, which this text does not describe.
inline constexpr std::string_view comment_operation_taken =
    "This comment operation already belongs to different content.";
inline constexpr std::string_view task_not_cached =
    "The task is not available in this workspace's local cache.";
// Names no number, unlike the other texts about full queues and limits, so a change of the queue's
// size leaves it correct.
inline constexpr std::string_view comment_queue_full =
    "The local comment queue is full. Reconnect before adding more comments.";

// Task creation.
inline constexpr std::string_view connect_before_creating =
    "Connect to the workspace before creating a task.";
inline constexpr std::string_view task_planning_unsupported =
    "This service does not support task planning yet. Create a task with only a title, or "
    "update the service.";
// Lists the four fields that must match the earlier request: title, brief, assignee and group. A
// creation whose result is unknown may already have made its task, so a request with other details
// could leave two tasks.
inline constexpr std::string_view task_creation_awaiting =
    "An earlier task creation is awaiting confirmation. Retry its original title, brief, "
    "assignee and group before creating another task.";
// The outcome is unknown here, not failed: the user is sent back to the saved request, whose
// repetition recovers the result. `task_details_rejected` is the definite refusal, after which the
// draft may be edited.
inline constexpr std::string_view task_creation_unconfirmed =
    "Task creation could not be confirmed. Retry the saved request to recover its result.";
inline constexpr std::string_view task_details_rejected =
    "The task details were rejected. Review the draft before trying again.";
inline constexpr std::string_view task_limit_reached =
    "This group or workspace has reached its task limit. Review its scope before creating "
    "another task.";
// The group still exists but is no longer the version the user chose, so selecting it again is
// enough. `task_group_unavailable` is the case where another group, or none, has to be chosen.
inline constexpr std::string_view task_group_changed =
    "The group changed. Refresh it and select the current group before trying again.";
inline constexpr std::string_view task_group_unavailable =
    "This group is no longer available for task creation. Choose another group or create the "
    "task without a group.";
inline constexpr std::string_view task_assignee_unavailable =
    "This assignee is not available to you. Choose an active workspace member before trying "
    "again.";

// A tried operation lock that another operation holds.
inline constexpr std::string_view task_creation_in_progress =
    "A task creation is already in progress. Wait for its confirmation.";
inline constexpr std::string_view import_in_progress =
    "A task import is already in progress. Wait for its confirmation.";
// The only text of this group that does not tell the user to wait for a confirmation. Code or
// tests that look for that shared ending will not find it here.
inline constexpr std::string_view task_edit_in_progress = "A task edit is in progress.";
inline constexpr std::string_view release_change_in_progress =
    "A release change is in progress. Wait for its confirmation.";
inline constexpr std::string_view review_change_in_progress =
    "A review change is in progress. Wait for its confirmation.";
inline constexpr std::string_view image_publication_in_progress =
    "An image publication is in progress. Wait for its confirmation.";

// Task edits and task queries.
inline constexpr std::string_view task_edit_identity_taken =
    "This operation identity belongs to another task edit.";
// The limit is spelled as a word, so a search for the digits 10 misses it. The same limit is
// written out again for review operations, release operations, image comments and imports; each of
// the five texts has to be changed by itself.
inline constexpr std::string_view task_edits_pending =
    "Ten task edits await confirmation. Retry a saved operation first.";
inline constexpr std::string_view task_edit_rejected =
    "The task edit was rejected. Review the saved draft before submitting a new operation.";
inline constexpr std::string_view task_edit_unavailable =
    "This task edit is unavailable on this device.";
inline constexpr std::string_view task_edit_cursor_invalid = "Invalid task edit history cursor.";
inline constexpr std::string_view task_missing =
    "This task is unavailable. The saved edit cannot be applied to a missing task.";
// Calls for a retry of the same edit once the service is updated, since nothing about the edit
// itself is wrong. `task_changed` is the opposite case: the saved draft has to be applied again
// under a new operation identity, because the task it was based on has moved on.
inline constexpr std::string_view task_edits_unsupported =
    "This service does not support task edits yet. Retry after the service is updated.";
inline constexpr std::string_view task_changed =
    "The task changed. Refresh it and explicitly reapply the saved draft with a new operation "
    "identity.";
inline constexpr std::string_view task_revision_unavailable =
    "The intent snapshot for this exact task revision is unavailable.";
inline constexpr std::string_view task_queries_unsupported =
    "This service does not expose task lifecycle queries yet.";

// The review journal and the task of a review command.
inline constexpr std::string_view operation_identity_taken =
    "This operation identity already belongs to another review request.";
inline constexpr std::string_view review_operations_pending =
    "Ten review operations await confirmation. Retry a saved operation before creating another.";
// States an order: the exact review request is opened first and the decision saved after.
// `open_feedback` sets the same order for a feedback and its resolution.
inline constexpr std::string_view open_review_request =
    "Open this exact review request before saving a decision.";
inline constexpr std::string_view open_feedback =
    "Open this exact feedback before saving its resolution.";
// The review history: its pages, single saved operations and the retry.
inline constexpr std::string_view review_cursor_invalid = "Invalid review history cursor.";
inline constexpr std::string_view review_operation_other_task =
    "This saved review operation belongs to another task.";
// Tells a wrong kind of saved operation apart from one that belongs to another task and from one
// that this device does not have. Merging the three would hide which check failed.
inline constexpr std::string_view review_operation_not_registration =
    "This saved operation is not a workspace repository registration.";
inline constexpr std::string_view review_operation_unavailable =
    "This review operation is unavailable on this device.";

// The review service exchange: the sentence of each outcome that is not
// one of the shared ones above.
inline constexpr std::string_view review_rejected =
    "The code review request was rejected. Refresh its task and inspect this saved operation.";
inline constexpr std::string_view review_capacity_reached =
    "The review history capacity was reached. This saved action was not applied.";
// This text and the two after it ask for a new operation after a refresh, because the saved one
// names a version that is no longer current. Repeating it unchanged would name the same old
// version again.
inline constexpr std::string_view review_target_changed =
    "The task or checkpoint changed. Refresh and review the exact revision before creating a new "
    "operation.";
inline constexpr std::string_view review_decision_changed =
    "Your recorded decision changed. Inspect its latest version before creating a new decision "
    "operation.";
inline constexpr std::string_view review_feedback_changed =
    "This feedback or its resolution changed. Inspect the exact version before creating a new "
    "operation.";
// Here the saved operation stays usable and is to be retried as it is, in contrast to the three
// texts above that call for a new one.
inline constexpr std::string_view review_decisions_unavailable =
    "This service does not support this review action yet. Retry the saved operation after the "
    "service is updated.";

// The review service's rejection codes, by the sentence they show; a code
// is compared whole. Any other code shows `review_rejected`.
namespace review_codes {
// No code stands in more than one of these lists, so the order in which they are searched cannot
// change the result; keep that true when adding one. The array lengths come from the initializers,
// so a new code needs no count changed.
inline constexpr std::string_view capacity[] = {
    "review_capacity",
    "review_request_limit",
    "review_decision_limit",
    "review_request_capacity_exceeded",
    "review_decision_capacity_exceeded",
    "thread_resolution_capacity_exceeded"};
// Similar beginnings do not mean the same group: `stale_review_head` is listed here but
// `stale_review_decision` under `decision_changed`, and `stale_previous_checkpoint` here but
// `stale_previous_decision` there. A comparison by prefix would therefore pick the wrong sentence.
inline constexpr std::string_view target_changed[] = {
    "stale_task_anchor",    "stale_review_head",     "stale_task_version",
    "task_version_changed", "review_target_changed", "stale_previous_checkpoint"};
inline constexpr std::string_view decision_changed[] = {"stale_review_decision",
                                                        "stale_previous_decision"};
// The two constants that follow hold codes spelled like the names of sentences: the code
// "review_rejected" is not the text of `sentences::review_rejected`. As that code is in none of
// the lists, it falls to the default sentence like any unlisted one.
inline constexpr std::string_view feedback_changed[] = {
    "stale_feedback_version", "stale_thread_resolution", "stale_resolution_version"};
// Assigned by the client only: the same text in a service's body is an
// ordinary rejected code.
inline constexpr std::string_view unavailable[] = {"review_decisions_unavailable"};
// The code of a rejection whose own code is missing or not a plain word.
inline constexpr std::string_view rejected = "review_rejected";
}  // namespace review_codes

// Code publication sources.
inline constexpr std::string_view publication_sources_full =
    "This computer already has 32 code publication sources.";
inline constexpr std::string_view publication_source_conflict =
    "This task already has that repository, or the worktree publishes commits for another task. "
    "Use its existing source or manual publication.";

// Release service calls.
inline constexpr std::string_view release_rejected =
    "The release request was rejected. Refresh its plan and review this saved operation.";
// The saved operation remains the one to retry. After `release_plan_changed` it does not: the
// current plan has to be chosen and a new operation submitted.
inline constexpr std::string_view release_planning_unavailable =
    "This service does not expose release planning yet. Retry this saved operation after the "
    "service is updated.";
inline constexpr std::string_view release_plan_changed =
    "The release plan changed. Refresh it and explicitly choose the current plan before "
    "submitting a new operation.";
inline constexpr std::string_view release_source_conflict =
    "This release source identity already has different original content. Choose a new source "
    "identity for a separate release.";
// The figure 100 appears in three texts for three separate limits: releases in a workspace, tasks
// linked to one release, and, among the import texts, tasks in a workspace. Changing one limit
// does not call for changing the other two.
inline constexpr std::string_view release_limit_reached =
    "The workspace has reached the pilot limit of 100 releases.";
inline constexpr std::string_view release_link_limit_reached =
    "A release can reference at most 100 tasks in this pilot.";
inline constexpr std::string_view release_comment_limit_reached =
    "A release can contain at most 500 comments in this pilot.";

// The release journal and the release requests.
inline constexpr std::string_view release_identity_taken =
    "This operation identity already belongs to another release request.";
inline constexpr std::string_view release_operations_pending =
    "Ten release operations await confirmation. Retry a saved operation before creating another.";
inline constexpr std::string_view release_operation_unavailable =
    "This release operation is unavailable on this device.";
inline constexpr std::string_view release_cursor_invalid = "Invalid release history cursor.";
inline constexpr std::string_view memberships_unavailable =
    "This service does not expose task group membership yet.";

// Connector calls and group messages.
inline constexpr std::string_view connector_unavailable =
    "Workspace service is unavailable. The operation remains pending.";
inline constexpr std::string_view connector_unauthorized = "Workspace access is no longer authorized.";
inline constexpr std::string_view connector_stale =
    "The workspace rejected a stale assignment or feedback version.";
inline constexpr std::string_view connector_rejected = "The workspace rejected this connector operation.";
// The result of the send is unknown, so the saved operation has to be recovered first; sending
// afresh could deliver the message twice. `group_receipt_incomplete` is for a reply that did
// arrive but lacked something.
inline constexpr std::string_view group_message_unconfirmed =
    "Group message could not be confirmed. Recover the saved operation before sending again.";
inline constexpr std::string_view group_receipt_incomplete =
    "The service response was incomplete. Retry this saved operation.";

// Enrollment and workspace invitations.
inline constexpr std::string_view enter_code = "Enter a complete Torvi invite or setup code.";
// Narrower than `enter_code`: this one names only an invitation, the other also a setup code.
inline constexpr std::string_view enter_invitation = "Enter a complete Torvi invitation.";
inline constexpr std::string_view pending_token_invalid =
    "The pending device credential is invalid.";
inline constexpr std::string_view device_name_invalid =
    "Use a device name between 1 and 120 characters.";
inline constexpr std::string_view workspace_name_invalid =
    "Enter a workspace name between 1 and 120 characters.";
inline constexpr std::string_view invitation_selects_workspace =
    "An invitation already selects its workspace. Do not provide a workspace name.";
// Asks for the same code again, because the first attempt may have reached the service and the
// repetition recovers this device. `code_unavailable` is final for the code, so it sends the user
// for a new invitation instead.
inline constexpr std::string_view connection_unconfirmed =
    "The connection could not be confirmed. Retry with the same code to recover this device.";
inline constexpr std::string_view code_unavailable =
    "This code is unavailable or expired. Ask the workspace owner for a new invitation.";
inline constexpr std::string_view invite_already_used =
    "This invitation was already used. Revoking an invitation cannot remove an enrolled member.";
inline constexpr std::string_view invite_limit_reached =
    "This workspace has 20 active invitations. Revoke an unused invitation before creating "
    "another.";
inline constexpr std::string_view request_not_accepted =
    "The request was not accepted. Check the details and try again.";
inline constexpr std::string_view invitation_code_invalid = "The invitation code is invalid.";
inline constexpr std::string_view choose_invitation = "Choose a valid invitation.";

// Image stages and the local image store.
inline constexpr std::string_view image_unavailable =
    "This image is unavailable for the selected task and feedback version.";
// The limit is in bytes, not characters. In UTF-8, 512 ASCII letters fit, but only 256 letters of
// two bytes each.
inline constexpr std::string_view image_caption_invalid =
    "Image captions must fit within 512 bytes and contain readable text.";
inline constexpr std::string_view assignment_changed =
    "The task or agent assignment changed. Refresh before creating a new image comment.";
inline constexpr std::string_view device_stages_full =
    "This computer already has 32 staged images. Remove unused drafts first.";
// The limit of four is stated again, from the other side, in `image_count_invalid`; the two have
// to agree.
inline constexpr std::string_view draft_stages_full =
    "A comment can contain at most four staged images. Remove a draft image first.";
// Either this limit or the 32 images of `device_stages_full` can be met first. Thirty-two images
// of 4 MiB make exactly 128 MiB; at 5 MiB each, 25 images take 125 MiB and a 26th would pass the
// limit.
inline constexpr std::string_view image_budget_full =
    "Local images reached the 128 MiB limit. Remove unused drafts or finish pending "
    "publications.";
// Two sizes are bounded, the chosen file and the PNG made from it. A 3 MiB JPEG whose normalized
// PNG takes 6 MiB is refused although the file itself is small enough. An image of 5000 by 4000
// has exactly 20 million pixels.
inline constexpr std::string_view image_invalid =
    "Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 million pixels. Its normalized "
    "PNG must also fit within 5 MiB.";
inline constexpr std::string_view stage_other_draft =
    "This staged image belongs to another draft or agent assignment.";

// Image comment publication and its upload.
inline constexpr std::string_view image_identity_taken =
    "This operation identity already belongs to different image content.";
inline constexpr std::string_view image_count_invalid = "Attach between one and four images.";
inline constexpr std::string_view image_comments_pending =
    "Ten image comments await confirmation. Retry a saved operation first.";
inline constexpr std::string_view image_rejected =
    "The image comment was rejected. Inspect this saved operation before creating another.";
inline constexpr std::string_view image_feedback_unsupported =
    "This service does not expose image feedback yet. Retry this saved operation after the "
    "service is updated.";


// Task imports.
inline constexpr std::string_view import_mapping_invalid =
    "Map each source repository exactly once to a distinct discovered worktree.";
inline constexpr std::string_view import_mapping_conflict =
    "An imported task already has different local repository bindings. Keep its original "
    "mapping.";
inline constexpr std::string_view imports_pending =
    "Ten imports are awaiting confirmation. Retry a pending import before starting another.";
inline constexpr std::string_view import_invalid = "Choose a valid import.";
inline constexpr std::string_view import_unavailable =
    "This import is not available on this device.";
inline constexpr std::string_view import_rejected =
    "The workspace rejected this import. Review its source data before starting another import.";
inline constexpr std::string_view import_source_conflict =
    "An imported source task has different content. Review the source before starting another "
    "import.";
// The batch is refused as a whole, and the tasks already present stay as they were. With 95 tasks
// in the workspace, a batch of 5 reaches the limit of 100 and a batch of 6 would exceed it.
inline constexpr std::string_view import_capacity_exceeded =
    "This batch would exceed the pilot's 100-task workspace limit. Existing tasks are unchanged; "
    "task pagination is required before importing more.";
inline constexpr std::string_view import_unsupported =
    "This service does not expose task import yet. Retry this saved import after the service is "
    "updated.";

// A damaged cache set aside at opening: what the sentence says was kept and carried over.
inline constexpr std::string_view cache_replaced =
    "The local cache was damaged and was replaced by a new one synced from the workspace; the "
    "old file is kept at ";
// Continues the sentence directly after the path, hence the leading comma and no capital.
// `cache_replaced` ends in a space for the same reason: the path follows it at once.
inline constexpr std::string_view cache_replaced_nothing_carried =
    ", and no queued comment or unconfirmed operation could be read from it.";
// Added when the damaged file's log held changes past the point that could be read.
inline constexpr std::string_view cache_log_lost =
    " Its log was damaged as well, so the most recent changes may not have been kept.";
// Something other than a regular file of this user in the cache's place (a link, a pipe).
inline constexpr std::string_view cache_not_regular =
    "The local cache is not a regular file of this user. Move it out of the data directory, "
    "then retry.";

// The one sentence shown after a damaged cache was replaced: where the damaged file was kept,
// how many queued comments and other unconfirmed operations were read from it, and whether its
// damaged log may have held more.
inline std::string cache_replaced_sentence(std::string_view kept_at, std::size_t comments,
                                           std::size_t operations, bool log_lost = false) {
    // An empty view adds nothing, so both returns below can append `lost` without a further test.
    // The real text starts with a space because it follows a full stop.
    const std::string_view lost = log_lost ? cache_log_lost : std::string_view();
    // The views are turned into strings first because `std::string` has no `operator+` for a
    // `std::string_view` before C++26. The path is copied in as given, without quotes or escapes,
    // so the result does not depend on the caller's buffer.
    std::string sentence = std::string(cache_replaced) + std::string(kept_at);
    // Needs its own ending: with both counts at zero the code below would add no noun and give ",
    // and  were carried over."
    if (comments == 0 && operations == 0)
        return sentence + std::string(cache_replaced_nothing_carried) + std::string(lost);
    // Picks the noun's form from its own count alone, while the verb at the end depends on the
    // sum. Zero would take the plural, but both calls are guarded by a test for more than zero.
    auto counted = [](std::size_t count, std::string_view one, std::string_view many) {
        return std::to_string(count) + " " + std::string(count == 1 ? one : many);
    };
    // At least one count is above zero from here on, so a noun always follows this joint.
    sentence += ", and ";
    if (comments > 0) sentence += counted(comments, "queued comment", "queued comments");
    // Joins the two parts only when both are present; with one of them alone, a stray "and" would
    // remain.
    if (comments > 0 && operations > 0) sentence += " and ";
    if (operations > 0)
        sentence += counted(operations, "unconfirmed operation", "unconfirmed operations");
    // The verb is singular only when a single item was carried over in total. Counts 1 and 0 give
    // ", and 1 queued comment was carried over."; 1 and 1 give ", and 1 queued comment and 1
    // unconfirmed operation were carried over.", plural although both nouns are singular; 0 and 3
    // give ", and 3 unconfirmed operations were carried over."
    return sentence + (comments + operations == 1 ? " was carried over." : " were carried over.") +
           std::string(lost);
}

}  // namespace torvi_client::sentences
