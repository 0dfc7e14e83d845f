// The review exchange against the fake workspace's scripted routes: what goes
// out, how every status and body maps to a sentence, a code and the rejected
// flag, the bounded readers of success and error bodies, the credential
// re-check after 401 and 403, and the guard before sending and after a reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/service.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::reviews_service_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::RecordedRequest;
using torvi::testing::Reply;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// Distinct from kKey, so an Idempotency-Key check cannot pass on an identifier taken from the
// body.
constexpr std::string_view kRequest = "3f1e2d3c-4b5a-4968-8776-655443322110";
constexpr std::string_view kKey = "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f";

// Rebuilt on every call with the same contents, so a second decide() can serve as the expected
// body of one already sent.
ReviewMutation decide() {
    return ReviewMutation{ReviewMutation::DecideReview{
        std::string(kRequest), std::string(64, 'a'), std::nullopt, "approve", std::nullopt}};
}
// The command whose outcome does not depend on the decision version: invalid_request is an
// ordinary rejection for it at version 0 and at version 1, unlike for decide(), request_review()
// and resolve().
ReviewMutation comment() {
    return ReviewMutation{ReviewMutation::Comment{std::string(kRequest), 3, std::string(kRequest),
                                                  "task", 0, "new", 1, 2, "Looks off"}};
}
ReviewMutation request_review() {
    return ReviewMutation{ReviewMutation::RequestReview{std::string(kRequest), 3, {}, {}, {}}};
}
ReviewMutation resolve() {
    return ReviewMutation{ReviewMutation::SetThreadResolution{std::string(kRequest), 2, 0, true,
                                                              std::nullopt}};
}
ReviewQuery repositories() { return ReviewQuery{ReviewQuery::Repositories{}}; }

// A JSON object of exactly `size` bytes whose "code" is `code`.
std::string padded(std::string_view code, std::size_t size) {
    // The result is the head, a run of x and two closing bytes. For code "x" and size 16384 the
    // head is 19 bytes, so 16363 x follow. The code goes in unescaped, and size must be at least
    // head.size() + 2, since the unsigned subtraction wraps below that.
    const std::string head = R"({"code":")" + std::string(code) + R"(","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// nested(3) is "[[[]]]": the innermost array is empty, so depth equals the number of arrays. Depth
// 0 gives an empty string, which is not JSON.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Flattens a success or an error into one comparable value, so that a table row can expect either
// kind with a single EXPECT_EQ.
struct Outcome {
    std::string sentence;  // empty for a value
    std::optional<std::string> code;
    bool rejected = false;
    // Engaged exactly when the call succeeded, even if the answer is JSON null; the printer uses
    // it to tell the two kinds apart.
    std::optional<json> value;

    // Compares all four members, so a right sentence with a wrong code or rejected flag still
    // fails a case.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest picks this up to print mismatches. A value is dumped whole, so a mismatch in one of
// the size limit cases prints a very long line.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (outcome.value) return out << "value " << outcome.value->dump();
    return out << "\"" << outcome.sentence << "\" code "
               << (outcome.code ? "\"" + *outcome.code + "\"" : std::string("none"))
               << (outcome.rejected ? " rejected" : "");
}

// The defaults describe a failure that carries neither a code nor the flag, as for unreachable,
// unsupported and revoked outcomes. The unavailable outcome passes a code but leaves the flag
// false.
Outcome failed(std::string_view sentence, std::optional<std::string> code = std::nullopt,
               bool rejected = false) {
    return Outcome{std::string(sentence), std::move(code), rejected, std::nullopt};
}
// An empty string here is a present code, not a missing one; the row with {"code":""} relies on
// that difference.
Outcome rejected_as(std::string_view sentence, std::string code) {
    return failed(sentence, std::move(code), true);
}
Outcome value(json answer) { return Outcome{{}, std::nullopt, false, std::move(answer)}; }

// Each test builds its own instance, so faults, logged requests and the recorded connection state
// do not carry over from one test to another.
class Reviews : public testing::WorkspaceClient {
  public:
    // The short timeouts bound the stalled reply in NoAnswerIsTheUnreachableSentence, which ends
    // by running into them. They also limit how long a held reply may wait before its request
    // gives up.
    Reviews()
        : WorkspaceClient(json::object(), [](OpenOptions& options) {
              options.http.connect_timeout = 5s;
              options.http.total_timeout = 5s;
          }) {
        // GoogleTest's ASSERT macros cannot be used in a constructor because they return, so a
        // failed setup ends the process instead of letting tests run on a client without a
        // snapshot.
        if (snapshot() != "ok") std::abort();
        // Gives every test a known starting status, so a later check for "online" means that the
        // exchange left it alone.
        coordinator().status("online", std::nullopt);
    }

    // Blocks the calling thread until the exchange finishes. The variant's alternative selects the
    // path, while the key is passed through unchecked, so the caller decides whether a command
    // carries one.
    Outcome post(ReviewRequest body, std::optional<std::string> key = std::nullopt) {
        // Read before body is moved into the call below.
        const bool query = std::holds_alternative<ReviewQuery>(body);
        auto reply = runtime.block_on(coordinator().review_post(
            std::string(query ? kQueryPath : kCommandsPath), std::move(key), std::move(body)));
        if (reply) return value(std::move(*reply));
        return Outcome{reply.error().message, reply.error().code, reply.error().rejected,
                       std::nullopt};
    }
    // Replaces the previous script instead of adding to it. clear_faults() names no path, so a
    // fault for another route, such as the identity check, has to be set after this call.
    void answer(std::string_view path, Reply reply) {
        workspace.clear_faults();
        workspace.fault("POST", std::string(path), std::move(reply));
    }
    // Edits the client's view directly, with no service involved. The value stays until it is set
    // again, so a table loop must set it for every row.
    void decision_version(std::uint32_t version) {
        given([&](ClientView& view) { view.review_decision_version = version; });
    }
    // Matches on the full target, which workspace.path builds from the short path, and keeps the
    // order of the log. Requests to other routes, such as identity checks, are left out.
    std::vector<RecordedRequest> sent(std::string_view path) {
        std::vector<RecordedRequest> found;
        for (auto& request : service.requests())
            if (request.target == workspace.path(path)) found.push_back(std::move(request));
        return found;
    }
};

// No row uses 401 or 403, because those statuses trigger an identity check first and have tests of
// their own.
TEST(ReviewExchange, RejectionsMapToTheirSentenceCodeAndFlag) {
    struct Case {
        int status;
        std::string body;
        ReviewRequest request;
        // The review_decision_version in the view when the request is posted.
        std::uint32_t version;
        Outcome expected;
    };
    // The two sides of the length limit: a code of 96 characters is passed on as it is, while one
    // of 97 is replaced by "review_rejected".
    const std::string code96(96, 'a');
    const std::string code97(97, 'a');
    // A known code selects its own sentence. An unknown but well-formed one keeps its code under
    // the general sentence, and a malformed or unreadable one becomes "review_rejected". A 404
    // counts as unavailable when no code can be read, a 405 whatever its body says. At version 0 a
    // decision-bearing command turns unavailable on a generic code or none, but
    // stale_review_decision keeps its own meaning. An error body over the limit counts as having
    // no code, which is why the 20,000 byte rows end like the empty ones.
    const std::vector<Case> cases = {
        {409, R"({"code":"stale_review_head"})", comment(), 1,
         rejected_as(sentences::review_target_changed, "stale_review_head")},
        {422, R"({"error":{"code":"review_capacity"}})", comment(), 1,
         rejected_as(sentences::review_capacity_reached, "review_capacity")},
        {422, R"({"code":"thread_resolution_capacity_exceeded"})", resolve(), 1,
         rejected_as(sentences::review_capacity_reached, "thread_resolution_capacity_exceeded")},
        {409, R"({"code":"stale_previous_decision"})", decide(), 1,
         rejected_as(sentences::review_decision_changed, "stale_previous_decision")},
        {409, R"({"code":"stale_resolution_version"})", resolve(), 1,
         rejected_as(sentences::review_feedback_changed, "stale_resolution_version")},
        // A present "code" decides, whatever its type.
        {400, R"({"code":42,"error":{"code":"stale_task_version"}})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":null,"error":{"code":"stale_task_version"}})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"error":{"code":7}})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":"Stale_review_head"})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":"stale-review-head"})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":"stale_révision"})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":")" + code97 + R"("})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":")" + code96 + R"("})", comment(), 1,
         rejected_as(sentences::review_rejected, code96)},
        {400, R"({"code":""})", comment(), 1, rejected_as(sentences::review_rejected, "")},
        {400, R"({"code":"a_new_rule_2"})", comment(), 1,
         rejected_as(sentences::review_rejected, "a_new_rule_2")},
        // The unavailable code only when the client assigns it.
        {400, R"({"code":"review_decisions_unavailable"})", comment(), 1,
         rejected_as(sentences::review_rejected, "review_decisions_unavailable")},
        {400, "not json", comment(), 1, rejected_as(sentences::review_rejected, "review_rejected")},
        {404, "", comment(), 1,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {404, "{}", repositories(), 1,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {404, R"({"code":"a_new_rule"})", comment(), 1,
         rejected_as(sentences::review_rejected, "a_new_rule")},
        {405, R"({"code":"stale_review_head"})", comment(), 1,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {405, "", repositories(), 1,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        // Decision-bearing commands at decision version 0.
        {400, R"({"code":"invalid_request"})", decide(), 0,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {400, R"({"code":"invalid_request"})", decide(), 1,
         rejected_as(sentences::review_rejected, "invalid_request")},
        {400, R"({"code":"invalid_request"})", comment(), 0,
         rejected_as(sentences::review_rejected, "invalid_request")},
        {400, R"({"code":"invalid_request"})", comment(), 1,
         rejected_as(sentences::review_rejected, "invalid_request")},
        {422, R"({"code":"unsupported_operation"})", request_review(), 0,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {422, R"({"code":"invalid_review_command"})", resolve(), 0,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {400, "", resolve(), 0,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {409, R"({"code":"stale_review_decision"})", decide(), 0,
         rejected_as(sentences::review_decision_changed, "stale_review_decision")},
        {400, "", repositories(), 0, rejected_as(sentences::review_rejected, "review_rejected")},
        {400, R"({"code":"invalid_request"})", repositories(), 0,
         rejected_as(sentences::review_rejected, "invalid_request")},
        // Error bodies at and over their limit.
        {422, padded("stale_task_anchor", ERROR_BODY_LIMIT), comment(), 1,
         rejected_as(sentences::review_target_changed, "stale_task_anchor")},
        {422, padded("stale_task_anchor", 20'000), comment(), 1,
         rejected_as(sentences::review_rejected, "review_rejected")},
        {404, padded("stale_task_anchor", 20'000), comment(), 1,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        {422, padded("stale_task_anchor", 20'000), decide(), 0,
         failed(sentences::review_decisions_unavailable, "review_decisions_unavailable")},
        // Statuses whose bodies are never read for a code.
        {408, R"({"code":"stale_review_head"})", comment(), 1, failed(sentences::service_unreachable)},
        {429, R"({"code":"stale_review_head"})", comment(), 1, failed(sentences::service_unreachable)},
        {500, "", repositories(), 1, failed(sentences::service_unreachable)},
        {503, R"({"code":"stale_review_head"})", decide(), 0, failed(sentences::service_unreachable)},
        {599, "", comment(), 1, failed(sentences::service_unreachable)},
        {600, "{}", comment(), 1, failed(sentences::unsupported_data)},
        {302, "{}", comment(), 1, failed(sentences::unsupported_data)},
        {304, "", repositories(), 1, failed(sentences::unsupported_data)},
    };
    // Pins the limit's number as well as the helper's arithmetic. The 20,000 byte rows test the
    // over-limit path only while the limit stays below that size.
    ASSERT_EQ(padded("x", ERROR_BODY_LIMIT).size(), 16'384u);
    // One client serves all rows, so the status check after the loop covers every one of them.
    Reviews client;
    for (const auto& c : cases) {
        const bool query = std::holds_alternative<ReviewQuery>(c.request);
        client.answer(query ? kQueryPath : kCommandsPath, Reply::json(c.status, c.body));
        // Set for each row, since a 0 left by an earlier row would change how the next
        // decision-bearing command is read.
        client.decision_version(c.version);
        // Queries go out without a key and commands with one, as in real use.
        EXPECT_EQ(client.post(c.request, query ? std::nullopt : std::optional<std::string>(kKey)),
                  c.expected)
            << c.status << " " << c.body.substr(0, 80) << " at version " << c.version;
    }
    // None of them moved the connection status.
    EXPECT_EQ(client.coordinator().view()->connection, "online");
}

TEST(ReviewExchange, SuccessBodiesAreReadWithinTheirLimitAndMustBeStrictJson) {
    // A chunked reply states no total length up front, so the limit has to be enforced by counting
    // bytes as they arrive. The plain form covers the case where the length is known.
    const auto sized = [](std::size_t size, bool chunked) {
        Reply reply = Reply::json(200, padded("ok", size));
        reply.chunked = chunked;
        reply.piece_size = chunked ? 65'536 : 0;
        return reply;
    };
    // The client takes the 1,000 declared bytes as the whole body. These are the 20 byte head and
    // 980 x with no closing quote, so the text is cut off and fails as JSON, not as a broken
    // connection.
    Reply lying_under = sized(REVIEW_RESPONSE_LIMIT + 1, false);
    lying_under.declared_length = 1'000;  // the framing says less than the limit, the body is more
    // The surplus bytes would otherwise sit on the connection in front of the next reply.
    lying_under.close_connection = true;
    // The body ends one byte short of its declared length, so this is a transfer failure.
    // Expecting unreachable here also shows that a declared length over the limit is not by itself
    // answered with unsupported data.
    Reply lying_over = sized(REVIEW_RESPONSE_LIMIT, false);
    lying_over.declared_length = REVIEW_RESPONSE_LIMIT + 1;  // then the connection ends
    lying_over.close_connection = true;
    // Half of the body arrives. A success body must be complete, whereas a cut error body may
    // still yield its code.
    Reply broken = sized(100'000, false);
    broken.close_after_body_bytes = 50'000;
    Reply broken_chunks = sized(200'000, true);
    broken_chunks.broken_chunking = true;

    // Parsed once and shared by the plain and the chunked row, which must give the same value.
    const json at_limit = json::parse(padded("ok", REVIEW_RESPONSE_LIMIT));
    // Size and syntax problems give unsupported data, and transfer problems give unreachable. The
    // repeated member rows need a stricter reader than plain nlohmann parsing, which accepts
    // duplicates. The last row shows that 201 counts as success and that the top level need not be
    // an object.
    const struct {
        const char* name;
        Reply reply;
        Outcome expected;
    } cases[] = {
        {"exactly the limit", sized(REVIEW_RESPONSE_LIMIT, false), value(at_limit)},
        {"one byte over", sized(REVIEW_RESPONSE_LIMIT + 1, false), failed(sentences::unsupported_data)},
        {"exactly the limit, chunked", sized(REVIEW_RESPONSE_LIMIT, true), value(at_limit)},
        {"one byte over, chunked", sized(REVIEW_RESPONSE_LIMIT + 1, true),
         failed(sentences::unsupported_data)},
        {"a declared length under the limit", lying_under, failed(sentences::unsupported_data)},
        {"a declared length over the limit", lying_over, failed(sentences::service_unreachable)},
        {"broken mid-way", broken, failed(sentences::service_unreachable)},
        {"broken chunking", broken_chunks, failed(sentences::service_unreachable)},
        {"empty", Reply::json(200, ""), failed(sentences::unsupported_data)},
        {"not JSON", Reply::json(200, "<html></html>"), failed(sentences::unsupported_data)},
        {"128 nested arrays", Reply::json(200, nested(128)), value(json::parse(nested(128)))},
        {"129 nested arrays", Reply::json(200, nested(129)), failed(sentences::unsupported_data)},
        {"a repeated member", Reply::json(200, R"({"items":[],"items":[1]})"),
         failed(sentences::unsupported_data)},
        {"a repeated member deep inside", Reply::json(200, R"([{"a":{"b":1,"b":1}}])"),
         failed(sentences::unsupported_data)},
        {"any JSON value", Reply::json(201, "\"accepted\""), value(json("accepted"))},
    };
    Reviews client;
    for (const auto& c : cases) {
        client.answer(kQueryPath, c.reply);
        EXPECT_EQ(client.post(repositories()), c.expected) << c.name;
    }
}

TEST(ReviewExchange, TheRequestCarriesTokenBodyAndAKeyOnlyOnCommands) {
    Reviews client;
    client.answer(kCommandsPath, Reply::json(200, R"({"ok":true})"));
    EXPECT_EQ(client.post(decide(), std::string(kKey)), value(json{{"ok", true}}));
    client.answer(kQueryPath, Reply::json(200, R"({"ok":true})"));
    EXPECT_EQ(client.post(repositories()), value(json{{"ok", true}}));

    // Read after both posts, so the size checks below also prove that neither call was sent twice.
    const auto command = client.sent(kCommandsPath);
    // Fatal on purpose, as the lines below index the first element.
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].method, "POST");
    EXPECT_EQ(command[0].header("Authorization"), "Bearer " + client.workspace.token());
    EXPECT_EQ(command[0].header("Content-Type"), "application/json");
    EXPECT_EQ(command[0].header("Idempotency-Key"), std::string(kKey));
    // Compares the exact bytes on the wire with the serializer's text, not just an equivalent
    // document.
    EXPECT_EQ(command[0].body, torvi::json::to_text(decide()));
    const auto query = client.sent(kQueryPath);
    ASSERT_EQ(query.size(), 1u);
    // The header must be absent; an empty value would not equal nullopt.
    EXPECT_EQ(query[0].header("Idempotency-Key"), std::nullopt);
    EXPECT_EQ(query[0].header("Authorization"), "Bearer " + client.workspace.token());
    // A literal rather than to_text, so a change in the serializer shows up here.
    EXPECT_EQ(query[0].body, R"({"kind":"repositories"})");
}

TEST(ReviewExchange, StatusesReadAsUnreachableCloseTheirConnection) {
    Reviews client;
    // A kept-alive success leaves its connection for the next request.
    client.answer(kQueryPath, Reply::json(200, "{}"));
    (void)client.post(repositories());
    // The baseline is taken after the first post. An unchanged count after the second proves that
    // connections are normally reused, without which the count in the loop would mean nothing.
    std::size_t opened = client.service.connections();
    (void)client.post(repositories());
    EXPECT_EQ(client.service.connections(), opened);
    for (const int status : {408, 429, 500, 503}) {
        // At 4,000 bytes the body is well under the error body limit, so its size cannot be the
        // reason the connection is given up.
        Reply unread = Reply::json(status, padded("stale_review_head", 4'000));
        client.answer(kQueryPath, unread);
        EXPECT_EQ(client.post(repositories()), failed(sentences::service_unreachable)) << status;
        // Taken after the failed post, so the one extra connection expected below belongs to the
        // request that follows it.
        opened = client.service.connections();
        client.answer(kQueryPath, Reply::json(200, "{}"));
        EXPECT_EQ(client.post(repositories()), value(json::object())) << status;
        EXPECT_EQ(client.service.connections(), opened + 1) << status;
    }
}

TEST(ReviewExchange, ARedirectIsNotFollowed) {
    Reviews client;
    // A working target that would answer 200, so following the redirect would show up both as a
    // value and as a logged request.
    torvi::testing::FakeService elsewhere;
    elsewhere.route("POST", client.workspace.path(kCommandsPath), Reply::json(200, "{}"));
    client.answer(kCommandsPath,
                  Reply::redirect(302, elsewhere.origin() + client.workspace.path(kCommandsPath)));
    EXPECT_EQ(client.post(comment(), std::string(kKey)), failed(sentences::unsupported_data));
    // Nothing reached the other origin, so neither the token nor the command left the workspace's
    // service.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ReviewExchange, ABrokenErrorBodyGivesTheCodeItsBytesHold) {
    Reviews client;
    Reply broken = Reply::json(409, R"({"code":"stale_review_head"})" + std::string(5'000, ' '));
    // The JSON object is exactly 28 bytes: 9 before the code, 17 for the code and 2 after it. The
    // cut therefore loses only trailing spaces, and the object is still complete.
    broken.close_after_body_bytes = 28;
    client.answer(kCommandsPath, broken);
    EXPECT_EQ(client.post(comment(), std::string(kKey)),
              rejected_as(sentences::review_target_changed, "stale_review_head"));
}

TEST(ReviewExchange, ARefusalWithAConfirmedIdentityIsAnOrdinaryRejection) {
    Reviews client;
    // Counts requests to the identity route in the service's whole log, so it is compared with an
    // earlier count, not with a fixed number.
    const auto identity_checks = [&] {
        std::size_t count = 0;
        for (const auto& request : client.service.requests())
            if (request.target == client.workspace.path("identity")) ++count;
        return count;
    };
    const std::size_t before = identity_checks();
    // The workspace still accepts the token, so the 401 is mapped by its code like any other 4xx.
    client.answer(kCommandsPath, Reply::json(401, R"({"code":"stale_review_head"})"));
    EXPECT_EQ(client.post(comment(), std::string(kKey)),
              rejected_as(sentences::review_target_changed, "stale_review_head"));
    // With no body, and with version 0 set on the next line, a 403 reaches the same unavailable
    // outcome as a 400 would.
    client.answer(kCommandsPath, Reply::json(403, ""));
    client.decision_version(0);
    EXPECT_EQ(client.post(decide(), std::string(kKey)),
              failed(sentences::review_decisions_unavailable, "review_decisions_unavailable"));
    EXPECT_EQ(client.coordinator().view()->connection, "online");
    // One identity check for each refusal, for the 401 as well as the 403.
    EXPECT_EQ(identity_checks(), before + 2);
}

TEST(ReviewExchange, ARevokedIdentityIsRecordedAndTheNextCallSendsNothing) {
    Reviews client;
    client.answer(kQueryPath, Reply::json(403, R"({"code":"stale_review_head"})"));
    // The identity check that follows the 403 now fails too. Its result takes precedence over the
    // stale_review_head code in the refusal's body.
    client.workspace.revoke();
    EXPECT_EQ(client.post(repositories()), failed(sentences::access_revoked));
    const SharedView view = client.coordinator().view();
    EXPECT_EQ(view->connection, "unauthorized");
    EXPECT_EQ(view->error, std::optional<std::string>(sentences::access_revoked));

    // Counts requests on all routes, so the calls below must not even repeat the identity check.
    // One command and one query show that the guard covers both paths.
    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(client.post(comment(), std::string(kKey)), failed(sentences::access_revoked));
    EXPECT_EQ(client.post(repositories()), failed(sentences::access_revoked));
    EXPECT_EQ(client.service.requests().size(), before);
}

TEST(ReviewExchange, AnUnreachableIdentityCheckIsReturnedUnrecorded) {
    Reviews client;
    client.answer(kCommandsPath, Reply::json(401, R"({"code":"stale_review_head"})"));
    // Must come after answer(), which clears the faults set before it.
    client.workspace.fault("GET", "identity", Reply::json(503, ""));
    // While the identity is in doubt, the code in the 401 body is not reported; the caller gets
    // the failure of the check itself.
    EXPECT_EQ(client.post(comment(), std::string(kKey)), failed(sentences::service_unreachable));
    // A failed check proves nothing about access, so the view keeps its status and no error is
    // stored.
    EXPECT_EQ(client.coordinator().view()->connection, "online");
    EXPECT_EQ(client.coordinator().view()->error, std::nullopt);
}

TEST(ReviewExchange, TheGuardRefusesBeforeSendingAndDropsAReplyHeldPastARevocation) {
    Reviews client;
    Reply held = Reply::json(200, R"({"items":[]})");
    // The label that wait_for_held and release use below to refer to this reply.
    held.hold = "reply";
    client.answer(kQueryPath, held);
    Outcome outcome;
    // post() blocks, so it needs its own thread while this one changes the state. The outcome is
    // written there and read only after join().
    std::thread posting([&] { outcome = client.post(repositories()); });
    // Once the reply is held, the request has passed the guard before sending. The revocation
    // below therefore lands between sending and receiving, which is the window under test.
    ASSERT_TRUE(client.service.wait_for_held("reply", 1, 20s));
    // Records the revocation directly, without a refusal or an identity check.
    client.coordinator().network_error(ClientError(sentences::access_revoked));
    client.service.release("reply");
    posting.join();
    // The 200 and its items are discarded, because the state is checked again after the reply
    // arrives.
    EXPECT_EQ(outcome, failed(sentences::access_revoked));

    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(client.post(decide(), std::string(kKey)), failed(sentences::access_revoked));
    EXPECT_EQ(client.service.requests().size(), before);
}

TEST(ReviewExchange, NoAnswerIsTheUnreachableSentence) {
    Reviews client;
    Reply dropped;
    dropped.drop = true;
    client.answer(kCommandsPath, dropped);
    EXPECT_EQ(client.post(comment(), std::string(kKey)), failed(sentences::service_unreachable));
    // Unlike the dropped reply, this one ends only when the client's own 5 second timeout expires,
    // so the test takes about that long.
    Reply stalled;
    stalled.stall = true;
    client.answer(kQueryPath, stalled);
    EXPECT_EQ(client.post(repositories()), failed(sentences::service_unreachable));
}

// The other tests compare against the constants and would not notice a change in wording; this one
// pins the text itself.
TEST(ReviewSentences, AreTheShownTextsExactly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {sentences::review_rejected,
         "The code review request was rejected. Refresh its task and inspect this saved operation."},
        {sentences::review_capacity_reached,
         "The review history capacity was reached. This saved action was not applied."},
        {sentences::review_target_changed,
         "The task or checkpoint changed. Refresh and review the exact revision before creating a "
         "new operation."},
        {sentences::review_decision_changed,
         "Your recorded decision changed. Inspect its latest version before creating a new "
         "decision operation."},
        {sentences::review_feedback_changed,
         "This feedback or its resolution changed. Inspect the exact version before creating a new "
         "operation."},
        {sentences::review_decisions_unavailable,
         "This service does not support this review action yet. Retry the saved operation after "
         "the service is updated."},
    };
    for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

}  // namespace
}  // namespace torvi_client::reviews::reviews_service_test
