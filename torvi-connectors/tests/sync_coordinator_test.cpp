// The whole life of a connection through a real coordinator against the fake
// workspace service: registration, a binding refused busy and then made under
// the same key, the agent's reports through the bridge, receipts (one of them
// stale at the service), and revoked access, which ends the connection and
// every later call. What the service received is checked request by request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_fixture.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/profile.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors::testing::sync_coordinator_test {
namespace {

namespace rows = torvi::testing::rows;
using torvi::testing::FakeWorkspace;

// In the rows shown to the coordinator both deliveries look alike; only the service's seed tells
// them apart, with generation 1 for this one and 9 for the next.
const std::string kFirstDelivery = "d0000000-0000-4000-8000-0000000000a1";
const std::string kStaleDelivery = "d0000000-0000-4000-8000-0000000000a2";
const std::string kSecond = "c0ffee00-0000-4000-8000-000000000002";

// Adds the service side to the shared fixture: a fake service, a workspace on it and a real
// coordinator that talks to it. The engine's requests can then be checked as the service received
// them.
class SyncCoordinatorTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The second delivery stands at another generation on the service: its receipt is stale.
        const json seed = {
            {"deliveries",
             {{{"id", kFirstDelivery}, {"workspace_id", FakeWorkspace::kWorkspaceId},
               {"binding_generation", 1}},
              {{"id", kStaleDelivery}, {"workspace_id", FakeWorkspace::kWorkspaceId},
               {"binding_generation", 9}}}}};
        // Has to come before the coordinator is opened, because the profile below takes its ids
        // and its token from this workspace.
        workspace_.emplace(service_, seed);
        torvi_client::OpenOptions options;
        options.http.allow_plain_loopback = true;
        auto opened = torvi_client::Coordinator::open(
            root_ / "cache.sqlite",
            torvi_client::Profile{service_.origin(), workspace_->workspace_id(),
                                  workspace_->user_id(), workspace_->device_id(),
                                  workspace_->token()},
            options);
        ASSERT_TRUE(opened) << opened.error();
        coordinator_.emplace(std::move(*opened));
        coordinator_->status("online", std::nullopt);
        show({});
    }

    // Saves the coordinator's view with the task and `more` rows, as its worker would.
    void show(const std::function<void(torvi_client::ClientView&)>& more) {
        // The lock is held from reading the view until the save, so no other change can slip in
        // between and be overwritten by this copy.
        auto cache = coordinator_->lock_cache();
        torvi_client::ClientView view = *cache->view;
        // Assigned to the workspace's user, since a task of another user would turn the connection
        // stale. It is set before `more` runs, so a caller may still replace it; rows not
        // mentioned keep their last saved value.
        view.tasks = {rows::task(kTask, workspace_->user_id())};
        // show({}) passes an empty function, and calling one would throw.
        if (more) more(view);
        ASSERT_TRUE(coordinator_->save(cache, std::move(view)));
    }

    // Opens the engine twice. The inner scope closes the first engine before the records are put
    // straight into the store file, and the second engine then starts with them as if they came
    // from an earlier run.
    void open_engine(const std::vector<Record>& records) {
        {
            auto first = Engine::open(directory_, client(), {clock_});
            ASSERT_TRUE(first) << first.error();
        }
        StoreFile file(store_path());
        for (const auto& record : records) file.insert(record);
        auto engine = Engine::open(directory_, client(), {clock_});
        ASSERT_TRUE(engine) << engine.error();
        engine_.emplace(std::move(*engine));
    }

    std::shared_ptr<WorkspaceClient> client() const {
        return std::make_shared<CoordinatorClient>(*coordinator_);
    }

    // The connector requests the service received: method, target, key and body.
    std::vector<json> posts() {
        std::vector<json> found;
        for (const auto& request : service_.requests()) {
            if (request.method != "POST") continue;
            // Parsing without exceptions turns a malformed body into a discarded value, so it
            // shows up as a failed comparison and does not abort the test. A missing key header
            // likewise becomes an empty text.
            found.push_back({{"target", request.target},
                             {"key", request.header("Idempotency-Key").value_or("")},
                             {"body", json::parse(request.body, nullptr, false)}});
        }
        return found;
    }

    std::string hook(const std::string& event, const std::string& session) const {
        return json{{"event", event}, {"session_id", session}, {"cwd", tree_.string()}}.dump();
    }

    // Members are destroyed in reverse order, so the coordinator goes first, then the workspace,
    // and the service they use goes last.
    torvi::testing::FakeService service_;
    std::optional<FakeWorkspace> workspace_;
    std::optional<torvi_client::Coordinator> coordinator_;
};

TEST_F(SyncCoordinatorTest, AConnectionLivesThroughTheServiceUntilAccessIsRevoked) {
    Record waiting = live_record(kSecond, 'b');
    // Without an agent session the second connection has nothing to register, so it stays silent
    // and the request counts below belong to the first connection alone until its hook arrives.
    waiting.provider_session.reset();
    waiting.view.provider_session_id.reset();
    open_engine({live_record(), waiting});
    const std::string base = "/v1/workspaces/" + workspace_->workspace_id() + "/";
    const json worktrees = {torvi::testing::kWorktreeId};

    ASSERT_TRUE(pass());
    const std::string session = stored(kConnection).view.session_id.value_or("");
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0],
              (json{{"target", base + "sessions"},
                    {"key", kConnection + std::string(":register")},
                    {"body",
                     {{"provider", "claude_code"},
                      {"worktree_ids", worktrees},
                      {"capabilities",
                       {{"context", true}, {"acknowledgment", true}, {"live_push", false}}}}}}));

    // Busy once: offline, then bound under the same key.
    workspace_->fault("POST", "tasks/*/bindings", torvi::testing::Reply::json(503, "{}"), 1);
    ASSERT_TRUE(pass());
    EXPECT_EQ(stored(kConnection).view.state, states::offline);
    EXPECT_EQ(stored(kConnection).view.error,
              "Workspace service is unavailable. The operation remains pending.");
    ASSERT_TRUE(pass());
    const Record bound_now = stored(kConnection);
    ASSERT_EQ(bound_now.view.binding_generation, 1);
    const std::string binding = bound_now.binding_id.value_or("");
    ASSERT_EQ(posts().size(), 3u);
    // One expected value serves both attempts: the retry must repeat the target, the key and the
    // body exactly. The shared key lets the service recognise the operation, so two requests leave
    // a single effect.
    const json bind_request = {{"target", base + "tasks/" + kTask + "/bindings"},
                               {"key", kConnection + std::string(":bind")},
                               {"body",
                                {{"session_id", session},
                                 {"worktree_ids", worktrees},
                                 {"expected_generation", 0}}}};
    EXPECT_EQ(posts()[1], bind_request);
    EXPECT_EQ(posts()[2], bind_request);
    EXPECT_EQ(workspace_->effects(kConnection + std::string(":bind")), 1u);

    // The service's rows reach the view; the agent is offered both deliveries in turn.
    const std::string device = workspace_->device_id();
    // Both deliveries are shown at generation 1, which makes them current for the connection. The
    // service holds the second at 9, so the conflict appears only when its receipt is sent.
    show([&](torvi_client::ClientView& view) {
        view.sessions = {rows::session(session, device, "claude_code", {torvi::testing::kWorktreeId})};
        view.bindings = {rows::binding(binding, kTask, session, 1, {torvi::testing::kWorktreeId})};
        view.deliveries = {
            rows::delivery(kFirstDelivery, session, binding, 1, device, "queued", kFeedback, 1),
            rows::delivery(kStaleDelivery, session, binding, 1, device, "queued", kFeedback, 1)};
        view.feedback = {rows::feedback(kFeedback, kTask, 1)};
    });
    // Reports a tool use and takes the attempt id from the reply. The first attempt must be
    // provided and acknowledged before the second call, which then brings the other delivery.
    const auto offered = [&] {
        const json reply = json::parse(handled(capability_of('a'), "observe_hook",
                                               hook("PostToolUse", "agent-session")));
        return reply["result"]["attempt_id"].get<std::string>();
    };
    const std::string first = offered();
    handled(capability_of('a'), "record_provided", json{{"attempt_id", first}}.dump());
    handled(capability_of('a'), "acknowledge_feedback",
            json{{"delivery_id", kFirstDelivery}, {"feedback_id", kFeedback}, {"feedback_version", 1}}
                .dump());
    const std::string second = offered();
    handled(capability_of('a'), "record_provided", json{{"attempt_id", second}}.dump());

    // Three receipts are owed, two for the first attempt and one for the second, and together with
    // the three earlier requests that makes six. Both provided receipts go out ahead of the
    // acknowledgment.
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    const json receipt = {{"feedback_id", kFeedback}, {"feedback_version", 1},
                          {"binding_generation", 1}};
    const auto receipt_request = [&](const std::string& delivery, const std::string& attempt,
                                     const std::string& state) {
        json body = receipt;
        body["state"] = state;
        // The attempt id with the state as its ending gives the two receipts of one attempt
        // separate keys, so the acknowledgment can't be mistaken for a repeat of the provided
        // receipt.
        return json{{"target", base + "deliveries/" + delivery + "/receipts"},
                    {"key", attempt + ":" + state},
                    {"body", body}};
    };
    ASSERT_EQ(posts().size(), 6u);
    EXPECT_EQ(posts()[3], receipt_request(kFirstDelivery, first, "provided"));
    EXPECT_EQ(posts()[4], receipt_request(kStaleDelivery, second, "provided"));
    EXPECT_EQ(posts()[5], receipt_request(kFirstDelivery, first, "acknowledged"));
    Record reported = stored(kConnection);
    EXPECT_TRUE(reported.attempts[0].provided_synced);
    EXPECT_TRUE(reported.attempts[0].acknowledged_synced);
    // A stale receipt ends just this attempt. The connection keeps the sentence as a live error
    // and stays linked.
    EXPECT_TRUE(reported.attempts[1].terminal);
    EXPECT_EQ(reported.view.error, "The workspace rejected a stale assignment or feedback version.");
    EXPECT_EQ(reported.view.state, states::linked);

    // The second connection's agent starts; its registration meets revoked access.
    handled(capability_of('b'), "observe_hook", hook("SessionStart", "agent-b"));
    // Revoked after the hook and before the pass, so the registration of the second connection is
    // the request that finds out.
    workspace_->revoke();
    ASSERT_TRUE(pass());
    EXPECT_EQ(coordinator_->view()->connection, "unauthorized");
    EXPECT_EQ(stored(kSecond).view.state, states::revoked);
    EXPECT_EQ(stored(kSecond).view.error, "Workspace access is no longer authorized.");
    // Counts requests of every method, not only posts, so the next pass must not send anything at
    // all.
    const std::size_t sent = service_.requests().size();
    ASSERT_TRUE(pass());
    EXPECT_EQ(service_.requests().size(), sent);
    // None of the first connection's own requests was refused. It ends because the refusal marked
    // the coordinator's shared view as unauthorized, and the refresh applies that to it as well.
    EXPECT_EQ(stored(kConnection).view.state, states::revoked);
}

}  // namespace
}  // namespace torvi_connectors::testing::sync_coordinator_test
