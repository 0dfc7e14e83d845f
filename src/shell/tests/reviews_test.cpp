// The review commands through the command table and the control functions, against the fake
// workspace's review model on loopback: queries online, offline and one after the other; a
// change saved once and not sent twice; the journal's identity and cap rules; the retry of
// each kind and state on both routes; and the history's pages and single reads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/review_shell.h"
#include "torvi/json/record.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/review_seed.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"

namespace torvi::shell::reviews_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReviewShell;
using testing::failure;
using testing::upper;
using torvi::testing::FakeWorkspace;
using torvi::testing::Reply;
using torvi::testing::ReviewSeed;
namespace client_sentences = torvi_client::sentences;

// Expected both as the error beside cached data and as the plain failure of a query that has
// nothing cached.
const std::string kUnreachable = "Cannot reach the workspace service. Changes remain on this device.";
// The agent route's refusal by kind. It is expected for decide_review and set_thread_resolution,
// whatever state the saved operation is in.
const std::string kAgentRetry =
    "Review decisions and thread resolution are unavailable through the local agent interface.";

class ReviewCommands : public ::testing::Test {
  protected:
    // Skipping returns from SetUp before the shell is built, and the test body then does not run,
    // so the bodies may dereference the optional without a check.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        reviews.emplace();
    }
    // Optional so that the shell can be built in SetUp, after the session bus check, rather than
    // together with the fixture.
    std::optional<ReviewShell> reviews;
};

TEST_F(ReviewCommands, QueriesAnswerOnlineFromTheCacheOfflineAndOneAfterTheOther) {
    ReviewShell& r = *reviews;
    const json repositories = {{"kind", "repositories"}};
    // This answer does two jobs: it fills the cache and is kept for comparison with the offline
    // answer below.
    const json online = r.query(repositories);
    ASSERT_EQ(online["stale"], false) << online.dump();
    EXPECT_TRUE(online["error"].is_null());
    EXPECT_EQ(online["data"]["items"].size(), 2u) << online.dump();
    // A rule failure is the query's code, with nothing sent.
    const std::size_t sent = r.posts("reviews/query");
    // A "before" of 0 breaks the pagination rule. The count of posts stays the same, which shows
    // the check is made on this side.
    EXPECT_EQ(r.query({{"kind", "task"}, {"task_id", ReviewSeed::kTask}, {"before", 0},
                       {"watermark", nullptr}}),
              failure("invalid_review_pagination"));
    EXPECT_EQ(r.posts("reviews/query"), sent);

    Reply dropped;
    dropped.drop = true;
    // No count is given, so the fault lasts until clear_faults and covers both offline queries.
    r.workspace.fault("POST", "reviews/query", dropped);
    // The cached data comes back whole, marked stale and with the reason beside it; it is not
    // turned into a failure.
    EXPECT_EQ(r.query(repositories),
              (json{{"data", online["data"]}, {"error", kUnreachable}, {"stale", true}}));
    // This checkpoint has not been queried before, so there is no cached answer to fall back on
    // and the query fails outright.
    EXPECT_EQ(r.query({{"kind", "checkpoint"}, {"checkpoint_id", ReviewSeed::kCheckpoint}}),
              failure(kUnreachable));
    r.workspace.clear_faults();

    // Two queries issued together: the second reaches the service once the first answered.
    r.workspace.hold_before("POST", "reviews/query", "first", 1);
    std::future<json> first = std::async(std::launch::async, [&r, repositories] {
        return r.query(repositories);
    });
    // Waits until the first query is held at the service. Without this the second could be issued
    // first and the counts below would mean nothing.
    ASSERT_TRUE(r.service.wait_for_held("first", 1, 20s));
    // The held query is already in this count, so the second one brings the total to before + 1 at
    // the end.
    const std::size_t before = r.posts("reviews/query");
    std::future<json> second = std::async(std::launch::async, [&r] {
        return r.query({{"kind", "heads"}, {"task_id", ReviewSeed::kTask}});
    });
    // Gives the second query time to reach the service if nothing held it back; the unchanged
    // count then shows that it is waiting for the first.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.posts("reviews/query"), before);
    r.service.release("first");
    // Being held did not make the first query fall back to the cache: it still answers as fresh.
    EXPECT_EQ(first.get()["stale"], false);
    EXPECT_TRUE(second.get()["data"]["items"].is_array());
    EXPECT_EQ(r.posts("reviews/query"), before + 1);
}

TEST_F(ReviewCommands, AChangeIsSavedOnceAndItsIdentityAndTheCapAreKept) {
    ReviewShell& r = *reviews;
    // No operation id is passed, so the command has to settle the identity itself. The id it
    // returns is used below.
    const json first = r.mutate(ReviewSeed::comment());
    ASSERT_EQ(first["state"], "confirmed") << first.dump();
    EXPECT_FALSE(first.contains("error"));
    const std::size_t sent = r.posts("reviews/commands");
    // The same request again gives back the saved answer without another post. This is why later
    // steps vary the text or key whenever they need a new operation.
    EXPECT_EQ(r.mutate(ReviewSeed::comment()), first);
    EXPECT_EQ(r.posts("reviews/commands"), sent);

    // An identity of another request: refused, the saved operation as it was.
    const std::string id = first["operation_id"];
    // Taken before the two refusals and compared after them, to show that neither added or altered
    // an entry.
    const json journal = r.call("review_operations");
    EXPECT_EQ(r.mutate(ReviewSeed::comment("Another line"), id),
              failure(client_sentences::operation_identity_taken));
    // Text that is not a UUID gets the same sentence as an id that belongs to another request.
    EXPECT_EQ(r.mutate(ReviewSeed::comment(), "not-an-id"),
              failure(client_sentences::operation_identity_taken));
    EXPECT_EQ(r.call("review_operations"), journal);
    EXPECT_EQ(r.posts("reviews/commands"), sent);

    // Ten pending: a new change refused, a retry of one still runs.
    r.workspace.fault("POST", "reviews/commands", Reply::json(503, ""));
    // Filled from the journal, because the failed sends return only a sentence and no operation
    // id.
    std::vector<std::string> pending;
    for (int i = 0; i < 10; ++i) {
        // The keys run from r0 to r9 and must differ: a repeated request would be matched to its
        // saved operation, and the count would stop short of ten.
        const std::string key = "github.com/acme/r" + std::to_string(i);
        EXPECT_EQ(r.mutate(ReviewSeed::register_repository(key, "R")),
                  failure(client_sentences::service_unreachable));
    }
    // The journal also holds the confirmed comment from the start of the test, so it lists eleven
    // operations, of which ten are pending.
    for (const json& item : r.call("review_operations"))
        if (item["state"] == "pending") pending.push_back(item["operation_id"]);
    ASSERT_EQ(pending.size(), 10u);
    // The eleventh change, r10, is refused by the cap, with a different sentence from the
    // unreachable service although the fault is still active.
    EXPECT_EQ(r.mutate(ReviewSeed::register_repository("github.com/acme/r10", "R")),
              failure(client_sentences::review_operations_pending));
    r.workspace.clear_faults();
    // All ten places are still taken at this point, so a retry must not be counted as a new
    // change. The list runs oldest first, which makes index 3 the registration of r3.
    const json retried = r.retry(pending[3]);
    EXPECT_EQ(retried["state"], "confirmed") << retried.dump();
    // The operation was sent twice, first answered with 503 and then confirmed, but took effect
    // once.
    EXPECT_EQ(r.workspace.effects(pending[3]), 1u);

    // A confirmed operation comes back unchanged from both routes, nothing sent.
    const std::size_t now = r.posts("reviews/commands");
    EXPECT_EQ(r.retry(pending[3]), retried);
    EXPECT_EQ(r.agent_retry(pending[3]), retried);
    EXPECT_EQ(r.posts("reviews/commands"), now);
    // A well-formed id that names no saved operation is "unavailable"; "nope" below is not an id
    // at all and gets the identity sentence instead.
    EXPECT_EQ(r.retry("3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69"),
              failure(client_sentences::review_operation_unavailable));
    EXPECT_EQ(r.agent_retry("3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69"),
              failure(client_sentences::review_operation_unavailable));
    EXPECT_EQ(r.agent_retry("nope"), failure(client_sentences::operation_identity_taken));
}

TEST_F(ReviewCommands, AHeldReviewLockRefusesTheAgentRetryAndReleasesItOnARefusal) {
    ReviewShell& r = *reviews;
    (void)r.query({{"kind", "request"}, {"request_id", ReviewSeed::kRequest}});
    // The count of 1 limits the fault to the first send, which leaves the decision saved as
    // pending.
    r.workspace.fault("POST", "reviews/commands", Reply::json(503, ""), 1);
    EXPECT_EQ(r.mutate(ReviewSeed::decide_review()), failure(client_sentences::service_unreachable));
    const std::string id = r.call("review_operations")[0]["operation_id"];
    // The coordinator of the running state, so the lock taken below is the same one the agent
    // retry tries to take.
    auto coordinator = r.shell.runtime.block_on(r.shell.app->state().coordinator());
    ASSERT_TRUE(coordinator);
    {
        // The guard lives only in this block. While it is held the retry reports a change in
        // progress, although this kind would be refused anyway, so the lock is tried before the
        // kind is examined.
        auto held = coordinator->try_lock(torvi_client::OperationLock::review);
        ASSERT_TRUE(held);
        EXPECT_EQ(r.agent_retry(id), failure(client_sentences::review_change_in_progress));
    }
    // With the lock free, the same call reaches the check by kind. A refusal that kept the lock
    // would make the try_lock after it fail.
    EXPECT_EQ(r.agent_retry(id), failure(kAgentRetry));
    // The refusal let the review lock go.
    EXPECT_TRUE(coordinator->try_lock(torvi_client::OperationLock::review));
}

// Which saved operations each route sends again, by kind and state.
TEST(ReviewRetry, EachKindAndStateOnBothRoutes) {
    // This test does not use the fixture, since it needs a new shell for each kind, so it repeats
    // the session bus check.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    // agent_may_retry selects both the route that confirms the operation and the answer expected
    // from the agent afterwards.
    struct Kind {
        const char* name;
        json request;
        bool agent_may_retry;
    };
    // Add a row here for a new kind of request. The first four may be sent again by the agent; the
    // last two may be retried only through the interface.
    const Kind kinds[] = {
        {"comment", ReviewSeed::comment(), true},
        {"request_review", ReviewSeed::request_review(), true},
        {"register_repository", ReviewSeed::register_repository(), true},
        {"publish", ReviewSeed::publish(), true},
        {"decide_review", ReviewSeed::decide_review(), false},
        {"set_thread_resolution", ReviewSeed::set_thread_resolution(), false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A new shell has an empty journal, so the single entry listed below must be this kind's
        // operation.
        ReviewShell r;
        (void)r.query({{"kind", "request"}, {"request_id", ReviewSeed::kRequest}});
        // Pending: the first send goes unanswered.
        r.workspace.fault("POST", "reviews/commands", Reply::json(503, ""), 1);
        // Sent through the coordinator rather than the mutate_review command, because that command
        // refuses a publish request and the table includes one.
        const json unsent = r.coordinator_mutate(kind.request);
        EXPECT_EQ(unsent, failure(client_sentences::service_unreachable));
        const json listed = r.call("review_operations");
        ASSERT_EQ(listed.size(), 1u) << listed.dump();
        const std::string id = listed[0]["operation_id"];
        ASSERT_EQ(listed[0]["state"], "pending");
        const std::size_t sent = r.posts("reviews/commands");

        json confirmed;
        // An allowed kind is confirmed by the agent itself. For the others the refusal must post
        // nothing and leave the operation pending, and the interface then confirms that same
        // operation.
        if (kind.agent_may_retry) {
            confirmed = r.agent_retry(id);
        } else {
            EXPECT_EQ(r.agent_retry(id), failure(kAgentRetry));
            EXPECT_EQ(r.posts("reviews/commands"), sent);
            EXPECT_EQ(r.call("review_operations")[0]["state"], "pending");
            confirmed = r.retry(id);
        }
        ASSERT_EQ(confirmed["state"], "confirmed") << confirmed.dump();
        // One effect for the operation id, though it was posted twice: the 503 first, the retry
        // second.
        EXPECT_EQ(r.workspace.effects(id), 1u);

        // Confirmed: unchanged through the interface; through the agent too, or refused.
        const std::size_t after = r.posts("reviews/commands");
        EXPECT_EQ(r.retry(id), confirmed);
        // A refused kind stays refused once confirmed, so the agent route looks at the kind before
        // it looks at the state.
        EXPECT_EQ(r.agent_retry(id), kind.agent_may_retry ? confirmed : failure(kAgentRetry));
        EXPECT_EQ(r.posts("reviews/commands"), after);
    }

    // Failed (a coded rejection without receipt): unchanged on both routes, nothing sent.
    ReviewShell r;
    json stale = ReviewSeed::comment();
    // Only the task version differs from the seed comment that is confirmed elsewhere, and that is
    // enough for the service to reject it. The outcome is read from the journal, so the answer of
    // the call is dropped.
    stale["task_version"] = 2;
    (void)r.mutate(stale);
    const json failed = r.call("review_operations")[0];
    ASSERT_EQ(failed["state"], "failed") << failed.dump();
    const std::string id = failed["operation_id"];
    const std::size_t sent = r.posts("reviews/commands");
    // A failed operation is final: retrying returns it as saved and does not post it again, unlike
    // a pending one.
    const json retried = r.retry(id);
    EXPECT_EQ(retried["state"], "failed") << retried.dump();
    EXPECT_EQ(r.agent_retry(id), retried);
    EXPECT_EQ(r.posts("reviews/commands"), sent);
}

TEST_F(ReviewCommands, TheHistoryPagesAndSingleReadsWithoutSnapshots) {
    ReviewShell& r = *reviews;
    std::vector<std::string> comments;
    for (int i = 1; i <= 20; ++i) {
        // The text has to differ each time, or the request would be taken for one already saved.
        const json saved = r.mutate(ReviewSeed::comment("Line " + std::to_string(i)));
        ASSERT_EQ(saved["state"], "confirmed") << saved.dump();
        comments.push_back(saved["operation_id"]);
    }
    const auto page = [&r](json arguments) { return r.call("review_operations_page", arguments); };
    // Twenty operations fill the page exactly, yet there is no cursor: next_before is set only
    // when something older remains.
    const json twenty = page({{"taskId", ReviewSeed::kTask}});
    ASSERT_EQ(twenty["operations"].size(), 20u);
    EXPECT_TRUE(twenty["next_before"].is_null());

    // A registration belongs to no task. It is therefore missing from the task's pages below but
    // counted in the page over everything.
    const json registration = r.mutate(ReviewSeed::register_repository());
    ASSERT_EQ(registration["state"], "confirmed") << registration.dump();
    // Publishing goes through the coordinator, whose answer still carries the snapshot. That gives
    // the later checks something that must have been removed.
    const json published = r.coordinator_mutate(ReviewSeed::publish());
    ASSERT_EQ(published["state"], "confirmed") << published.dump();
    ASSERT_TRUE(published["request"].contains("snapshot"));
    const std::string publication = published["operation_id"];

    // 21 of the task (its id in another UUID spelling matched canonically): the 20th item's
    // row next.
    const json full = page({{"taskId", "{" + ReviewSeed::kTask + "}"}});
    ASSERT_EQ(full["operations"].size(), 20u);
    EXPECT_EQ(full["operations"][0]["operation_id"], publication);
    EXPECT_EQ(full["operations"][19]["operation_id"], comments[1]);
    EXPECT_EQ(full["next_before"], r.row_of(comments[1]));
    // The cursor excludes its own row: passing the row of comments[1] starts the next page at
    // comments[0], with nothing repeated or lost.
    const json rest = page({{"taskId", ReviewSeed::kTask}, {"before", full["next_before"]}});
    ASSERT_EQ(rest["operations"].size(), 1u);
    EXPECT_EQ(rest["operations"][0]["operation_id"], comments[0]);
    EXPECT_TRUE(rest["next_before"].is_null());

    // Over every task and registration: the registration among them, newest first.
    const json all = page(json::object());
    // There are 22 operations now. The registration was saved just before the publication, so it
    // is item 1, and its task_id is null rather than absent.
    ASSERT_EQ(all["operations"].size(), 20u);
    EXPECT_EQ(all["operations"][1]["operation_id"], registration["operation_id"]);
    EXPECT_TRUE(all["operations"][1]["task_id"].is_null());
    const json registrations = r.call("review_registration_operations_page");
    ASSERT_EQ(registrations["operations"].size(), 1u) << registrations.dump();
    EXPECT_EQ(registrations["operations"][0]["operation_id"], registration["operation_id"]);
    EXPECT_TRUE(registrations["next_before"].is_null());

    // The cursor.
    for (const int before : {0, -1})
        EXPECT_EQ(page({{"before", before}}), failure(client_sentences::review_cursor_invalid));
    // A cursor of 1 is valid but has no row before it, so the answer is an empty page and not the
    // cursor failure.
    EXPECT_EQ(page({{"before", 1}}), (json{{"next_before", nullptr}, {"operations", json::array()}}));

    // Newest twenty, oldest first; list items carry all seven keys, no snapshot anywhere.
    const json newest = r.call("review_operations");
    // Of the 22 saved operations the two oldest drop out. The order is the reverse of the pages,
    // which puts the publication last, at index 19.
    ASSERT_EQ(newest.size(), 20u);
    EXPECT_EQ(newest[19]["operation_id"], publication);
    for (const json& item : newest) {
        EXPECT_EQ(item.size(), 7u) << item.dump();
        EXPECT_FALSE(item["request"].contains("snapshot"));
    }
    // In the list a missing error is a null value under its key; the single read below leaves the
    // key out instead.
    EXPECT_TRUE(newest[19]["error"].is_null());

    // Single reads: absent keys left out, no snapshot, refusals by task and kind.
    const json single = r.call("review_operation",
                               {{"taskId", "{" + ReviewSeed::kTask + "}"}, {"operationId", upper(publication)}});
    // The id was passed in upper case and the task in braces, but the answer carries the id in its
    // saved spelling.
    EXPECT_EQ(single["operation_id"], publication) << single.dump();
    EXPECT_FALSE(single["request"].contains("snapshot"));
    EXPECT_FALSE(single.contains("error"));
    // A registration has no task, so asking for it under one is refused as belonging to another
    // task.
    EXPECT_EQ(r.call("review_operation", {{"taskId", ReviewSeed::kTask},
                                          {"operationId", registration["operation_id"]}}),
              failure(client_sentences::review_operation_other_task));
    // An unknown operation is a successful null here, whereas retrying an unknown one is a
    // failure. Callers must handle both.
    EXPECT_EQ(r.call("review_operation", {{"taskId", ReviewSeed::kTask},
                                          {"operationId", "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69"}}),
              json(nullptr));
    EXPECT_EQ(r.call("review_operation", {{"taskId", "task"}, {"operationId", publication}}),
              failure(client_sentences::review_rejected));
    // Both spellings of the id must find the same registration, so the two whole answers are
    // compared.
    EXPECT_EQ(r.call("review_registration_operation", {{"operationId", registration["operation_id"]}}),
              r.call("review_registration_operation",
                     {{"operationId", upper(registration["operation_id"])}}));
    // The publication exists but belongs to a task, so this read refuses it instead of answering
    // null.
    EXPECT_EQ(r.call("review_registration_operation", {{"operationId", publication}}),
              failure(client_sentences::review_operation_not_registration));
    EXPECT_EQ(r.call("review_registration_operation", {{"operationId", "nope"}}),
              failure(client_sentences::operation_identity_taken));
}

}  // namespace
}  // namespace torvi::shell::reviews_test
