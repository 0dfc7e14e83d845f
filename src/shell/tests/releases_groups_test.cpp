// The release and group message commands through the command table on the recording handle,
// against the fake workspace on loopback: the coordinator's sentences and codes pass through
// unchanged (a held release lock among them), a group message's saved object is the answer,
// and a refusal sends nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/connected_shell.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"

namespace torvi::shell::releases_groups_test {
namespace {

using nlohmann::json;
using testing::Shell;
using torvi::testing::FakeWorkspace;
namespace client_sentences = torvi_client::sentences;

// Shared by the seeded workspace and the requests, so a request naming one of these ids refers to
// a row the fake service holds. kOperationId is the exception: it is not seeded, and the tests
// supply it as the caller's own operation id.
const std::string kTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";
const std::string kGroupId = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string kBindingId = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";
const std::string kOperationId = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";

json seed(int group_connection_version) {
    return {{"workspace",
             {{"task_lifecycle_version", 1},
              {"task_planning_version", 1},
              {"group_connection_version", group_connection_version}}},
            {"tasks",
             json::array({{{"id", kTaskId},
                           {"workspace_id", FakeWorkspace::kWorkspaceId},
                           {"version", 3},
                           {"title", "Draft the plan"},
                           {"description", ""},
                           {"acceptance_criteria", ""},
                           {"assignee_user_id", FakeWorkspace::kUserId},
                           {"status", "todo"},
                           {"blocked_reason", nullptr}}})},
            {"group_bindings", json::array({{{"id", kBindingId},
                                             {"workspace_id", FakeWorkspace::kWorkspaceId},
                                             {"group_id", kGroupId},
                                             {"session_id", "7c6d5e4f-3a21-4c1d-8e9f-0a1b2c3d4e5f"},
                                             {"generation", 2},
                                             {"plan_version", 1},
                                             {"active", true}}})}};
}

// The whole answer to a refused command. The tests compare complete JSON values, so an additional
// field beside "failure" would fail them.
json failure(std::string_view sentence) { return {{"failure", std::string(sentence)}}; }

// Only source_key varies between plans. The explicit json::array keeps task_ids an array although
// it holds a single string.
json import_plan(const std::string& key) {
    return {{"kind", "import_plan"}, {"source_namespace", "roadmap"}, {"source_key", key},
            {"name", "Spring"},      {"purpose", "Ship it"},
            {"task_ids", json::array({kTaskId})}};
}

// Addresses the seeded binding exactly: plan version 1 and generation 2. With the addressing
// correct, the body is the only part a test varies, until the binding is bumped and generation 2
// becomes stale.
json message(const std::string& body) {
    return {{"group_id", kGroupId},   {"plan_version", 1}, {"binding_id", kBindingId},
            {"binding_generation", 2}, {"body", body}};
}

// Connects a shell to a workspace seeded with group connection version 1 and adds a request
// counter, which lets a test check what reached the service as well as what the command answered.
class ReleasesAndGroups : public testing::ConnectedShell {
  protected:
    ReleasesAndGroups() : ConnectedShell(seed(1)) {}
    // Counts by prefix, each match adding 1, so "groups/" also covers "groups/feedback". Requests
    // outside the given prefix are not counted, and a zero says nothing about them.
    std::size_t requests_to(const std::string& relative) const {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            count += request.target.starts_with(workspace.path(relative));
        return count;
    }
};

TEST_F(ReleasesAndGroups, CoordinatorSentencesAndCodesPassThroughUnchanged) {
    // A release change of another caller holds the coordinator's release lock.
    auto coordinator = shell.runtime.block_on(shell.app->state().coordinator());
    // Stops the test before the coordinator is dereferenced below, and prints the error if there
    // is none.
    ASSERT_TRUE(coordinator) << coordinator.error();
    {
        // The lock lasts as long as this variable, so the inner block decides when it is let go.
        // Both release commands have to run inside the block to meet the held lock.
        auto held = coordinator->try_lock(torvi_client::OperationLock::release);
        ASSERT_TRUE(held);
        EXPECT_EQ(shell.call("mutate_release", {{"profile", profile()}, {"request", import_plan("a")}}),
                  failure(client_sentences::release_change_in_progress));
        EXPECT_EQ(shell.call("retry_release_operation",
                             {{"profile", profile()}, {"operationId", kOperationId}}),
                  failure(client_sentences::release_change_in_progress));
    }
    // The same call as in the block above, now with the lock free. The different sentence shows
    // that a held lock is reported ahead of an unknown operation.
    EXPECT_EQ(shell.call("retry_release_operation",
                         {{"profile", profile()}, {"operationId", kOperationId}}),
              failure(client_sentences::release_operation_unavailable));
    EXPECT_EQ(shell.call("mutate_release", {{"profile", profile()},
                                            {"request", import_plan("a")},
                                            {"operationId", "not an id"}}),
              failure(client_sentences::release_identity_taken));
    // This refusal is a bare code, not one of the client sentences, and it too must arrive
    // unaltered.
    EXPECT_EQ(shell.call("release_query",
                         {{"profile", profile()},
                          {"query", {{"kind", "list"}, {"before", 0}, {"watermark", 1}}}}),
              failure("invalid_release_pagination"));
    EXPECT_EQ(shell.call("release_operations_page", {{"profile", profile()}, {"before", 0}}),
              failure(client_sentences::release_cursor_invalid));
    EXPECT_EQ(shell.call("release_operations_page",
                         {{"profile", profile()}, {"releaseId", "release"}}),
              failure(client_sentences::release_rejected));
    // Reading an unknown operation answers null, whereas retrying the same id above is a failure.
    EXPECT_EQ(shell.call("release_operation", {{"profile", profile()}, {"operationId", kOperationId}}),
              json(nullptr));
    // Still empty after the refused mutate_release calls, so none of them left a saved operation
    // behind.
    EXPECT_EQ(shell.call("release_operations", {{"profile", profile()}}), json::array());
    EXPECT_EQ(requests_to("releases/"), 0u);

    // Group messages: the coordinator's refusals and its connector sentence.
    EXPECT_EQ(shell.call("group_feedback_operations", {{"profile", profile()}}), json::array());
    EXPECT_EQ(shell.call("retry_group_feedback",
                         {{"profile", profile()}, {"operationId", kOperationId}}),
              failure(client_sentences::group_message_unconfirmed));
    // The address is that of the seeded binding, which leaves the body of three spaces as the
    // reason for refusal.
    EXPECT_EQ(shell.call("publish_group_feedback", {{"profile", profile()},
                                                    {"operationId", kOperationId},
                                                    {"request", message("   ")}}),
              failure(client_sentences::group_message_unconfirmed));
    // Binding and generation match the seed; only the group id "group" does not.
    EXPECT_EQ(shell.call("group_context", {{"profile", profile()},
                                           {"groupId", "group"},
                                           {"bindingId", kBindingId},
                                           {"generation", 2}}),
              failure(client_sentences::connector_rejected));
    EXPECT_EQ(requests_to("groups/"), 0u);
}

TEST_F(ReleasesAndGroups, AGroupMessageAnswersItsSavedObjectAndTheContextItsPage) {
    const json sent = shell.call("publish_group_feedback", {{"profile", profile()},
                                                           {"operationId", kOperationId},
                                                           {"request", message("Rebase please")}});
    ASSERT_EQ(sent["state"], "confirmed") << sent.dump();
    EXPECT_EQ(sent["request"], message("Rebase please"));
    // Taken as a baseline after the first send, so the check after the retry does not depend on
    // how many requests one send makes.
    const std::size_t posts = requests_to("groups/feedback");
    // Retrying a confirmed message returns the saved object unchanged, and the count below shows
    // that nothing is posted again.
    EXPECT_EQ(shell.call("retry_group_feedback",
                         {{"profile", profile()}, {"operationId", kOperationId}}),
              sent);
    EXPECT_EQ(requests_to("groups/feedback"), posts);
    // Expects exactly one saved message, so this has to run before the second publish further
    // down.
    EXPECT_EQ(shell.call("group_feedback_operations", {{"profile", profile()}}),
              json::array({sent}));

    // A stale generation is the connector's sentence; the current one answers the page.
    EXPECT_EQ(shell.call("group_context", {{"profile", profile()},
                                           {"groupId", kGroupId},
                                           {"bindingId", kBindingId},
                                           {"generation", 1}}),
              failure(client_sentences::connector_stale));
    // Generation 2 is current only until the binding is bumped below, so the page must be read
    // first.
    const json page = shell.call("group_context", {{"profile", profile()},
                                                   {"groupId", kGroupId},
                                                   {"bindingId", kBindingId},
                                                   {"generation", 2}});
    EXPECT_EQ(page["binding_id"], kBindingId) << page.dump();

    // A send the service refuses is an answer: the saved message, failed.
    workspace.bump_group_binding(kBindingId);
    // message() still carries generation 2, which the bump has just made stale. The new operation
    // id keeps this send apart from the confirmed message saved under kOperationId.
    const json failed = shell.call("publish_group_feedback",
                                   {{"profile", profile()},
                                    {"operationId", "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
                                    {"request", message("Too late")}});
    // The answer is a message object with its own state, not the failure() shape, and the
    // connector's sentence sits in its "error" field.
    EXPECT_EQ(failed["state"], "failed") << failed.dump();
    EXPECT_EQ(failed["error"], client_sentences::connector_stale);
}

}  // namespace
}  // namespace torvi::shell::releases_groups_test
