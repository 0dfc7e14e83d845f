// The publication checks that need no service: who may publish for a task (on a real
// coordinator's view) and which saved discovery entry is meant (on real Git repositories).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/connected.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/reviews/checks.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::reviews::publication_checks_test {
namespace {

using nlohmann::json;
using torvi_client::ClientView;

// Three tasks that differ in their assignee: the signed-in user, somebody else, and nobody.
const std::string kTask = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";
const std::string kOtherTask = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string kUnassigned = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Folds success and refusal into one string, so a table row can state either.
std::string outcome(const Checked<void>& checked) { return checked ? "allowed" : checked.error(); }

// When several conditions fail, the first in this order answers: offline with an unknown task
// gives the task's sentence and not the connection's.
TEST(PublicationAccess, TheTaskThenTheConnectionThenTheRole) {
    const std::string user = shell::testing::kIdentity.user_id;
    struct Case {
        const char* name;
        std::string task;
        std::string connection;
        // A null pointer stands for a view without a role, which is then treated like a member.
        const char* role;
        std::string expected;
    };
    // "task" fails as a UUID. Capitals and braces pass that step but match no task, because ids
    // are compared as text.
    const Case cases[] = {
        {"not a UUID", "task", "online", "owner", "Choose a valid task."},
        {"upper case names no task", upper(kTask), "online", "owner", "This task is unavailable."},
        {"braces name no task", "{" + kTask + "}", "online", "owner", "This task is unavailable."},
        {"offline, an unknown task", "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69", "offline", "owner",
         "This task is unavailable."},
        {"offline, a known task", kTask, "offline", "owner",
         "Reconnect the workspace before preparing or publishing code."},
        {"the assignee", kTask, "online", "member", "allowed"},
        {"a member, another's task", kOtherTask, "online", "member",
         "Only the task's assignee or workspace owner can publish its code."},
        {"a member, a task without assignee", kUnassigned, "online", "member",
         "Only the task's assignee or workspace owner can publish its code."},
        {"the owner, another's task", kOtherTask, "online", "owner", "allowed"},
        {"no role, another's task", kOtherTask, "online", nullptr,
         "Only the task's assignee or workspace owner can publish its code."},
    };
    shell::testing::Connected connected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a copy of the current view and then sets the fields that matter,
        // so no case depends on the role or connection of the one before.
        ClientView view = *connected.coordinator().view();
        view.connection = c.connection;
        view.role = c.role ? std::optional<std::string>(c.role) : std::nullopt;
        view.tasks = {json{{"id", kTask}, {"assignee_user_id", user}},
                      json{{"id", kOtherTask}, {"assignee_user_id", "someone"}},
                      json{{"id", kUnassigned}, {"assignee_user_id", nullptr}}};
        connected.show(view);
        EXPECT_EQ(outcome(publication_access(connected.coordinator(), c.task)), c.expected);
    }
}

TEST(PublicationDiscovered, TheFirstNonBareEntryOfExactlyThatId) {
    torvi::testing::GitFixture git;
    torvi::testing::TempDirectory directory;
    const auto folder = git.root() / "project";
    git.repository("project/app");
    git.bare("project/store.git");
    // Returns the error's sentence. An unexpected success gives "found", which differs from the
    // expected sentences and so fails the comparison.
    const auto missing = [&](std::string_view id) {
        auto found = discovered(directory.path(), id);
        return found ? std::string("found") : found.error();
    };
    // Nothing has been saved in the directory yet, so even a well-formed id gets the sentence
    // about opening a folder.
    EXPECT_EQ(missing("3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69"), "Open a repository folder first.");
    auto scanned = repositories::scan(folder);
    ASSERT_TRUE(scanned) << scanned.error();
    // The lookup reads this saved view, so the scan alone would not be enough.
    ASSERT_TRUE(repositories::save(directory.path(), *scanned));
    std::string app, bare;
    // Sorts the two ids by kind. The folder holds one repository of each sort, so neither variable
    // is overwritten.
    for (const auto& entry : scanned->discovery->repositories)
        (entry.kind == "bare" ? bare : app) = entry.worktree_id;
    ASSERT_FALSE(app.empty());
    ASSERT_FALSE(bare.empty());

    EXPECT_EQ(missing("worktree"), "Choose an exact discovered worktree.");
    // The bare entry is in the saved view but is answered as if it were absent.
    EXPECT_EQ(missing(bare), "The selected worktree is no longer available. Refresh Repositories.");
    // Ids are matched by exact text here too.
    EXPECT_EQ(missing(upper(app)),
              "The selected worktree is no longer available. Refresh Repositories.");
    auto found = discovered(directory.path(), app);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->path, (folder / "app").string());
    EXPECT_EQ(found->kind, "repository");
}

}  // namespace
}  // namespace torvi::shell::reviews::publication_checks_test
