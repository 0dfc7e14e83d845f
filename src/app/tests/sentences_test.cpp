/*
 * Pins the wording of the sentences shown to the user. A single test walks a table that pairs a
 * constant with its text written out a second time, so a change to the constant alone fails until
 * the table is changed with it. The same loop also rejects two words that belong to another
 * platform, since a sentence could match its table row and still name the wrong system.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "torvi/app/sentences.h"

namespace torvi::sentences_test {
namespace {

// The exact wording; a change here is a change the user sees.
TEST(Sentences, ReadExactlyAsTheUserSeesThem) {
    // Both members only view string data and copy nothing. That works for the texts because they
    // are literals, which live as long as the program.
    struct Case {
        std::string_view constant;
        std::string_view text;
    };
    // The table is filled by hand: a constant without a row here is not compared with anything.
    // Texts split over several lines are joined by the compiler with nothing in between, so each
    // piece but the last carries its own space at the end. Limits quoted in a sentence, such as
    // 512 bytes or 32 worktrees, are compared as words, not against the limits the program
    // applies.
    const Case cases[] = {
        {sentences::keyring_unreachable, "Torvi could not access the system keyring."},
        {sentences::token_not_saved,
         "The device credential could not be saved to the system keyring."},
        {sentences::token_missing,
         "Import your device credential again to reconnect this computer."},
        {sentences::token_not_removed,
         "Torvi disconnected, but the system keyring could not remove the saved credential."},
        {sentences::directory_not_created, "Torvi could not create its local data directory."},
        {sentences::directory_not_protected, "Torvi could not protect its local data directory."},
        {sentences::settings_not_saved, "Torvi could not save local settings."},
        {sentences::connection_unreadable, "Torvi could not read its saved connection."},
        {sentences::connection_invalid,
         "The saved connection is invalid. Import a device credential again."},
        {sentences::connection_not_saved, "Torvi could not save its connection."},
        {sentences::connection_not_private,
         "Torvi did not read its saved connection: connection.json must belong to you, be "
         "readable by you alone and not be a link. Import a device credential again."},
        {sentences::credential_not_opened, "The credential file could not be opened."},
        {sentences::credential_not_inspected, "The credential file could not be inspected."},
        {sentences::credential_not_read, "The credential file could not be read."},
        {sentences::credential_not_regular, "Choose a regular credential file."},
        {sentences::credential_invalid, "Choose a valid Torvi device credential file."},
        {sentences::credential_expired, "This device credential has expired. Request a new one."},
        {sentences::identity_changed,
         "The workspace identity changed. Read status again before changing workspace state."},
        {sentences::pending_not_accessed,
         "Torvi could not access the pending connection in the system keyring."},
        {sentences::pending_not_read,
         "Torvi could not read the pending connection from the system keyring. Try again before "
         "starting another connection."},
        {sentences::pending_invalid,
         "The pending connection is invalid. Discard it before trying a new code."},
        {sentences::pending_not_saved,
         "The pending device credential could not be saved to the system keyring. No enrollment "
         "request was sent."},
        {sentences::pending_not_removed,
         "The pending connection could not be removed from the system keyring."},
        {sentences::secret_not_generated, "A secure device credential could not be generated."},
        {sentences::connection_pending,
         "A connection is pending. Retry its original server and code, or discard the pending "
         "connection before using a different invitation."},
        {sentences::pending_not_prepared, "The pending connection could not be prepared."},
        {sentences::expiry_invalid, "The workspace returned an invalid credential expiry."},
        {sentences::new_credential_expired,
         "The new device credential has already expired. Request a new code."},
        {sentences::resume_id_invalid, "Enter a valid resume ID of at most 512 bytes."},
        {sentences::agent_provider, "Choose Claude Code or Codex."},
        {sentences::worktree_count, "Choose between one and 32 distinct worktrees."},
        {sentences::no_project_folder, "Open a project folder in Repositories first."},
        {sentences::worktree_gone,
         "A selected worktree is no longer available. Refresh Repositories and choose it again."},
        {sentences::launches_unreadable, "Saved launch instructions could not be read."},
        {sentences::launches_invalid, "Saved launch instructions are invalid."},
        {sentences::launches_too_many, "Too many saved launch instructions."},
        {sentences::launches_not_saved, "Launch instructions could not be saved."},
        {sentences::launches_too_large, "Launch instructions are too large to save."},
        {sentences::preparation_conflict,
         "The conversation or destination has an active connection. Read connections and "
         "explicitly replace its exact ID."},
    };
    for (const auto& c : cases) {
        // Equality of string views compares length and bytes, so a stray space or a missing full
        // stop fails too.
        EXPECT_EQ(c.constant, c.text);
        // The search is for a substring and respects case: "Machine" would be caught by "Mac",
        // while "keychain" in lower case would pass. The table has no name column, so the sentence
        // itself is printed to show which row failed.
        EXPECT_EQ(c.constant.find("Mac"), std::string_view::npos) << c.constant;
        EXPECT_EQ(c.constant.find("Keychain"), std::string_view::npos) << c.constant;
    }
}

}  // namespace
}  // namespace torvi::sentences_test
