// The context operations on a real engine against the fake client: the
// permits, the payload rules, the grant taken again after the service
// answered, the checks of the review's context and the size of an answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sync_fixture.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors::testing::context_test {
namespace {

namespace rows = torvi::testing::rows;
using torvi::testing::ViewBuilder;

// The view's feedback and the fake review's answer both use this anchor, so they agree unless a
// case changes one of them.
const json kAnchor = {{"kind", "code"}, {"task_id", kTask}, {"path", "src/retry.cpp"}, {"line", 12}};
const std::string kUnavailable =
    "Current code review context is unavailable. Refresh the connection and retry.";

// The helpers agree with each other by default: feedback version 2, binding generation 3 and
// kAnchor appear in the record, the view, the payload and the service's answer alike. A case then
// changes one value, and the refusal it gets can be traced to that value.
class ContextTest : public SyncTest {
  protected:
    // The linked view whose feedback is anchored on code, and a connection
    // that was offered its delivery.
    ViewBuilder code_view() const {
        ViewBuilder view;
        auto feedback = rows::feedback(kFeedback, kTask, 2);
        feedback["anchor"] = kAnchor;
        view.task(rows::task(kTask, torvi::testing::kUserId))
            .session(rows::session(kSession, torvi::testing::kDeviceId, "claude_code",
                                   {torvi::testing::kWorktreeId}))
            .binding(rows::binding(kBinding, kTask, kSession, 3, {torvi::testing::kWorktreeId}))
            .delivery(rows::delivery(kDelivery, kSession, kBinding, 3, torvi::testing::kDeviceId,
                                     "provided", kFeedback, 2))
            .feedback(feedback);
        return view;
    }
    Record code_record() const {
        Record record = bound_record();
        // The offered copies are taken from the same view the fake client serves, so record and
        // view can't drift apart when code_view() changes.
        const auto view = code_view().build();
        Attempt attempt;
        attempt.id = kAttempt;
        attempt.delivery = view.deliveries.at(0);
        attempt.feedback = view.feedback.at(0);
        attempt.provided = true;
        record.attempts.push_back(attempt);
        return record;
    }
    // A group connection bound at generation 3 and its linked view.
    Record group_bound() const {
        Record record = bound_record();
        // The connection belongs to a task or to a group, so the task set by bound_record() has to
        // go when the group is filled in.
        record.view.task_id.clear();
        record.view.group_id = kGroup;
        return record;
    }
    // A generation other than 3 gives a view that no longer matches group_bound(); the test of a
    // replaced binding asks for 4.
    ViewBuilder group_view(std::int64_t generation = 3) const {
        ViewBuilder view;
        view.session(rows::session(kSession, torvi::testing::kDeviceId, "claude_code",
                                   {torvi::testing::kWorktreeId}))
            .group_binding(rows::group_binding(kBinding, kGroup, kSession, generation,
                                               {torvi::testing::kWorktreeId},
                                               torvi::testing::kUserId));
        return view;
    }

    // The request is read from a real request line, so the payload passes through the same parser
    // as one that came over the socket.
    Request request(std::string_view operation, const json& payload) const {
        auto read = read_request_line(request_line(capability_of('a'), operation, payload.dump()));
        // An ASSERT can't be used in a function that returns a value, so a line that fails to
        // parse is reported here and the test goes on with an empty Request.
        EXPECT_TRUE(read);
        return read.value_or(Request{});
    }
    // Runs the operation to its end on the calling thread, without a socket. It must not be called
    // while the fake holds the query, unless the engine is expected to refuse before asking.
    json code(const json& payload) {
        return answer(runtime_.block_on(engine_->code_context(request("get_code_context", payload))));
    }
    json group(const json& payload) {
        return answer(
            runtime_.block_on(engine_->group_context(request("get_group_context", payload))));
    }
    // Results are compared as parsed replies, so success and refusal share one form and the text's
    // key order plays no part.
    static json answer(const ConnectorResult<json>& result) {
        return json::parse(reply_text(result));
    }
    static json refused(std::string_view sentence) { return {{"error", sentence}, {"ok", false}}; }
    static json given(const json& result) { return {{"ok", true}, {"result", result}}; }

    static json acknowledge(std::int64_t version = 2) {
        return {{"delivery_id", kDelivery}, {"feedback_id", kFeedback}, {"feedback_version", version}};
    }
    // With the default version this is the answer that fits acknowledge(): the same feedback, the
    // same version and the anchor of the view.
    static json context_data(std::int64_t version = 2) {
        return {{"feedback_id", kFeedback}, {"feedback_version", version}, {"anchor", kAnchor},
                {"excerpt", json::array({"    retry();"})}, {"truncated", false}};
    }
    // The envelope of a review query. Data can arrive together with `stale` or an error, and the
    // cases use that to show that data alone is not enough.
    static json result_of(json data, bool stale = false, json error = nullptr) {
        return {{"data", std::move(data)}, {"error", std::move(error)}, {"stale", stale}};
    }
    // `value` padded with a text member to exactly `bytes` of compact text.
    static json padded(json value, std::size_t bytes) {
        value["pad"] = "";
        // Measured with the empty member already in place, so its key, quotes and comma are
        // counted and each `p` adds one byte. A value of 200 bytes at this point takes 32,568
        // letters to reach 32,768. `bytes` must not be below the measured size, or the subtraction
        // wraps.
        const std::size_t size = value.dump().size();
        value["pad"] = std::string(bytes - size, 'p');
        return value;
    }
};

TEST_F(ContextTest, TheCodeContextIsTheReviewsWhenItMatchesTheRequestAndTheGrant) {
    json other_anchor = context_data();
    other_anchor["anchor"]["line"] = 13;
    json no_excerpt = context_data();
    no_excerpt["excerpt"] = "    retry();";
    json text_truncated = context_data();
    text_truncated["truncated"] = "no";
    // The two sizes stand on either side of the limit: 32,768 bytes of compact text are passed on,
    // one byte more is refused. The limit is on the context itself, without the reply around it.
    const json fitting = padded(context_data(), 32'768);
    const json over = padded(context_data(), 32'769);
    struct Case {
        std::string label;
        Answer answer;
        json expected;
    };
    // An answer that arrives fresh but does not fit the request is an invalid request; one that is
    // stale, carries an error or failed altogether is unavailable context.
    const Case cases[] = {
        {"the review's context", result_of(context_data()), given(context_data())},
        {"32,768 bytes", result_of(fitting), given(fitting)},
        {"32,769 bytes", result_of(over), refused(sentences::invalid_request)},
        {"another feedback version", result_of(context_data(3)), refused(sentences::invalid_request)},
        {"another anchor", result_of(other_anchor), refused(sentences::invalid_request)},
        {"an excerpt that is no list", result_of(no_excerpt), refused(sentences::invalid_request)},
        {"a truncated flag that is no boolean", result_of(text_truncated),
         refused(sentences::invalid_request)},
        {"a stale answer from the cache", result_of(context_data(), true, "Cannot reach it."),
         refused(kUnavailable)},
        {"an error beside fresh data", result_of(context_data(), false, "Broken."),
         refused(kUnavailable)},
        {"a failed query", failed(FailureKind::Unavailable), refused(kUnavailable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh engine and fake for each case keep calls() down to the calls of that case.
        reopen_fresh({code_record()}, code_view().build());
        fake().answer("review_query", c.answer);
        EXPECT_EQ(code(acknowledge()), c.expected);
        // The refused cases made their one call too, so those refusals come from checking the
        // answer and not from the grant.
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].target, kFeedback);
        EXPECT_EQ(calls()[0].body, (json{{"kind", "context"}, {"feedback_id", kFeedback},
                                         {"feedback_version", 2}}));
    }
}

TEST_F(ContextTest, ACodeContextIsRefusedBeforeAnyCallWhenItCannotBeGranted) {
    Record task_connection = code_record();
    Record group_connection = group_bound();
    struct Case {
        std::string label;
        Record record;
        torvi_client::ClientView view;
        json payload;
        json expected;
    };
    auto no_code = code_view().build();
    // Just the view's copy changes; the copy offered in the record still says `code`. The refusal
    // therefore follows the current view.
    no_code.feedback[0]["anchor"]["kind"] = "task";
    // The sentence depends on the reason: a payload of the wrong shape is invalid, version 0 has
    // the right shape but counts as unavailable, as does being offline, and a connection or
    // feedback without a right to code is not authorized.
    const Case cases[] = {
        {"feedback version 0", task_connection, code_view().build(), acknowledge(0),
         refused(kUnavailable)},
        {"offline", task_connection, code_view().connection("offline").build(), acknowledge(),
         refused(kUnavailable)},
        {"a payload of another shape", task_connection, code_view().build(),
         json{{"delivery_id", kDelivery}}, refused(sentences::invalid_request)},
        {"feedback not anchored on code", task_connection, no_code, acknowledge(),
         refused(sentences::not_authorized)},
        {"a group connection", group_connection, group_view().build(), acknowledge(),
         refused(sentences::not_authorized)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reopen_fresh({c.record}, c.view);
        EXPECT_EQ(code(c.payload), c.expected);
        EXPECT_TRUE(calls().empty());
    }
}

TEST_F(ContextTest, FourSlowRequestsHoldEveryPermitAndAFifthIsRefusedAtOnce) {
    open_with({code_record()}, code_view().build());
    // Holding the query keeps each request suspended inside the service call, where it still has
    // its permit.
    fake().hold("review_query");
    fake().answer_otherwise("review_query", result_of(context_data()));
    std::vector<torvi::platform::TaskHandle> slow;
    auto results = std::make_shared<std::vector<json>>();
    auto lock = std::make_shared<std::mutex>();
    for (int i = 0; i < 4; ++i) {
        slow.push_back(runtime_.spawn(
            [](Engine engine, Request request, std::shared_ptr<std::vector<json>> out,
               std::shared_ptr<std::mutex> guard) -> torvi::platform::Task<void> {
                auto asking = engine.code_context(std::move(request));
                auto result = co_await std::move(asking);
                // Locked after the await, so the mutex is not held while the coroutine is
                // suspended.
                std::lock_guard held(*guard);
                out->push_back(answer(result));
            }(*engine_, request("get_code_context", acknowledge()), results, lock)));
    }
    // The wait ends after 20 seconds so that a request which never reaches the fake fails the test
    // instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake().held("review_query") < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without all four in place a permit might still be free, and the fifth request would be held
    // too.
    ASSERT_EQ(fake().held("review_query"), 4u);
    EXPECT_EQ(code(acknowledge()), refused(kUnavailable));
    // Both operations draw on the same permits. This is a task connection, which would otherwise
    // be told it is not authorized, so the permit is checked before the grant.
    EXPECT_EQ(group(json::object()), refused(kUnavailable));
    EXPECT_EQ(calls().size(), 4u);
    fake().release("review_query");
    // Joining first means no task writes to `results` any more, so it is read below without the
    // mutex.
    for (auto& task : slow) task.join_blocking();
    ASSERT_EQ(results->size(), 4u);
    for (const auto& result : *results) EXPECT_EQ(result, given(context_data()));
    // Finished requests must give their permits back, or later ones would be refused for good.
    EXPECT_EQ(engine_->inner().context_limiter.available(), 4u);
}

TEST_F(ContextTest, AGroupPageFollowsThePayloadRulesAndItsSize) {
    const json page = {{"group_id", kGroup}, {"tasks", json::array()}, {"next_after_task_id", nullptr}};
    const std::string after = "5a1e0c3b-2d4f-4b6a-8c9e-0f1a2b3c4d77";
    struct Case {
        std::string label;
        json payload;
        Answer answer;
        json expected;
        json arguments;  // null: no call
    };
    // The binding and its generation come from the connection's record, not from the payload, so
    // they are sent even for an empty payload.
    const json first = {{"binding_id", kBinding}, {"generation", 3}};
    json later = first;
    later["after_task_id"] = after;
    later["plan_version"] = 2;
    // `after_task_id` and `plan_version` go together: both or neither, with a version of at least
    // 1. A payload that breaks this is refused before the service is asked, which the null
    // arguments stand for.
    const Case cases[] = {
        {"the first page", json::object(), page, given(page), first},
        {"a later page", json{{"after_task_id", after}, {"plan_version", 2}}, page, given(page),
         later},
        {"32,768 bytes", json::object(), padded(page, 32'768), given(padded(page, 32'768)), first},
        {"32,769 bytes", json::object(), padded(page, 32'769), refused(sentences::invalid_request),
         first},
        {"a failed fetch", json::object(), failed(FailureKind::Stale), refused(kUnavailable), first},
        {"only after_task_id", json{{"after_task_id", after}}, page,
         refused(sentences::invalid_request), nullptr},
        {"only plan_version", json{{"plan_version", 2}}, page, refused(sentences::invalid_request),
         nullptr},
        {"plan_version 0", json{{"after_task_id", after}, {"plan_version", 0}}, page,
         refused(sentences::invalid_request), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reopen_fresh({group_bound()}, group_view().build());
        fake().answer("group_context_page", c.answer);
        EXPECT_EQ(group(c.payload), c.expected);
        if (c.arguments.is_null()) {
            EXPECT_TRUE(calls().empty());
            continue;
        }
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].target, kGroup);
        EXPECT_TRUE(calls()[0].group);
        EXPECT_EQ(calls()[0].body, c.arguments);
    }
    // Outside the table because it needs a task connection: the payload is fine, but there is no
    // group to grant.
    SCOPED_TRACE("a task connection");
    reopen_fresh({code_record()}, code_view().build());
    EXPECT_EQ(group(json::object()), refused(sentences::not_authorized));
    EXPECT_TRUE(calls().empty());
}

TEST_F(ContextTest, AGroupBindingReplacedWhileItsPageIsFetchedGivesNothing) {
    open_with({group_bound()}, group_view().build());
    fake().hold("group_context_page");
    fake().answer("group_context_page", json{{"tasks", json::array()}});
    auto result = std::make_shared<std::optional<json>>();
    auto task = runtime_.spawn(
        [](Engine engine, Request request,
           std::shared_ptr<std::optional<json>> out) -> torvi::platform::Task<void> {
            auto asking = engine.group_context(std::move(request));
            auto answered = co_await std::move(asking);
            *out = answer(answered);
        }(*engine_, request("get_group_context", json::object()), result));
    // The first grant has been taken once the fetch is held, so the change below falls between
    // that grant and the page's arrival.
    ASSERT_TRUE(fake().wait_until_held("group_context_page"));
    // Bound again meanwhile: a new generation here and on the service.
    {
        // The block frees the store's lock before the page is released, as the engine has to look
        // at the store again.
        auto store = engine_->inner().store.lock();
        ASSERT_TRUE(update_record(*store, kConnection, [](Record& record) {
            record.view.binding_generation = 4;
            return ConnectorResult<void>{};
        }));
    }
    // Record and view agree on generation 4, so the connection is properly bound again. What is
    // refused is the page asked for under generation 3.
    fake().set_view(group_view(4).build());
    fake().release("group_context_page");
    task.join_blocking();
    EXPECT_EQ(*result, refused(sentences::stale));
}

TEST_F(ContextTest, TheServerAnswersAGroupContextRequest) {
    open_with({group_bound()}, group_view().build());
    fake().answer("group_context_page", json{{"tasks", json::array()}});
    ASSERT_TRUE(start());
    // The page goes out as the service gave it, in compact text with one line feed; no `group_id`
    // is needed for it to pass.
    EXPECT_EQ(exchange(request_line(capability_of('a'), "get_group_context", "{}")),
              R"({"ok":true,"result":{"tasks":[]}})"
              "\n");
}

}  // namespace
}  // namespace torvi_connectors::testing::context_test
