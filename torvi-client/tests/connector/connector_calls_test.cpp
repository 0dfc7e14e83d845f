// The connector calls against the fake workspace: the key rule before anything else, the
// revoked view, the outcome of every status on both calls (with the identity re-check after
// a 401 and the busy service kept apart from lost access), the bodies as the service received
// them, the context query's parameters and the identifiers put into paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/group_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/connector/bodies.h"
#include "torvi_client/sentences.h"

namespace torvi_client::connector_calls_test {
namespace {

using connector::FailureKind;
using nlohmann::json;
using testing::kGroupBindingId;
using testing::kGroupId;
using torvi::testing::Reply;

// Runs the coordinator's coroutines to completion on the client's runtime and turns each result
// into JSON. Success bodies and failures then have one type, and a test can compare either with a
// plain EXPECT_EQ.
class Connector : public testing::GroupClient {
  public:
    json post(const std::string& path, const std::string& key, const json& body = json::object()) {
        return answer(runtime.block_on(coordinator().connector_post(path, key, body)));
    }
    // The defaults describe a fetch the fake workspace answers: its binding is at generation 2,
    // and asking for generation 1 gives `Stale`. The two optional arguments are left out of the
    // query when unset.
    json context(const std::string& group = kGroupId, std::int64_t generation = 2,
                 std::optional<std::string> after = std::nullopt,
                 std::optional<std::int64_t> plan = std::nullopt) {
        return answer(runtime.block_on(
            coordinator().group_context_page(group, kGroupBindingId, generation, after, plan)));
    }
    // The requests of the connector routes, without the identity checks and snapshots.
    std::vector<torvi::testing::RecordedRequest> sent() {
        // Keeps the order of arrival, which the tests rely on when they index the result. The
        // filter looks for the text anywhere in the target, so a connector path containing
        // "/identity" or "/snapshot" would be dropped as well.
        std::vector<torvi::testing::RecordedRequest> found;
        for (auto& request : service.requests())
            if (request.target.find("/identity") == std::string::npos &&
                request.target.find("/snapshot") == std::string::npos)
                found.push_back(std::move(request));
        return found;
    }
};

// Gives the JSON that `answer` produces for a failed call, so expected and actual values have the
// same shape.
json kind(FailureKind kind) { return testing::GroupClient::failure(kind); }

TEST(ConnectorCalls, TheKeyRuleRefusesBeforeAnythingElse) {
    Connector client;
    // The longest key accepted, 1 + 126 + 1 = 128 characters, holding both ends of the visible
    // ASCII range: '!' is 0x21 and '~' is 0x7e.
    const std::string visible = std::string(1, '!') + std::string(126, 'k') + "~";
    EXPECT_TRUE(client.post("sessions", visible, {{"provider", "claude"}}).contains("session_id"));
    ASSERT_EQ(client.sent().size(), 1u);
    EXPECT_EQ(client.sent()[0].header("Idempotency-Key"), visible);
    EXPECT_EQ(client.sent()[0].header("Authorization"),
              "Bearer " + std::string(torvi::testing::FakeWorkspace::kToken));

    // The key is checked before the status is read: a revoked view still answers `Rejected`.
    client.coordinator().status("unauthorized", sentences::access_revoked);
    // Each key breaks the rule at one point: 129 characters is one too many, the empty key is too
    // short, space lies just below '!', 0x7f lies just above '~', and tab and 0x80 are further
    // outside the range.
    for (const std::string& key : {std::string(129, 'k'), std::string(), std::string("a b"),
                                   std::string("a\tb"), std::string("a\x7f"), std::string("a\x80")})
        EXPECT_EQ(client.post("sessions", key), kind(FailureKind::Rejected)) << key;
    // With a well-formed key the call gets as far as the status check, and the revoked view now
    // decides the answer.
    EXPECT_EQ(client.post("sessions", "key-1"), kind(FailureKind::Unauthorized));
    // Still the one request from the first post: neither the refused keys nor the revoked view let
    // anything reach the service.
    EXPECT_EQ(client.sent().size(), 1u);
    // The fetch does not look at the status.
    EXPECT_EQ(client.context()["binding_id"], kGroupBindingId);
    EXPECT_EQ(client.sent().size(), 2u);
}

TEST(ConnectorCalls, EveryOutcomeMapsToOneKind) {
    // Arranges the same reply on both routes, so a row's two expected kinds differ only through
    // the call that received it.
    const auto status = [](int code, std::string body = "{}") {
        // Captured by value because the returned function runs in the case loop, long after these
        // parameters are gone.
        return [code, body](torvi::testing::FakeWorkspace& workspace) {
            workspace.fault("POST", "sessions", Reply::json(code, body));
            workspace.fault("GET", "groups/*/context", Reply::json(code, body));
        };
    };
    // Does the same for faults described by a JSON entry, filling in the method and path for each
    // route.
    const auto each = [](const json& entry) {
        return [entry](torvi::testing::FakeWorkspace& workspace) {
            for (const char* method : {"POST", "GET"}) {
                // The captured entry is const inside the closure, so each method starts from its
                // own copy.
                json fault = entry;
                fault["method"] = method;
                fault["path"] = std::string(method) == "POST" ? "sessions" : "groups/*/context";
                workspace.fault(fault);
            }
        };
    };
    struct Case {
        std::string label;
        std::function<void(torvi::testing::FakeWorkspace&)> arrange;
        FailureKind post;
        FailureKind fetch;
    };
    // The reply is cut after five bytes of its body: the status line says 200, but the JSON never
    // arrives whole.
    Reply broken = Reply::json(200, R"({"session_id":"cut short"})");
    broken.close_after_body_bytes = 5;
    // The two calls part ways on 403, 404 and 302, where a post is `Rejected` but a fetch reports
    // `Unauthorized`. They also differ on a complete but unusable 200 reply, which is `Rejected`
    // for a post and `Unavailable` for a fetch. A conflict is `Stale` for both, and 408, 429, 503
    // and a lost connection are `Unavailable` for both.
    const Case cases[] = {
        {"403", status(403), FailureKind::Rejected, FailureKind::Unauthorized},
        {"404", status(404), FailureKind::Rejected, FailureKind::Unauthorized},
        {"302", status(302), FailureKind::Rejected, FailureKind::Unauthorized},
        {"409", status(409), FailureKind::Stale, FailureKind::Stale},
        {"408", status(408), FailureKind::Unavailable, FailureKind::Unavailable},
        {"429", status(429), FailureKind::Unavailable, FailureKind::Unavailable},
        {"503", status(503), FailureKind::Unavailable, FailureKind::Unavailable},
        {"not JSON", status(200, "<html>busy</html>"), FailureKind::Rejected,
         FailureKind::Unavailable},
        {"over 4 MiB", each({{"fault", "pad"}, {"bytes", 4'194'305}}), FailureKind::Rejected,
         FailureKind::Unavailable},
        {"broken body",
         [broken](torvi::testing::FakeWorkspace& workspace) {
             workspace.fault("POST", "sessions", broken);
             workspace.fault("GET", "groups/*/context", broken);
         },
         FailureKind::Unavailable, FailureKind::Unavailable},
        {"no reply", each({{"fault", "drop"}}), FailureKind::Unavailable,
         FailureKind::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new client for each row keeps faults and recorded requests from carrying over into the
        // next.
        Connector client;
        c.arrange(client.workspace);
        EXPECT_EQ(client.post("sessions", "key-1"), kind(c.post));
        EXPECT_EQ(client.context(), kind(c.fetch));
        // None of these touches the connection status, nor asks for the identity.
        EXPECT_EQ(client.coordinator().view()->connection, "online");
        // One POST and one GET: neither call tries again by itself, even when the outcome is
        // `Unavailable`.
        EXPECT_EQ(client.sent().size(), 2u);
    }
    // A reply of exactly the limit is read.
    Connector client;
    // 4 * 1024 * 1024 = 4,194,304 bytes; the oversized row above is exactly one byte longer.
    client.workspace.fault(json{{"method", "POST"}, {"path", "sessions"}, {"fault", "pad"},
                                {"bytes", 4'194'304}});
    EXPECT_TRUE(client.post("sessions", "key-1").contains("session_id"));
}

// A 401 on a post does not by itself mean that access is lost. The coordinator asks for the
// identity and lets that answer choose the failure kind and the connection status.
TEST(ConnectorCalls, A401IsDecidedByTheIdentityCheck) {
    struct Case {
        std::string label;
        std::function<void(torvi::testing::FakeWorkspace&)> identity;
        FailureKind kind;
        std::string connection;
    };
    // A confirmed identity makes the 401 a refusal of this one request. An identity check that
    // fails with 503 settles nothing, so the post is `Unavailable` and the view stays online. Only
    // the revoked workspace turns the view to "unauthorized".
    const Case cases[] = {
        {"identity confirmed", [](auto&) {}, FailureKind::Rejected, "online"},
        {"identity unreachable",
         [](auto& workspace) { workspace.fault("GET", "identity", Reply::json(503, "{}")); },
         FailureKind::Unavailable, "online"},
        {"revoked", [](auto& workspace) { workspace.revoke(); }, FailureKind::Unauthorized,
         "unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connector client;
        // The post is forced to answer 401 in every row, so the identity arrangement alone
        // accounts for the different results.
        client.workspace.fault("POST", "sessions", Reply::json(401, "{}"));
        c.identity(client.workspace);
        EXPECT_EQ(client.post("sessions", "key-1"), kind(c.kind));
        EXPECT_EQ(client.coordinator().view()->connection, c.connection);
    }
    // The fetch never reports a 401 to the coordinator.
    Connector client;
    client.workspace.fault("GET", "groups/*/context", Reply::json(401, "{}"));
    EXPECT_EQ(client.context(), kind(FailureKind::Unauthorized));
    EXPECT_EQ(client.coordinator().view()->connection, "online");
    // Reads the service's full request list, because `sent` filters out the identity requests this
    // loop looks for.
    for (const auto& request : client.service.requests())
        EXPECT_EQ(request.target.find("/identity"), std::string::npos) << request.target;
}

// Makes each kind of body-carrying call in turn, then compares the method, target and exact body
// of every request. The later bindings build on generations set by earlier ones, so the order of
// the calls matters.
TEST(ConnectorCalls, BodiesGoOutAsSortedValues) {
    Connector client;
    auto& coordinator = client.coordinator();
    const std::string session = testing::numbered_uuid(300);
    // The worktrees are deliberately out of order: object keys are sorted in the body, but a list
    // keeps its order and goes out as ["w2","w1"]. The single false capability comes out as
    // "acknowledgment".
    connector::RegisterSession registration{"claude", {"w2", "w1"}, {true, false, true},
                                            std::nullopt};
    EXPECT_TRUE(Connector::answer(client.runtime.block_on(
                                      coordinator.register_session("k1", registration)))
                    .contains("session_id"));
    // An unset conversation key is left out of the first body; this second registration shows
    // where it appears once set.
    registration.conversation_key = "conversation-7";
    client.runtime.block_on(coordinator.register_session("k1b", registration));
    // Expected generation 0 stands for a task with no binding so far, and the reply reports
    // generation 1. The next bind therefore expects 1.
    connector::BindSession binding{session, {"w1"}, 0, std::nullopt};
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.bind_session(
                  testing::ReleaseClient::task(1), "k2", binding)))["generation"],
              1);
    binding.expected_generation = 1;
    binding.predecessor = torvi_tasks::groups::BindingPredecessor{"task", "b-1", 1};
    // The answer is not examined here; this call is made for its body, compared as the fourth
    // expected row.
    client.runtime.block_on(
        coordinator.bind_session(testing::ReleaseClient::task(1), "k2b", binding));
    // An absent predecessor is written as null in this body, whereas BindSession leaves the key
    // out altogether.
    torvi_tasks::groups::BindGroupSession group{session, {"w1"}, 2, std::nullopt};
    EXPECT_EQ(Connector::answer(client.runtime.block_on(
                  coordinator.bind_group_session(kGroupId, "k3", group)))["generation"],
              3);
    connector::DeliveryReceipt receipt{"provided", testing::numbered_uuid(401), 2, 3};
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.record_delivery_receipt(
                  testing::kDeliveryId, "k4", receipt)))["state"],
              "provided");
    // The same receipt with generation 2 instead of 3 is answered `Stale`. The request still goes
    // out, so it has its own row below.
    receipt.binding_generation = 2;
    EXPECT_EQ(Connector::answer(client.runtime.block_on(
                  coordinator.record_delivery_receipt(testing::kDeliveryId, "k5", receipt))),
              kind(FailureKind::Stale));
    // This `Rejected` comes back from the service and not from a local check: the request is sent
    // and counts as the eighth.
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.record_group_delivery_receipt(
                  testing::numbered_uuid(401), "k6", receipt))),
              kind(FailureKind::Rejected));

    const auto sent = client.sent();
    // Two registrations, two task bindings, one group binding and three receipts. The assertion
    // also keeps the loop below within the eight expected rows.
    ASSERT_EQ(sent.size(), 8u);
    const std::string w = client.workspace.path("");
    const std::string task = testing::ReleaseClient::task(1);
    const std::string receipt_body = R"({"binding_generation":3,"feedback_id":")" +
                                     testing::numbered_uuid(401) +
                                     R"(","feedback_version":2,"state":"provided"})";
    // Keys are in alphabetical order at every level, nested objects included, with no spaces
    // between them. A change in how bodies are built shows up here even if the JSON means the
    // same.
    const std::pair<std::string, std::string> expected[] = {
        {w + "sessions", R"({"capabilities":{"acknowledgment":false,"context":true,)"
                         R"("live_push":true},"provider":"claude","worktree_ids":["w2","w1"]})"},
        {w + "sessions", R"({"capabilities":{"acknowledgment":false,"context":true,)"
                         R"("live_push":true},"conversation_key":"conversation-7",)"
                         R"("provider":"claude","worktree_ids":["w2","w1"]})"},
        {w + "tasks/" + task + "/bindings",
         R"({"expected_generation":0,"session_id":")" + session + R"(","worktree_ids":["w1"]})"},
        {w + "tasks/" + task + "/bindings",
         R"({"expected_generation":1,"predecessor":{"binding_id":"b-1","generation":1,)"
         R"("kind":"task"},"session_id":")" +
             session + R"(","worktree_ids":["w1"]})"},
        {w + "groups/" + kGroupId + "/bindings",
         R"({"expected_generation":2,"predecessor":null,"session_id":")" + session +
             R"(","worktree_ids":["w1"]})"},
        {w + "deliveries/" + testing::kDeliveryId + "/receipts", receipt_body},
        {w + "deliveries/" + testing::kDeliveryId + "/receipts",
         R"({"binding_generation":2,"feedback_id":")" + testing::numbered_uuid(401) +
             R"(","feedback_version":2,"state":"provided"})"},
        {w + "group-deliveries/" + testing::numbered_uuid(401) + "/receipts",
         R"({"binding_generation":2,"feedback_id":")" + testing::numbered_uuid(401) +
             R"(","feedback_version":2,"state":"provided"})"},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].target, expected[i].first);
        EXPECT_EQ(sent[i].body, expected[i].second);
    }
    // The key travels in the header and not in the body; index 3 is the second task binding.
    EXPECT_EQ(sent[3].header("Idempotency-Key"), "k2b");
}

TEST(ConnectorCalls, IdentifiersAreCheckedAndEncodedIntoPathsAndQueries) {
    Connector client;
    auto& coordinator = client.coordinator();
    // The calls down to the empty check each carry one unusable identifier, in the group, the
    // binding, the page position, the task or the delivery. The posts use the valid key "k1", so
    // it is the identifier that gets them refused.
    EXPECT_EQ(client.context("not-a-group"), kind(FailureKind::Rejected));
    EXPECT_EQ(Connector::answer(client.runtime.block_on(
                  coordinator.group_context_page(kGroupId, "binding", 2))),
              kind(FailureKind::Rejected));
    EXPECT_EQ(client.context(kGroupId, 2, "after", 4), kind(FailureKind::Rejected));
    // Put into the path as it stands, this value would lead to a different route; "d/1" below
    // would add a segment.
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.bind_session(
                  "../sessions", "k1", connector::BindSession{}))),
              kind(FailureKind::Rejected));
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.bind_group_session(
                  "group", "k1", torvi_tasks::groups::BindGroupSession{}))),
              kind(FailureKind::Rejected));
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.record_delivery_receipt(
                  "", "k1", connector::DeliveryReceipt{}))),
              kind(FailureKind::Rejected));
    EXPECT_EQ(Connector::answer(client.runtime.block_on(coordinator.record_group_delivery_receipt(
                  "d/1", "k1", connector::DeliveryReceipt{}))),
              kind(FailureKind::Rejected));
    // All of the refusals above were made locally, before any request was built for the service.
    EXPECT_TRUE(client.sent().empty());

    const json page = client.context();
    EXPECT_EQ(page["generation"], 2);
    EXPECT_EQ(client.context(kGroupId, 2, testing::numbered_uuid(101), 4)["generation"], 2);
    // A braced spelling passes the check and goes out percent-encoded.
    EXPECT_EQ(client.context("{" + kGroupId + "}"), kind(FailureKind::Stale));
    EXPECT_EQ(client.context(kGroupId, 1), kind(FailureKind::Stale));
    const auto sent = client.sent();
    // The two successful pages, the braced group and the fetch at generation 1. The last two were
    // answered `Stale` by the service, so they count as sent.
    ASSERT_EQ(sent.size(), 4u);
    const std::string context = client.workspace.path("groups/" + kGroupId + "/context");
    EXPECT_EQ(sent[0].method, "GET");
    // Without a position or plan version the query holds just the binding and the generation, with
    // no empty parameters.
    EXPECT_EQ(sent[0].target, context + "?binding_id=" + kGroupBindingId + "&generation=2");
    EXPECT_EQ(sent[1].target, context + "?binding_id=" + kGroupBindingId +
                                  "&generation=2&after_task_id=" + testing::numbered_uuid(101) +
                                  "&plan_version=4");
    EXPECT_EQ(sent[2].target, client.workspace.path("groups/%7B" + kGroupId + "%7D/context") +
                                  "?binding_id=" + kGroupBindingId + "&generation=2");
    // A fetch has no idempotency key but is still authorized like a post.
    EXPECT_EQ(sent[0].header("Idempotency-Key"), std::nullopt);
    EXPECT_TRUE(sent[0].header("Authorization").has_value());
}

}  // namespace
}  // namespace torvi_client::connector_calls_test
