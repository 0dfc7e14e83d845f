/*
 * Supplies the shell's fixed texts as compile-time string views over literals, so handing one out
 * copies no characters and the text lives as long as the program. Callers pick a constant by name
 * and usually wrap it as a command's failure, as the agent connection code does through `refused`;
 * a few are titles or labels instead. Several texts promise that something has or has not
 * happened, so each fits only at the point in a command where that is true. Nothing ties a text to
 * the limit or command name it quotes, so those must be kept in step by hand.
 */
#pragma once
// Every sentence the shell itself answers, in one table so that tests compare each exactly.
// Constants; any thread.

#include <string_view>

namespace torvi::shell::sentences {

// Answered when a disconnect finds no engine, and when a preparation finds an engine but no
// connector directory. A preparation without an engine answers `agents_unavailable` instead.
inline constexpr std::string_view connect_first = "Connect a workspace first.";

// The feature modules' refusals while the application shuts down.
inline constexpr std::string_view shutting_down = "Torvi is shutting down.";
// This and the next two open like `shutting_down` and differ in the advice that follows. An exact
// comparison tells them apart, so one cannot stand in for another.
inline constexpr std::string_view shutting_down_check_state =
    "Torvi is shutting down. Check its state before retrying.";
inline constexpr std::string_view shutting_down_reopen =
    "Torvi is shutting down. Reopen it before retrying.";
// Differs from `shutting_down_check_state` only by the closing words "an operation".
inline constexpr std::string_view shutting_down_operation =
    "Torvi is shutting down. Check its state before retrying an operation.";

// Commands.
inline constexpr std::string_view not_encoded = "Torvi could not encode its local state.";
inline constexpr std::string_view still_starting = "Torvi is still starting. Try again shortly.";

// The workspace connection.
inline constexpr std::string_view restore_failed = "The saved workspace could not be opened.";
inline constexpr std::string_view picker_failed = "The file picker could not be opened.";
inline constexpr std::string_view credential_not_local = "Choose a local device credential file.";
inline constexpr std::string_view connection_not_prepared =
    "The workspace connection could not be prepared.";
inline constexpr std::string_view connection_not_saved =
    "The workspace connection could not be saved.";
// Reports half a result, so it fits only a failure that comes after the connection has stopped.
// Returned any earlier, it would announce a stop that had not happened.
inline constexpr std::string_view settings_not_removed =
    "The connection stopped, but saved connection settings could not be removed.";
inline constexpr std::string_view credential_not_removed =
    "The saved credential could not be removed.";
inline constexpr std::string_view agents_not_loaded = "Agent connections could not be loaded.";
inline constexpr std::string_view connect_picker_title = "Connect this computer to Torvi";
inline constexpr std::string_view credential_filter = "Torvi device credential";

// Enrollment and the pending enrollment.
inline constexpr std::string_view pending_not_prepared =
    "The pending connection could not be prepared.";
inline constexpr std::string_view pending_not_read = "The pending connection could not be read.";
inline constexpr std::string_view pending_not_removed =
    "The pending connection could not be removed.";
// Opens with "Connected." because the connection itself succeeded and only the clean-up is left to
// the user. The compiler joins the two pieces as they stand, so the space before the first closing
// quote is what keeps "in" and "connection" apart.
inline constexpr std::string_view pending_not_cleared =
    "Connected. The pending connection could not be cleared from the system keyring; clear it in "
    "connection settings.";
inline constexpr std::string_view pending_not_checked =
    "The pending connection could not be checked.";
// Speaks of the saved connection, while `pending_not_read` above speaks of the pending one.
inline constexpr std::string_view settings_not_read = "The saved connection could not be read.";

// Invitations and joining them from the inbox.
inline constexpr std::string_view invitation_inbox_restoring =
    "Torvi is still restoring your saved workspace. Try again shortly.";
inline constexpr std::string_view join_before_ready =
    "Wait for your saved workspace to finish opening.";
// Promises that the current workspace stays connected, so it fits only a path that leaves that
// connection untouched.
inline constexpr std::string_view join_stays_connected =
    "Your current workspace stays connected. Use connection settings to change workspaces "
    "explicitly.";
inline constexpr std::string_view join_needs_review = "Review this invitation before joining.";
inline constexpr std::string_view invite_key_not_made = "A new invitation key could not be made.";

// The repository folder.
inline constexpr std::string_view repositories_not_loaded = "Saved repositories could not be loaded.";
inline constexpr std::string_view folder_picker_title = "Open a project folder";
inline constexpr std::string_view folder_picker_failed = "The folder picker could not be opened.";
inline constexpr std::string_view folder_not_local = "Choose a local project folder.";

// Agent connections.
inline constexpr std::string_view agents_need_online_task =
    "Connect online and choose a task assigned to you before preparing an agent connection.";
// Answered by a preparation whose view is online but whose connection holds no engine. The online
// check runs first, so an offline user sees `agents_need_online_task`.
inline constexpr std::string_view agents_unavailable =
    "Agent connections are unavailable. Reconnect the workspace and try again.";
// Answered before the rescan and before anything is registered, so there is nothing to take back.
inline constexpr std::string_view helper_not_located = "Torvi could not locate its installed helper.";
inline constexpr std::string_view session_folder_unresolved =
    "The session folder could not be resolved.";
// By the time this is answered the newly registered connection has been disconnected again, which
// is why the advice is to prepare another instead of retrying this one.
inline constexpr std::string_view launch_files_not_created =
    "The connection was replaced, but its launch files could not be created. Prepare a new "
    "connection.";
// Answered when the launch files were written but the list of launches was not stored. The new
// connection is disconnected first, so those files cannot be used to continue.
inline constexpr std::string_view launches_not_kept =
    "Launch instructions could not be saved. Prepare a new connection.";
// Serves twice in a preparation: as the starting value of its result and as the sentence passed to
// `in_job` with the blocking work.
inline constexpr std::string_view agent_not_prepared = "The agent connection could not be prepared.";
// Passed to `in_job` with the disconnect. When the engine itself refuses, its own sentence is
// answered instead of this one.
inline constexpr std::string_view agent_not_disconnected =
    "The local connection could not be disconnected.";

// Tasks.
inline constexpr std::string_view task_needs_user =
    "Connect to a workspace before creating a task.";

// Control operations.
inline constexpr std::string_view operation_unfinished = "Torvi could not finish this operation.";
// Concerns the form of the path, while `folder_not_local` asks for a local folder. The image texts
// make the same split between `image_file_not_absolute` and `image_file_not_local`.
inline constexpr std::string_view folder_not_absolute =
    "Use an absolute local project folder path.";
inline constexpr std::string_view folder_not_checked = "The project folder could not be checked.";
// Quotes `import_tasks` and `dry_run:true` as plain text, so renaming either one elsewhere makes
// this advice stale without a compile error.
inline constexpr std::string_view mappings_incomplete =
    "Repository mappings are unavailable or incomplete. Run import_tasks with dry_run:true to "
    "resolve them before publishing.";
inline constexpr std::string_view import_unavailable =
    "This import is not available on this device.";
inline constexpr std::string_view saved_import_unreadable = "The saved import could not be read.";
inline constexpr std::string_view saved_bindings_unreadable =
    "The saved repository mappings could not be read.";
inline constexpr std::string_view import_worktrees_unavailable =
    "The saved import's worktrees are unavailable. Restore its original folder and worktrees "
    "before retrying; do not change the saved import.";

// The invitation inbox.
inline constexpr std::string_view invitation_link_refused =
    "This invitation link is incomplete or unsupported. Ask the workspace owner for a new link.";
inline constexpr std::string_view invitation_queue_full =
    "Finish reviewing an invitation before opening another link.";
inline constexpr std::string_view invitation_not_open =
    "This invitation is no longer open. Open its link again.";
inline constexpr std::string_view invitation_joining =
    "Wait for this join to finish before closing the invitation.";

// Feedback images.
inline constexpr std::string_view image_picker_title = "Attach images to feedback";
inline constexpr std::string_view image_filter = "PNG or JPEG images";
inline constexpr std::string_view image_picker_failed = "The image picker could not be opened.";
// The limit of four is spelled out here and again in `image_draft_full`, so a new limit means
// editing both. This text is about one choice of files, the other about the draft as a whole: with
// three images attached, choosing two more makes five, and the advice that helps is to remove one.
inline constexpr std::string_view images_chosen_too_many =
    "Choose at most four images for one comment.";
inline constexpr std::string_view image_draft_full =
    "A comment can contain at most four images. Remove a draft image first.";
inline constexpr std::string_view images_not_local = "Choose local PNG or JPEG files.";
inline constexpr std::string_view image_file_not_local = "Choose a local image file.";
inline constexpr std::string_view image_file_not_absolute = "Choose an absolute local image file.";
inline constexpr std::string_view image_preparation_unfinished =
    "Image preparation could not finish.";
inline constexpr std::string_view image_preparation_unavailable =
    "Image preparation is unavailable.";
// The stated limit is 5 * 1,048,576 = 5,242,880 bytes, and it speaks of the file before
// normalization, not of the result.
inline constexpr std::string_view image_too_large = "Images must fit within 5 MiB before normalization.";
inline constexpr std::string_view image_body_unreadable = "The selected image could not be read.";
inline constexpr std::string_view image_operation_unavailable =
    "This image publication is unavailable for this task.";
inline constexpr std::string_view image_retry_through_agent =
    "Retry an agent image comment through its connected agent.";
inline constexpr std::string_view image_display_failed =
    "The image could not be prepared for display.";
inline constexpr std::string_view image_display_unavailable = "Image display is unavailable.";

// Review commands.
inline constexpr std::string_view publish_from_source =
    "Publish code from an explicitly selected local source.";
inline constexpr std::string_view review_retry_through_interface =
    "Review decisions and thread resolution are unavailable through the local agent interface.";

// Code publication: its checks, sources, preview and publication.
inline constexpr std::string_view publication_task_invalid = "Choose a valid task.";
inline constexpr std::string_view publication_task_unavailable = "This task is unavailable.";
inline constexpr std::string_view publication_needs_online =
    "Reconnect the workspace before preparing or publishing code.";
inline constexpr std::string_view publication_not_allowed =
    "Only the task's assignee or workspace owner can publish its code.";
inline constexpr std::string_view worktree_invalid = "Choose an exact discovered worktree.";
inline constexpr std::string_view repository_folder_missing = "Open a repository folder first.";
inline constexpr std::string_view worktree_gone =
    "The selected worktree is no longer available. Refresh Repositories.";
inline constexpr std::string_view heads_stale =
    "Refresh the online checkpoint history before publication.";
inline constexpr std::string_view heads_unavailable = "Checkpoint history is unavailable.";
// Nearly the same as `head_replaced`, which says "its source" and leaves out "before sharing".
inline constexpr std::string_view capture_replaced =
    "The repository was replaced. Preview and configure this source again before sharing.";
// Shares its first sentence with `head_identity_changed`, which stops there and does not ask for a
// new preview.
inline constexpr std::string_view capture_identity_changed =
    "The repository changed identity during inspection. Preview it again.";
inline constexpr std::string_view inspection_unfinished = "Code inspection could not finish.";
inline constexpr std::string_view head_replaced =
    "The repository was replaced. Preview and configure its source again.";
inline constexpr std::string_view head_identity_changed =
    "The repository changed identity during inspection.";
inline constexpr std::string_view repositories_stale =
    "Reconnect to verify the shared repository identity.";
inline constexpr std::string_view shared_repository_unknown =
    "Choose or register the exact shared repository.";
// Goes with `expected_identity` in `SourceSettings`, the fingerprint that a preview reports and
// that enabling needs.
inline constexpr std::string_view preview_before_enabling =
    "Preview this exact repository before enabling publication.";
// Tells the user which base to use, while `base_fixed` says that the base can no longer be chosen.
inline constexpr std::string_view base_differs =
    "Use the base revision of this repository's existing task checkpoints.";
inline constexpr std::string_view repository_key_invalid = "Invalid repository identity.";
inline constexpr std::string_view repository_name_invalid = "Invalid repository name.";
inline constexpr std::string_view base_fixed =
    "This repository's task base is already fixed by its first checkpoint.";
inline constexpr std::string_view source_unavailable = "This publication source is unavailable.";
inline constexpr std::string_view source_disabled =
    "Enable sharing for this source before publishing.";
inline constexpr std::string_view worktree_moved =
    "The local worktree location changed. Review its source before sharing.";
// Sends the user back to the saved operation, so that one checkpoint is settled before another is
// started.
inline constexpr std::string_view checkpoint_pending =
    "A checkpoint awaits confirmation. Retry its saved operation before publishing another.";
// Claims neither success nor failure, so it suits an outcome that is not known.
inline constexpr std::string_view publication_unconfirmed = "Check the saved publication operation.";

}  // namespace torvi::shell::sentences
