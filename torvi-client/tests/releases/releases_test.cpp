// Release changes end to end against the fake workspace's releases, with real cache files:
// imports, plan updates and comments confirmed against the re-read release, reuse by text and
// by identity, the final rejections and the outages that stay pending, a stored receipt
// resumed without a second command, the history's bounds, and the query cache's answers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "support/release_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/releases/execution.h"
#include "torvi_client/sentences.h"

namespace torvi_client::releases_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReleaseClient;
using torvi::testing::Reply;

// The answer of a change that ends in an error. A saved operation has state and operation_id
// instead, so comparing with this also shows that no operation was returned.
json failed(std::string_view sentence) { return {{"failure", sentence}}; }

// The cache key of a detail query: its text form.
std::string detail_key(const std::string& release, std::int64_t version) {
    // Compared with the stored key as text, so the member order and the lack of spaces matter.
    return R"({"kind":"detail","release_id":")" + release + R"(","plan_version":)" +
           std::to_string(version) + "}";
}

// The cached detail rows' keys, oldest first.
std::string cache_keys(ReleaseClient& client) {
    return client.rows("SELECT query FROM release_queries ORDER BY rowid");
}

// A client with one imported release, confirmed; its id in `release`.
struct Imported : ReleaseClient {
    explicit Imported(int planning_version = 1) : ReleaseClient(planning_version) {
        // Every test built on this starts with one command sent, one journal row, revision 1 and
        // plan version 1; the counts below include them.
        const json saved = mutate(import_plan("spring"));
        // A fatal gtest assertion cannot be used in a constructor, so a failed setup ends the
        // process. A failed answer has no state, and value() then gives the empty text.
        if (saved.value("state", "") != "confirmed") std::abort();
        release = saved["receipt"]["release_id"].get<std::string>();
    }
    std::string release;
};

TEST(Releases, ImportUpdateAndCommentsAreConfirmedAgainstTheReReadRelease) {
    ReleaseClient client;
    const json imported = client.mutate(ReleaseClient::import_plan("spring"));
    ASSERT_EQ(imported["state"], "confirmed") << imported;
    EXPECT_EQ(imported["receipt"]["action"], "created");
    // Absent, not null: a confirmed operation leaves the member out.
    EXPECT_FALSE(imported.contains("error"));
    const std::string release = imported["receipt"]["release_id"];
    EXPECT_EQ(client.coordinator().view()->release_revision, 1);
    // The view handed to listeners must carry the raised revision as well as the coordinator's
    // own.
    EXPECT_EQ(client.published()->release_revision, 1);
    // Confirming re-reads the release and caches that detail under the plan version it confirmed,
    // so the row is there without any query by the user.
    EXPECT_EQ(cache_keys(client), detail_key(release, 1) + ";");

    // The same request without identity is the confirmed operation; nothing is sent.
    EXPECT_EQ(client.mutate(ReleaseClient::import_plan("spring")), imported);
    EXPECT_EQ(client.commands(), 1u);

    // Based on plan version 1, which holds tasks 1 and 2. Task 3 is added and task 2 is deferred;
    // a deferred task keeps its link, so version 2 has three.
    const json updated = client.mutate(ReleaseClient::update_plan(
        release, 1,
        json::array({{{"task_id", ReleaseClient::task(3)}, {"disposition", "planned"},
                      {"reason", "Added late"}},
                     {{"task_id", ReleaseClient::task(2)}, {"disposition", "deferred"},
                      {"reason", "Next time"}}})));
    ASSERT_EQ(updated["state"], "confirmed") << updated;
    EXPECT_EQ(updated["receipt"]["plan_version"], 2);
    const std::string cached =
        client.rows("SELECT data FROM release_queries WHERE query='" +
                    detail_key(release, 2) + "'");
    ASSERT_FALSE(cached.empty());
    const json detail = json::parse(cached.substr(0, cached.size() - 1));
    EXPECT_EQ(detail["plan"]["version"], 2);
    EXPECT_EQ(detail["plan"]["links"].size(), 3u);
    // The import made the revision 1 and this update makes it 2. The detail is stored with the
    // raised number, so it does not count as stale at once.
    EXPECT_EQ(client.rows("SELECT revision FROM release_queries WHERE query='" +
                          detail_key(release, 2) + "'"),
              "2;");

    // A comment on the release as a whole creates no feedback. The one on task 1 below does, and
    // its receipt names it.
    const json plain = client.mutate(ReleaseClient::comment(release, 2));
    ASSERT_EQ(plain["state"], "confirmed") << plain;
    EXPECT_TRUE(plain["receipt"]["feedback_id"].is_null());
    const json on_task = client.mutate(ReleaseClient::comment(release, 2, 1, "Task one is ready"));
    ASSERT_EQ(on_task["state"], "confirmed") << on_task;
    EXPECT_TRUE(on_task["receipt"]["feedback_id"].is_string());
    // One import, one update and two comments. The repeated import added neither a command nor a
    // revision.
    EXPECT_EQ(client.commands(), 4u);
    EXPECT_EQ(client.coordinator().view()->release_revision, 4);
    EXPECT_EQ(client.workspace.releases()[0]["comments"].size(), 2u);
}

TEST(Releases, ACommentIsSearchedOnTwentyFurtherPagesAndNoMore) {
    struct Case {
        std::size_t page;
        std::size_t after;
        bool found;
        std::size_t further_pages;
    };
    // The detail read brings the first comment page. With pages of two and five comments ahead, it
    // holds 1 and 2, the next page 3 and 4, and the second further page 5 and the new one. With
    // pages of one and 20 ahead, the new comment is the 21st and sits on the 20th further page;
    // with 21 ahead it would need one more.
    const Case cases[] = {
        {2, 5, true, 2},     // third page of two
        {1, 20, true, 20},   // the 20th further page is still searched
        {1, 21, false, 20},  // only on the 21st: never fetched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        Imported client;
        client.workspace.release_comment_page(c.page);
        client.workspace.release_comments_after(c.after);
        // The import has already queried the service, so the pages are counted from here.
        const std::size_t queries = client.sent("releases/query").size();
        const json saved = client.mutate(ReleaseClient::comment(client.release, 1));
        if (c.found) {
            EXPECT_EQ(saved["state"], "confirmed") << saved;
        } else {
            // A comment that is not found proves nothing about the command, which the service has
            // accepted. The operation therefore stays pending with the error noted, and can be
            // retried.
            EXPECT_EQ(saved, failed(sentences::resynchronize));
            EXPECT_EQ(client.journal().back()["state"], "pending");
            EXPECT_EQ(client.journal().back()["error"], sentences::resynchronize);
        }
        // The detail read, then the further comment pages.
        EXPECT_EQ(client.sent("releases/query").size() - queries, 1 + c.further_pages);
    }
}

TEST(Releases, AFoundCommentThatDiffersFromTheReceiptIsUnsupported) {
    Imported client;
    // The re-read comment still has the id the receipt names, but another author. Finding the id
    // is not enough; the content has to agree as well.
    client.workspace.tamper("POST", "releases/query", [](json& reply) {
        for (json& comment : reply["comments"]) comment["author_user_id"] =
            "11111111-2222-4333-8444-555555555555";
    });
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1)),
              failed(sentences::unsupported_data));
    // A mismatch in the reply is no rejection by the service, so the operation is not marked
    // failed.
    EXPECT_EQ(client.journal().back()["state"], "pending");
}

TEST(Releases, FinalRejectionsFailTheOperationAndOutagesLeaveItPending) {
    struct Case {
        std::string label;
        std::optional<Reply> answer;
        std::string_view sentence;
        std::string_view state;
    };
    // Where no answer is given, the fake workspace rejects a real request by its own rules; the
    // other replies are injected. A 409 or 422 with a code is final, even when the code is
    // unknown. A 503 or a 404 settles nothing, so the same operation can be tried again.
    const Case cases[] = {
        {"stale plan", std::nullopt, sentences::release_plan_changed, "failed"},
        {"too many links", std::nullopt, sentences::release_link_limit_reached, "failed"},
        {"too many releases", Reply::json(409, R"({"code":"release_capacity_exceeded"})"),
         sentences::release_limit_reached, "failed"},
        {"too many comments", Reply::json(409, R"({"code":"release_comment_capacity_exceeded"})"),
         sentences::release_comment_limit_reached, "failed"},
        {"source conflict", std::nullopt, sentences::release_source_conflict, "failed"},
        {"unknown code", Reply::json(422, R"({"code":"nope"})"), sentences::release_rejected,
         "failed"},
        {"503", Reply::json(503, "{}"), sentences::service_unreachable, "pending"},
        {"404", Reply::json(404, "{}"), sentences::release_planning_unavailable, "pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Imported client;
        json request = ReleaseClient::comment(client.release, 1);
        // The plan is at version 1, so a change based on version 5 cannot apply.
        if (c.label == "stale plan") request = ReleaseClient::update_plan(client.release, 5);
        // The key spring is already imported with other tasks, and that makes it a conflict, not a
        // repeat.
        if (c.label == "source conflict")
            request = ReleaseClient::import_plan("spring", {ReleaseClient::task(3)});
        if (c.label == "too many links") {
            // Two links, then ten more per plan version, at most ten changes a request.
            auto changes = [](int first, int count) {
                json list = json::array();
                for (int n = first; n < first + count; ++n)
                    list.push_back({{"task_id", testing::numbered_uuid(500 + n)},
                                    {"disposition", "planned"},
                                    {"reason", "More"}});
                return list;
            };
            // Each round raises the plan version by one, from 1 to 10. The offsets 10 to 99, and
            // then 200 to 208, never overlap, so each change adds a link: 2 + 9 * 10 = 92 are
            // accepted, and nine more would make 101.
            for (int version = 1; version <= 9; ++version)
                ASSERT_EQ(client.mutate(ReleaseClient::update_plan(client.release, version,
                                                                   changes(version * 10, 10)))
                              ["state"],
                          "confirmed");
            request = ReleaseClient::update_plan(client.release, 10, changes(200, 9));
        }
        // Set after the setup and for one command, so the import and the plan updates above are
        // not touched by it.
        if (c.answer) client.workspace.fault("POST", "releases/commands", *c.answer, 1);
        EXPECT_EQ(client.mutate(request), failed(c.sentence));
        const json row = client.journal().back();
        EXPECT_EQ(row["state"], c.state);
        EXPECT_EQ(row["error"], c.sentence);
        // None of these commands was accepted, so there is no receipt to resume from, not even in
        // the rows that stay pending.
        EXPECT_TRUE(row["receipt"].is_null());
    }
}

TEST(Releases, AStoredReceiptIsConfirmedByARetryThatSendsNoCommand) {
    Imported client;
    // The command gets through and the next query, the confirmation's re-read, fails. The receipt
    // is stored before that read, so it outlives the failure.
    client.workspace.fault("POST", "releases/query", Reply::json(503, "{}"), 1);
    const std::string id = testing::numbered_uuid(7);
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1), id),
              failed(sentences::service_unreachable));
    const json row = client.journal().back();
    EXPECT_EQ(row["state"], "pending");
    EXPECT_EQ(row["receipt"]["action"], "commented");
    EXPECT_EQ(client.commands(), 2u);
    // The revision goes up as soon as the receipt is stored, before the confirmation: the service
    // has changed, so cached replies are out of date whether or not the re-read succeeds.
    EXPECT_EQ(client.coordinator().view()->release_revision, 2);

    // With a receipt in the row the retry goes straight to the re-read. The two commands stay the
    // import and the one comment.
    const json confirmed = client.retry(id);
    EXPECT_EQ(confirmed["state"], "confirmed") << confirmed;
    EXPECT_EQ(confirmed["receipt"], row["receipt"]);
    EXPECT_EQ(client.commands(), 2u);
    EXPECT_EQ(client.workspace.effects(id), 1u);

    // A settled operation: only the identity check reaches the service.
    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(client.retry(id), confirmed);
    const auto requests = client.service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, client.workspace.path("identity"));
}

TEST(Releases, ACacheFailureInsideTheConfirmationLeavesTheReceiptForARetry) {
    Imported client;
    // The confirmation writes the detail row and settles the operation. Refusing the insert makes
    // that write fail after the service has applied the change and the re-read has succeeded.
    client.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON release_queries BEGIN SELECT RAISE(FAIL,'no'); "
        "END");
    const std::string id = testing::numbered_uuid(8);
    const std::string keys = cache_keys(client);
    // The service has the change: it is answered as saved but unconfirmed, never as failed.
    const json answered = client.mutate(ReleaseClient::update_plan(client.release, 1), id);
    // The answer is the operation itself, with its receipt and the error inside, where the outage
    // in the test above gave a plain failure.
    EXPECT_EQ(answered["state"], "pending") << answered;
    EXPECT_EQ(answered["error"], sentences::cache_failed);
    EXPECT_EQ(answered["receipt"]["plan_version"], 2);
    const json row = client.journal().back();
    EXPECT_EQ(row["state"], "pending");
    EXPECT_EQ(row["error"], sentences::cache_failed);
    EXPECT_EQ(row["receipt"]["plan_version"], 2);
    // The failed confirmation left no partial cache row behind.
    EXPECT_EQ(cache_keys(client), keys);

    client.execute("DROP TRIGGER refuse");
    // The retry resumes from the stored receipt, so the commands remain two, the import and the
    // update, and the change is applied once.
    EXPECT_EQ(client.retry(id)["state"], "confirmed");
    EXPECT_EQ(client.commands(), 2u);
    EXPECT_EQ(client.workspace.effects(id), 1u);
    EXPECT_NE(cache_keys(client).find(detail_key(client.release, 2)), std::string::npos);
}

TEST(Releases, TheHistoryKeepsFiftyConfirmedRowsAndEveryFailedAndPendingOne) {
    Imported client;
    // The plan is at version 1, so this becomes the one failed row. The single 503 below leaves
    // the one pending row.
    const json stale = client.mutate(ReleaseClient::update_plan(client.release, 9));
    ASSERT_EQ(stale, failed(sentences::release_plan_changed));
    client.workspace.fault("POST", "releases/commands", Reply::json(503, "{}"), 1);
    ASSERT_EQ(client.mutate(ReleaseClient::comment(client.release, 1))["failure"],
              sentences::service_unreachable);
    // With the import from the setup this makes 51 confirmed rows, one more than are kept. The
    // trim has to run as operations are confirmed, since the cache is not reopened here.
    for (int n = 1; n <= 50; ++n)
        ASSERT_EQ(client.mutate(ReleaseClient::import_plan("key-" + std::to_string(n)))["state"],
                  "confirmed");
    // rows() gives the first column alone, so this checks which states exist; the counts follow
    // separately.
    EXPECT_EQ(client.rows("SELECT state, count(*) FROM release_operations GROUP BY state ORDER "
                          "BY state"),
              "confirmed;failed;pending;");
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_operations WHERE state='confirmed'"),
              "50;");
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_operations"), "52;");
    // The first import, the oldest confirmed row, is gone.
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_operations WHERE "
                          "json_extract(request,'$.source_key')='spring'"),
              "0;");
    // The listing: the pending row and the newest 50 settled ones, oldest first.
    auto listing = client.coordinator().release_operations();
    ASSERT_TRUE(listing.has_value());
    // Settled rows are the failed one and fifty confirmed ones, 51 in all. The failed one is the
    // oldest of them and drops out of the listing, though it stays in the table. The pending row
    // is older than the fifty imports and so comes first.
    ASSERT_EQ(listing->size(), 51u);
    EXPECT_EQ((*listing)[0]["state"], "pending");
    EXPECT_TRUE((*listing)[0]["receipt"].is_null());
    EXPECT_EQ((*listing)[50]["request"]["source_key"], "key-50");
}

TEST(Releases, TenPendingOperationsRefuseANewOneButStillRunTheirOwn) {
    Imported client;
    // Without a count the fault holds for all ten commands. Each comment has its own text, because
    // an equal request would resume the saved operation instead of adding another.
    client.workspace.fault("POST", "releases/commands", Reply::json(503, "{}"));
    for (int n = 1; n <= 10; ++n)
        ASSERT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt,
                                                       "Note " + std::to_string(n)),
                                testing::numbered_uuid(n))["failure"],
                  sentences::service_unreachable);
    // Refused before anything is written: the journal keeps the import and the ten pending
    // comments.
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "Eleventh")),
              failed(sentences::release_operations_pending));
    EXPECT_EQ(client.journal().size(), 11u);
    client.workspace.clear_faults();
    // By text, by identity and by retry the saved ones still execute.
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "Note 1"))
                  ["operation_id"],
              testing::numbered_uuid(1));
    // The identity is already saved with this same text, so it is resumed and the limit on pending
    // operations does not apply.
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "Note 2"),
                            testing::numbered_uuid(2))["state"],
              "confirmed");
    EXPECT_EQ(client.retry(testing::numbered_uuid(3))["state"], "confirmed");
    // None of the three resumed operations added a row.
    EXPECT_EQ(client.journal().size(), 11u);
}

TEST(Releases, IdentitiesAreCanonicalAndBoundToTheirRequest) {
    Imported client;
    const std::string lower = "0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f";
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The identity is given in capitals but stored and answered in lower case, so each spelling
    // below leads to the one row.
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1), upper)["operation_id"],
              lower);
    for (const std::string& spelling : {upper, "{" + lower + "}", "urn:uuid:" + lower}) {
        auto found = client.coordinator().release_operation(spelling);
        ASSERT_TRUE(found.has_value()) << spelling;
        EXPECT_EQ((*found)["operation_id"], lower);
        EXPECT_FALSE(found->contains("error"));
        EXPECT_EQ(client.retry(spelling)["state"], "confirmed");
    }
    // The tables are compared as a whole from here on: no refusal below may write anything.
    const std::string rows = client.tables();
    // The identity belongs to a comment with another text. It is refused rather than answered with
    // the saved operation, which would hide that this text was never sent.
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "Other"), lower),
              failed(sentences::release_identity_taken));
    EXPECT_EQ(client.tables(), rows);
    // An unknown identity is a valid question with the answer null, while text that is no UUID is
    // an error. A retry needs a row to work on, so there the unknown identity fails too.
    EXPECT_EQ(client.coordinator().release_operation(testing::numbered_uuid(99)).value(), json());
    EXPECT_EQ(client.coordinator().release_operation("not-a-uuid").error().sentence(),
              sentences::release_identity_taken);
    EXPECT_EQ(client.retry(testing::numbered_uuid(99)),
              failed(sentences::release_operation_unavailable));

    // Held lock: a bad request and a bad identity are refused before it is tried.
    {
        // With the lock taken by the test, whatever reaches it is answered with
        // release_change_in_progress. Any other sentence shows that its check ran earlier.
        auto held = client.coordinator().try_lock(OperationLock::release);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1), "nope"),
                  failed(sentences::release_identity_taken));
        EXPECT_EQ(client.retry("nope"), failed(sentences::release_identity_taken));
        json empty = ReleaseClient::comment(client.release, 1, std::nullopt, " ");
        // rfind with position 0 tests for a prefix; the text of one space is refused by the
        // request's own validation.
        EXPECT_EQ(client.mutate(empty)["failure"].get<std::string>().rfind("invalid_", 0), 0u);
        EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "New")),
                  failed(sentences::release_change_in_progress));
        // Even a settled operation needs the lock for its retry, although there is nothing left to
        // execute.
        EXPECT_EQ(client.retry(lower), failed(sentences::release_change_in_progress));
    }
    EXPECT_EQ(client.tables(), rows);
}

TEST(Releases, ASecondChangeIsRefusedWhileTheFirstIsHeld) {
    Imported client;
    // The first change is stopped at the service with its command on the way, so it still holds
    // the release lock.
    client.workspace.hold_before("POST", "releases/commands", "first", 1);
    json first;
    std::thread changing([&] { first = client.mutate(ReleaseClient::comment(client.release, 1)); });
    // Until the command has arrived the first change might not have the lock yet, and the second
    // could win it.
    ASSERT_TRUE(client.service.wait_for_held("first", 1, 20s));
    EXPECT_EQ(client.mutate(ReleaseClient::comment(client.release, 1, std::nullopt, "Second")),
              failed(sentences::release_change_in_progress));
    client.service.release("first");
    // The thread writes first, so it has to be joined before first is read.
    changing.join();
    EXPECT_EQ(first["state"], "confirmed") << first;
    // The import and the first comment. The refused change left no row that a later retry could
    // send.
    EXPECT_EQ(client.journal().size(), 2u);
}

TEST(Releases, TheRevisionStopsAtItsLargestValue) {
    ReleaseClient client;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // One more step would overflow the signed number. The revision stays where it is instead, and
    // the import is still confirmed.
    client.given([](ClientView& view) { view.release_revision = kLargest; });
    EXPECT_EQ(client.mutate(ReleaseClient::import_plan("spring"))["state"], "confirmed");
    EXPECT_EQ(client.coordinator().view()->release_revision, kLargest);
    // The value in the file must have stopped there too, not just the one in memory.
    client.reopen();
    EXPECT_EQ(client.coordinator().view()->release_revision, kLargest);
}

TEST(Releases, AFailedRevisionSavePublishesNothing) {
    ReleaseClient client;
    (void)client.published();
    // Both ways of writing the row are refused, so the save fails whether it updates or inserts.
    client.execute(
        "CREATE TRIGGER refuse BEFORE UPDATE ON canonical BEGIN SELECT RAISE(FAIL,'no'); END; "
        "CREATE TRIGGER refuse_new BEFORE INSERT ON canonical BEGIN SELECT RAISE(FAIL,'no'); END");
    // Called directly, so the failed save is the sole cause of the error and no service reply is
    // involved.
    const auto raised = releases::invalidate_releases(client.coordinator());
    ASSERT_FALSE(raised.has_value());
    EXPECT_EQ(raised.error().sentence(), sentences::cache_failed);
    // The view in memory changes after the save, not before it; otherwise it would be ahead of the
    // file.
    EXPECT_EQ(client.coordinator().view()->release_revision, 0);
    // The call at the top took whatever was waiting to be published, so a view found here would
    // come from the failed raise.
    EXPECT_FALSE(client.published().has_value());
}

TEST(Releases, PreviewsAskOnlyForImports) {
    Imported client;
    // Updates and comments have no preview. They are turned down before anything is sent, as the
    // empty request list below shows.
    EXPECT_EQ(client.preview(ReleaseClient::update_plan(client.release, 1)),
              failed(sentences::release_rejected));
    EXPECT_EQ(client.preview(ReleaseClient::comment(client.release, 1)),
              failed(sentences::release_rejected));
    EXPECT_TRUE(client.sent("releases/preview").empty());
    EXPECT_EQ(client.preview(ReleaseClient::import_plan("autumn")),
              (json{{"action", "create"}, {"ready", true}}));
    // The same key with the same tasks is the release that exists. The same key with another task
    // is a conflict, and the answer names the release and its plan version.
    EXPECT_EQ(client.preview(ReleaseClient::import_plan("spring"))["action"], "existing");
    EXPECT_EQ(client.preview(ReleaseClient::import_plan("spring", {ReleaseClient::task(3)})),
              (json{{"action", "conflict"},
                    {"ready", false},
                    {"release_id", client.release},
                    {"plan_version", 1}}));
    // A preview changes nothing, so it carries no operation identity and leaves no journal row;
    // the one row is the import of the setup.
    for (const auto& request : client.sent("releases/preview"))
        EXPECT_EQ(request.header("Idempotency-Key"), std::nullopt);
    EXPECT_EQ(client.journal().size(), 1u);
    // The number 1 is not taken for true: the member must be a boolean, or the whole reply is
    // refused.
    client.workspace.tamper("POST", "releases/preview", [](json& reply) { reply["ready"] = 1; });
    EXPECT_EQ(client.preview(ReleaseClient::import_plan("autumn")),
              failed(sentences::unsupported_data));
}

}  // namespace
}  // namespace torvi_client::releases_test
