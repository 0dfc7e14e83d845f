// The release family's calls against the fake workspace's scripted routes:
// what goes out (token, body, key, planning header), how each status and
// service code maps to one sentence, the bounded error body, the credential
// re-check after 401 and 403, and the guard before sending and after a reply.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/bounded_json.h"
#include "torvi_client/releases/service.h"
#include "torvi_client/sentences.h"

namespace torvi_client::releases::releases_service_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::RecordedRequest;
using torvi::testing::Reply;
using torvi_tasks::releases::ReleaseMutation;
using torvi_tasks::releases::ReleaseQuery;

// Used as the release id in comment(), and in the query check test as both the id and the creator
// of a listed release.
constexpr std::string_view kRelease = "3f1e2d3c-4b5a-4968-8776-655443322110";

// Planning version 0 is the constructor's default below, and with it a query is expected to carry
// no planning header.
json seed(int planning) { return {{"workspace", {{"task_planning_version", planning}}}}; }

// The read result is dereferenced unchecked, so this literal must stay a valid ReleaseMutation.
// Tests call the function again to rebuild an equal value, and its serialized text is the body
// they expect on the wire.
ReleaseMutation comment() {
    return *torvi::json::read_value<ReleaseMutation>({{"kind", "comment"},
                                                      {"release_id", kRelease},
                                                      {"plan_version", 4},
                                                      {"task_id", nullptr},
                                                      {"task_version", nullptr},
                                                      {"body", "Ship it"}});
}
ReleaseQuery list() {
    // Both cursors are given as explicit nulls. The request test expects them in the sent text as
    // null members rather than left out.
    return *torvi::json::read_value<ReleaseQuery>({{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}});
}
// Scripted reply and expected result both come from this value's dump, so the comparison does not
// depend on the order in which the members are written here.
const json kEmptyList = {{"items", json::array()}, {"watermark", 0}, {"next_before", nullptr}};

// A client for one test, joined to its own fake workspace. Calls block until they finish and
// reduce success and failure to one string, so a test compares a reply's text or a sentence in the
// same way.
class Releases : public testing::WorkspaceClient {
  public:
    explicit Releases(int planning = 0) : WorkspaceClient(seed(planning)) {
        // A constructor cannot use gtest's fatal assertions, so a failed first snapshot ends the
        // process instead of letting tests run on a half-built client.
        if (snapshot() != "ok") std::abort();
        // Sets the starting status that later checks compare against. A test that expects "online"
        // at its end therefore shows that the failure left the status alone.
        coordinator().status("online", std::nullopt);
    }
    // The reply's text, or the failure's sentence.
    std::string post(std::string_view path, std::optional<std::string> key = std::nullopt) {
        // The same comment() mutation goes out whatever the path is, so previews and commands
        // differ here only in path and key.
        auto reply = runtime.block_on(release_post(coordinator(), std::string(path), comment(), std::move(key)));
        return reply ? reply->dump() : reply.error().sentence();
    }
    std::string fetch(const ReleaseQuery& query = list()) {
        // The query is sent through fetch_release, which also checks a successful reply's shape.
        // release_post in post() hands back even {"ok":true}.
        auto reply = runtime.block_on(fetch_release(coordinator(), query));
        return reply ? reply->dump() : reply.error().sentence();
    }
    // Matches the full target built by workspace.path(), so the traffic of the constructor's
    // snapshot and of identity checks does not enter a test's counts.
    std::vector<RecordedRequest> sent(std::string_view path) {
        std::vector<RecordedRequest> found;
        for (auto& request : service.requests())
            if (request.target == workspace.path(path)) found.push_back(std::move(request));
        return found;
    }
    // Queries are POSTs too, so one method serves the three paths. No repeat count is passed, and
    // tests rely on a second answer for the same path taking over from the first without clearing
    // faults in between.
    void answer(std::string_view path, Reply reply) {
        workspace.fault("POST", std::string(path), std::move(reply));
    }
};

TEST(ReleaseService, TheRequestCarriesTokenBodyAndKeyOnlyWhenGiven) {
    Releases client;
    client.answer(kCommandsPath, Reply::json(200, R"({"ok":true})"));
    client.answer(kPreviewPath, Reply::json(200, R"({"ok":true})"));
    client.answer(kQueryPath, Reply::json(200, kEmptyList.dump()));
    EXPECT_EQ(client.post(kCommandsPath, "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f"), R"({"ok":true})");
    EXPECT_EQ(client.post(kPreviewPath), R"({"ok":true})");
    EXPECT_EQ(client.fetch(), kEmptyList.dump());

    const auto command = client.sent(kCommandsPath);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].method, "POST");
    EXPECT_EQ(command[0].header("Authorization"), "Bearer " + client.workspace.token());
    EXPECT_EQ(command[0].header("Content-Type"), "application/json");
    EXPECT_EQ(command[0].header("Idempotency-Key"), "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f");
    // comment() is built afresh and serialized, so this compares the exact bytes sent with the
    // mutation's own text form.
    EXPECT_EQ(command[0].body, torvi::json::to_text(comment()));
    const auto preview = client.sent(kPreviewPath);
    ASSERT_EQ(preview.size(), 1u);
    // An absent header reads as nullopt, which is different from a header sent with an empty
    // value. A call without a key must not send the header at all.
    EXPECT_EQ(preview[0].header("Idempotency-Key"), std::nullopt);
    const auto query = client.sent(kQueryPath);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].header("Idempotency-Key"), std::nullopt);
    // Written out literally, unlike the command's body, so this also fixes the member order and
    // the two nulls.
    EXPECT_EQ(query[0].body, R"({"kind":"list","before":null,"watermark":null})");
}

TEST(ReleaseService, ThePlanningHeaderGoesOnlyOnQueriesWhileThePlanningVersionIsSet) {
    // The value 7 separates a flag from a version: the header must still read "1". With only 0 and
    // 1, sending the version number itself would pass as well.
    for (const int planning : {0, 1, 7}) {
        Releases client(planning);
        client.answer(kCommandsPath, Reply::json(200, "{}"));
        client.answer(kPreviewPath, Reply::json(200, "{}"));
        client.answer(kQueryPath, Reply::json(200, kEmptyList.dump()));
        (void)client.post(kCommandsPath, "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f");
        (void)client.post(kPreviewPath);
        (void)client.fetch();
        const auto query = client.sent(kQueryPath);
        ASSERT_EQ(query.size(), 1u);
        EXPECT_EQ(query[0].header("X-Torvi-Task-Planning"),
                  planning == 0 ? std::nullopt : std::optional<std::string>("1"))
            << planning;
        // at(0) throws when nothing was recorded for the path, so a request that never went out
        // fails the test instead of passing as one without the header.
        for (const auto path : {kCommandsPath, kPreviewPath})
            EXPECT_EQ(client.sent(path).at(0).header("X-Torvi-Task-Planning"), std::nullopt) << path;
    }
}

TEST(ReleaseService, StatusesAndCodesMapToTheirSentences) {
    // One scripted reply and the one sentence it must produce. 401 and 403 have no rows because
    // they start an identity check, which has tests of its own below.
    struct Case {
        std::string_view path;
        int status;
        std::string body;
        std::string_view sentence;
    };
    // The rows fix the order of decisions. 408, 429, 5xx and 600 give the unreachable sentence
    // whatever the body holds, while an unreadable body at 422 is unsupported data. A top-level
    // "code" wins over "error.code" even when it is 7 or null; the nested one counts only when the
    // outer is absent. Codes match by exact case, so "Release_capacity_exceeded" is a plain
    // rejection.
    const std::vector<Case> cases = {
        // Unread on commands and previews: the code in the body does not count.
        {kCommandsPath, 404, R"({"code":"stale_plan_version"})", sentences::release_planning_unavailable},
        {kPreviewPath, 405, R"({"code":"stale_plan_version"})", sentences::release_planning_unavailable},
        {kQueryPath, 404, R"({"code":"stale_plan_version"})", sentences::release_plan_changed},
        {kQueryPath, 404, "{}", sentences::release_rejected},
        {kQueryPath, 405, R"({"code":"release_source_conflict"})", sentences::release_source_conflict},
        {kCommandsPath, 422, R"({"code":"stale_task_anchor"})", sentences::release_plan_changed},
        {kCommandsPath, 422, R"({"code":"stale_release_plan"})", sentences::release_plan_changed},
        {kCommandsPath, 422, R"({"code":"stale_task_version"})", sentences::release_plan_changed},
        {kCommandsPath, 422, R"({"code":"plan_version_changed"})", sentences::release_plan_changed},
        {kCommandsPath, 422, R"({"code":"task_version_changed"})", sentences::release_plan_changed},
        {kCommandsPath, 409, R"({"code":"source_content_conflict"})", sentences::release_source_conflict},
        {kCommandsPath, 422, R"({"code":"release_capacity_exceeded"})", sentences::release_limit_reached},
        {kCommandsPath, 422, R"({"code":"release_link_capacity_exceeded"})",
         sentences::release_link_limit_reached},
        {kCommandsPath, 422, R"({"code":"release_comment_capacity_exceeded"})",
         sentences::release_comment_limit_reached},
        {kCommandsPath, 422, R"({"code":"Release_capacity_exceeded"})", sentences::release_rejected},
        {kCommandsPath, 400, R"({"code":7,"error":{"code":"release_capacity_exceeded"}})",
         sentences::release_rejected},
        {kCommandsPath, 400, R"({"code":null,"error":{"code":"release_capacity_exceeded"}})",
         sentences::release_rejected},
        {kCommandsPath, 400, R"({"error":{"code":"release_capacity_exceeded"}})", sentences::release_limit_reached},
        {kCommandsPath, 400, R"({"error":{"code":["release_capacity_exceeded"]}})", sentences::release_rejected},
        {kCommandsPath, 409, R"({"code":"conflict"})", sentences::release_rejected},
        {kCommandsPath, 409, "[]", sentences::release_rejected},
        {kCommandsPath, 422, "not json", sentences::unsupported_data},
        {kCommandsPath, 408, "", sentences::service_unreachable},
        {kCommandsPath, 429, R"({"code":"stale_plan_version"})", sentences::service_unreachable},
        {kCommandsPath, 503, "", sentences::service_unreachable},
        {kQueryPath, 500, "", sentences::service_unreachable},
        {kCommandsPath, 599, "", sentences::service_unreachable},
        {kCommandsPath, 600, "", sentences::service_unreachable},
        {kCommandsPath, 302, "", sentences::redirects_disabled},
        {kCommandsPath, 200, "{\"a\":", sentences::unsupported_data},
    };
    // One client runs through the whole table, so the status check after the loop covers every row
    // at once.
    Releases client;
    for (const auto& c : cases) {
        // Drops the previous row's script, so a reply set for another path cannot linger into this
        // case.
        client.workspace.clear_faults();
        client.answer(c.path, Reply::json(c.status, c.body));
        // string_view equality compares text, so query rows go through fetch() and the others
        // through post() without a key.
        const std::string outcome = c.path == kQueryPath ? client.fetch() : client.post(c.path);
        EXPECT_EQ(outcome, c.sentence) << c.path << " " << c.status << " " << c.body;
    }
    // None of them moved the connection status.
    EXPECT_EQ(client.coordinator().view()->connection, "online");
}

TEST(ReleaseService, TheErrorBodyIsReadUpToItsLimit) {
    // {"code":"release_link_capacity_exceeded","pad":"xx…"} of exactly `size` bytes.
    const auto body = [](std::size_t size) {
        const std::string head = R"({"code":"release_link_capacity_exceeded","pad":")";
        // Subtracts the head and the two closing characters. The head is 48 bytes, so size 16384
        // takes 16334 fillers. A size under 50 would wrap around, since the arithmetic is
        // unsigned.
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // Ties the literals 16384 and 16385 below to the constant. If the limit changes, the test
    // stops here instead of probing the wrong boundary.
    ASSERT_EQ(body(kOperationReplyLimit).size(), 16384u);
    Releases client;
    // A chunked reply declares no total length, so there the limit can be enforced only by
    // counting the bytes as they arrive. Both forms must end at the same boundary.
    for (const bool chunked : {false, true}) {
        Reply at_limit = Reply::json(422, body(16384));
        at_limit.chunked = chunked;
        at_limit.piece_size = 1000;
        client.answer(kCommandsPath, at_limit);
        EXPECT_EQ(client.post(kCommandsPath), sentences::release_link_limit_reached) << chunked;
        // One byte past the limit. The known code sits complete in the first 40 bytes, yet the
        // outcome is unsupported data, so no code is taken from the start of an oversized body.
        Reply over = Reply::json(422, body(16385));
        over.chunked = chunked;
        over.piece_size = 1000;
        client.answer(kCommandsPath, over);
        EXPECT_EQ(client.post(kCommandsPath), sentences::unsupported_data) << chunked;
    }
    Reply broken = Reply::json(422, body(2000));
    // The connection closes after 100 of 2000 bytes, again with the code already delivered. A body
    // cut short counts as no usable answer rather than as a rejection.
    broken.close_after_body_bytes = 100;
    client.answer(kCommandsPath, broken);
    EXPECT_EQ(client.post(kCommandsPath), sentences::service_unreachable);
}

TEST(ReleaseService, AnAuthorizationRefusalWithAConfirmedIdentityIsARejection) {
    Releases client;
    // The identity check succeeds here, so the refusal concerns this request alone. The code in
    // the body does not count: it would otherwise give the plan-changed sentence.
    client.answer(kCommandsPath, Reply::json(401, R"({"code":"stale_plan_version"})"));
    EXPECT_EQ(client.post(kCommandsPath), sentences::release_rejected);
    EXPECT_EQ(client.coordinator().view()->connection, "online");
    bool identity_asked = false;
    for (const auto& request : client.service.requests())
        if (request.target == client.workspace.path("identity")) identity_asked = true;
    EXPECT_TRUE(identity_asked);
}

TEST(ReleaseService, ARevokedIdentityLeavesTheViewUnauthorizedAndRefusesTheNextCall) {
    Releases client;
    client.answer(kQueryPath, Reply::json(403, "{}"));
    // With the token revoked, the identity check that follows the 403 is refused as well. That
    // second refusal is what turns the outcome from a rejection into revoked access.
    client.workspace.revoke();
    EXPECT_EQ(client.fetch(), sentences::access_revoked);
    const SharedView view = client.coordinator().view();
    EXPECT_EQ(view->connection, "unauthorized");
    EXPECT_EQ(view->error, std::optional<std::string>(sentences::access_revoked));

    // Counted after the first refusal and its identity check, so the comparison at the end covers
    // just the two calls the guard must stop.
    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(client.post(kCommandsPath, "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f"), sentences::access_revoked);
    EXPECT_EQ(client.fetch(), sentences::access_revoked);
    EXPECT_EQ(client.service.requests().size(), before);
}

TEST(ReleaseService, AnUnreachableIdentityCheckIsReportedWithoutMovingTheStatus) {
    Releases client;
    client.answer(kCommandsPath, Reply::json(403, "{}"));
    // With the check itself failing, the client cannot tell a revoked token from a refused
    // request. It reports the service as unreachable and leaves the connection status for a later
    // answer to settle.
    client.workspace.fault("GET", "identity", Reply::json(503, ""));
    EXPECT_EQ(client.post(kCommandsPath), sentences::service_unreachable);
    EXPECT_EQ(client.coordinator().view()->connection, "online");
}

TEST(ReleaseService, AReplyThatArrivesAfterARevocationIsDiscarded) {
    Releases client;
    Reply held = Reply::json(200, R"({"release_id":"3f1e2d3c-4b5a-4968-8776-655443322110"})");
    // Holding the reply opens a window in which the request is already out but its answer is not,
    // which is where the revocation has to fall.
    held.hold = "reply";
    client.answer(kCommandsPath, held);
    std::string outcome;
    std::thread posting([&] { outcome = client.post(kCommandsPath, "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f"); });
    // Waiting until the service holds the reply proves that the call passed the guard before
    // sending. Revoking earlier would test that first guard instead of the one after the reply.
    ASSERT_TRUE(client.service.wait_for_held("reply", 1, 20s));
    client.coordinator().network_error(ClientError(sentences::access_revoked));
    client.service.release("reply");
    // The other thread writes outcome, so it may be read only after the join.
    posting.join();
    EXPECT_EQ(outcome, sentences::access_revoked);
}

TEST(ReleaseService, AQueryReplyIsReturnedOnlyWhenItPassesItsCheck) {
    Releases client;
    // The list is otherwise well formed; the negative watermark alone makes a 200 reply
    // unsupported data.
    client.answer(kQueryPath, Reply::json(200, R"({"items":[],"watermark":-1,"next_before":null})"));
    EXPECT_EQ(client.fetch(), sentences::unsupported_data);
    // A release of another workspace.
    const json other = {{"items",
                         {{{"id", kRelease},
                           {"workspace_id", "8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                           {"name", "n"},
                           {"purpose", "p"},
                           {"creator_user_id", kRelease},
                           {"plan_version", 1},
                           {"created_sequence", 1},
                           {"created_at", "t"},
                           {"updated_at", "t"},
                           {"import_source", {{"namespace", "a"}, {"key", "b"}}},
                           {"task_count", 0}}}},
                        {"watermark", 1},
                        {"next_before", nullptr}};
    client.answer(kQueryPath, Reply::json(200, other.dump()));
    EXPECT_EQ(client.fetch(), sentences::unsupported_data);
    // Same rows with this workspace's id, so the foreign id alone explains the refusal above. The
    // added "served_by" must come back in the result, showing that unknown members are tolerated
    // and kept.
    json own = other;
    own["items"][0]["workspace_id"] = client.workspace.workspace_id();
    own["served_by"] = "edge";
    client.answer(kQueryPath, Reply::json(200, own.dump()));
    EXPECT_EQ(client.fetch(), own.dump());
}

TEST(ReleaseService, TheGuardRefusesBeforeAnythingIsSent) {
    Releases client;
    // Sets the status directly, without a refused request first, so the guard is shown to act on
    // the stored status alone.
    client.coordinator().status("unauthorized", sentences::access_revoked);
    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(client.post(kPreviewPath), sentences::access_revoked);
    EXPECT_EQ(client.fetch(), sentences::access_revoked);
    EXPECT_EQ(client.coordinator().import_access().error().sentence(), sentences::access_revoked);
    EXPECT_EQ(client.service.requests().size(), before);
}

TEST(ReleaseService, NoReplyIsTheUnreachableSentence) {
    Releases client;
    Reply dropped;
    dropped.drop = true;
    client.answer(kCommandsPath, dropped);
    EXPECT_EQ(client.post(kCommandsPath), sentences::service_unreachable);
}

// The other tests compare against the constants and would follow a changed text unnoticed. Here
// the wording is pinned to literals.
TEST(ReleaseSentences, AreTheShownTextsExactly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {sentences::release_rejected,
         "The release request was rejected. Refresh its plan and review this saved operation."},
        {sentences::release_planning_unavailable,
         "This service does not expose release planning yet. Retry this saved operation after the service "
         "is updated."},
        {sentences::release_plan_changed,
         "The release plan changed. Refresh it and explicitly choose the current plan before submitting a "
         "new operation."},
        {sentences::release_source_conflict,
         "This release source identity already has different original content. Choose a new source "
         "identity for a separate release."},
        {sentences::release_limit_reached, "The workspace has reached the pilot limit of 100 releases."},
        {sentences::release_link_limit_reached, "A release can reference at most 100 tasks in this pilot."},
        {sentences::release_comment_limit_reached, "A release can contain at most 500 comments in this pilot."},
        {sentences::redirects_disabled, "Workspace redirects are disabled. Enter the final service URL."},
    };
    for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

}  // namespace
}  // namespace torvi_client::releases::releases_service_test
