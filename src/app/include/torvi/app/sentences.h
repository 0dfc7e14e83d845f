/*
 * Holds fixed texts as compile-time views of string literals; the code that detects a condition
 * chooses which one to show. The literals last as long as the program, so a Failure can keep just
 * the view and be copied between threads without owning text, whereas session discovery returns
 * its sentence as a std::string and so needs a copy. Failure compares by characters, so two
 * constants with equal text make equal failures. No text has a placeholder, and limits quoted in
 * the wording are plain characters that do not follow the code enforcing them.
 */
#pragma once
// Every sentence that the application library shows the user, in one table so
// that the wording stays consistent and tests can compare each exactly.
// Sentences that would name another platform's keychain or machine say "the
// system keyring" and "this computer". Constants; any thread.

#include <string_view>

namespace torvi::sentences {

// The stored profile and its device token.
inline constexpr std::string_view keyring_unreachable = "Torvi could not access the system keyring.";
inline constexpr std::string_view token_not_saved =
    "The device credential could not be saved to the system keyring.";
inline constexpr std::string_view token_missing =
    "Import your device credential again to reconnect this computer.";
// The wording relies on an order: forget_connection runs after connection.json is gone, so the
// disconnection is already true when the keyring refuses. Removing the token first would make this
// sentence false.
inline constexpr std::string_view token_not_removed =
    "Torvi disconnected, but the system keyring could not remove the saved credential.";

// Private files and the saved connection.
inline constexpr std::string_view directory_not_created =
    "Torvi could not create its local data directory.";
// Can also concern a directory that was there before, since private_directory sets mode 0700 on an
// existing one too; that fails, for instance, when another user owns it.
inline constexpr std::string_view directory_not_protected =
    "Torvi could not protect its local data directory.";
inline constexpr std::string_view settings_not_saved = "Torvi could not save local settings.";
inline constexpr std::string_view connection_unreadable = "Torvi could not read its saved connection.";
inline constexpr std::string_view connection_invalid =
    "The saved connection is invalid. Import a device credential again.";
inline constexpr std::string_view connection_not_saved = "Torvi could not save its connection.";
// Adjacent literals are joined without a separator, so the space ending each piece matters:
// without it the text would read "readableby you alone". A link is refused here, whereas the
// credential file the user picks may be reached through one.
inline constexpr std::string_view connection_not_private =
    "Torvi did not read its saved connection: connection.json must belong to you, be readable "
    "by you alone and not be a link. Import a device credential again.";

// The device credential file: one sentence per step that can fail.
inline constexpr std::string_view credential_not_opened = "The credential file could not be opened.";
inline constexpr std::string_view credential_not_inspected =
    "The credential file could not be inspected.";
inline constexpr std::string_view credential_not_read = "The credential file could not be read.";
inline constexpr std::string_view credential_not_regular = "Choose a regular credential file.";
inline constexpr std::string_view credential_invalid =
    "Choose a valid Torvi device credential file.";
// Expiry must be strictly later than the clock's now: a credential expiring at 12:00:00 and read
// at exactly 12:00:00 is already expired.
inline constexpr std::string_view credential_expired =
    "This device credential has expired. Request a new one.";

// The identity checks of workspace-scoped commands and operations.
inline constexpr std::string_view identity_changed =
    "The workspace identity changed. Read status again before changing workspace state.";

// Agent session discovery: the request's checks and both agent clients.
inline constexpr std::string_view sessions_provider = "Choose Claude Code or Codex.";
// One sentence covers two conditions, a workspace that is not absolute and a bad name. It is
// settled before the workspace is resolved, so a relative path gets this and not the unavailable
// sentence.
inline constexpr std::string_view sessions_request =
    "Use an absolute workspace folder and an exact session name.";
inline constexpr std::string_view sessions_workspace_unavailable =
    "The session workspace is unavailable.";
inline constexpr std::string_view sessions_workspace_not_folder =
    "The session workspace must be a folder.";
inline constexpr std::string_view claude_not_found =
    "Claude Code could not be found. Install its official CLI to discover sessions.";
inline constexpr std::string_view claude_output_unavailable =
    "Claude's session inventory was unavailable.";
inline constexpr std::string_view claude_invalid =
    "Claude returned an invalid session inventory. No session was selected.";
inline constexpr std::string_view claude_failed =
    "Claude session discovery failed. Check that the installed CLI supports agents --json.";
inline constexpr std::string_view claude_timed_out =
    "Claude session discovery timed out. No session was selected.";
inline constexpr std::string_view codex_not_found =
    "Codex could not be found. Install its official CLI to list sessions.";
inline constexpr std::string_view codex_input_unavailable = "Codex input was unavailable.";
inline constexpr std::string_view codex_output_unavailable = "Codex output was unavailable.";
inline constexpr std::string_view codex_timed_out =
    "Codex session discovery timed out. Refresh to try again.";
inline constexpr std::string_view codex_reader_closed = "Codex session reader closed.";
// codex_request_line reports an encoding failure as an empty optional without text, so the
// sentence has to come from whoever calls it.
inline constexpr std::string_view codex_not_encoded = "Session request could not be encoded.";
inline constexpr std::string_view codex_unreadable = "Codex session inventory could not be read.";
inline constexpr std::string_view codex_read_limit =
    "Codex session inventory exceeded its read limit or closed early.";
inline constexpr std::string_view codex_invalid = "Codex returned an invalid session inventory.";
inline constexpr std::string_view codex_unsupported =
    "This Codex version could not list sessions. Update the official CLI or use a session ID.";
inline constexpr std::string_view codex_incomplete = "Codex session inventory did not complete.";
inline constexpr std::string_view codex_invalid_page = "Codex returned an invalid session page.";
inline constexpr std::string_view codex_invalid_cursor = "Codex returned an invalid session cursor.";
inline constexpr std::string_view codex_repeated_page =
    "Codex repeated a session page. Refresh to try again.";
// The identity and folder sentences replace the whole inventory: codex_inventory returns either
// sessions or the first sentence, so one bad thread among twenty leaves no partial list.
inline constexpr std::string_view codex_invalid_identity =
    "Codex returned an invalid session identity.";
inline constexpr std::string_view codex_duplicate_identity =
    "Codex returned duplicate session identities. Refresh to try again.";
// A thread without a folder gets as far as codex_inventory because ThreadSummary keeps an absent
// member as null instead of failing while the page is read.
inline constexpr std::string_view codex_no_folder =
    "Codex returned a session without its working folder.";
inline constexpr std::string_view codex_invalid_folder =
    "Codex returned an invalid session working folder.";

// The notes of the two session inventories.
inline constexpr std::string_view claude_note =
    "Discovered identities do not prove Torvi attachment, delivery capability, or authorization.";
inline constexpr std::string_view codex_note =
    "Recent sessions can be selected for resume. Running status is available only from a "
    "reachable existing Codex server. Selection does not attach or start a session.";

// The pending enrollment in the system keyring and the redeemed credential.
inline constexpr std::string_view pending_not_accessed =
    "Torvi could not access the pending connection in the system keyring.";
// A failed read must stay distinct from an absent item. If prepare took it for absent, it would
// write a new device token over the pending one, and a retry could create a second device.
inline constexpr std::string_view pending_not_read =
    "Torvi could not read the pending connection from the system keyring. Try again before "
    "starting another connection.";
inline constexpr std::string_view pending_invalid =
    "The pending connection is invalid. Discard it before trying a new code.";
// The last sentence is true only while the pending item is written before the redeem request goes
// out; keep that order or change the text.
inline constexpr std::string_view pending_not_saved =
    "The pending device credential could not be saved to the system keyring. No enrollment "
    "request was sent.";
inline constexpr std::string_view pending_not_removed =
    "The pending connection could not be removed from the system keyring.";
inline constexpr std::string_view secret_not_generated =
    "A secure device credential could not be generated.";
// Shown for a different origin or code; the same pair resumes with the saved token and names. The
// code is compared by its hash, as the item does not hold the code itself.
inline constexpr std::string_view connection_pending =
    "A connection is pending. Retry its original server and code, or discard the pending "
    "connection before using a different invitation.";
inline constexpr std::string_view pending_not_prepared = "The pending connection could not be prepared.";
inline constexpr std::string_view expiry_invalid = "The workspace returned an invalid credential expiry.";
inline constexpr std::string_view new_credential_expired =
    "The new device credential has already expired. Request a new code.";

// Agent connection requests and the saved launch instructions.
inline constexpr std::string_view resume_id_invalid = "Enter a valid resume ID of at most 512 bytes.";
// An alias, so both requests show identical wording and an edit to sessions_provider changes this
// one too. It must stay below that constant, whose value it is initialised from.
inline constexpr std::string_view agent_provider = sessions_provider;
// Both bounds are part of the text: 1 and 32 are acceptable, 0 and 33 are not, and a repeated
// worktree breaks the "distinct" condition. A changed limit needs this wording changed with it.
inline constexpr std::string_view worktree_count = "Choose between one and 32 distinct worktrees.";
inline constexpr std::string_view no_project_folder = "Open a project folder in Repositories first.";
inline constexpr std::string_view worktree_gone =
    "A selected worktree is no longer available. Refresh Repositories and choose it again.";
inline constexpr std::string_view launches_unreadable = "Saved launch instructions could not be read.";
inline constexpr std::string_view launches_invalid = "Saved launch instructions are invalid.";
inline constexpr std::string_view launches_too_many = "Too many saved launch instructions.";
inline constexpr std::string_view launches_not_saved = "Launch instructions could not be saved.";
inline constexpr std::string_view launches_too_large = "Launch instructions are too large to save.";
inline constexpr std::string_view preparation_conflict =
    "The conversation or destination has an active connection. Read connections and explicitly "
    "replace its exact ID.";

}  // namespace torvi::sentences
