// The comment outbox: queuing under an operation id with its checks and its reuse, and the
// flush that sends each queued comment in order, marks rejections, keeps unreachable rows
// pending and records the receipts of accepted ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/sentences.h"

namespace torvi_client::outbox_test {
namespace {

using nlohmann::json;
using torvi::testing::RecordedRequest;
using torvi::testing::Reply;

const std::string kSeven = "00000000-0000-4000-8000-0000000000a7";
const std::string kThree = "00000000-0000-4000-8000-0000000000a3";
const std::string kBraced = "{00000000-0000-4000-8000-0000000000b1}";

std::string op(int n) { return testing::numbered_uuid(900 + n); }

json seed() {
    const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
    return {{"tasks",
             {{{"id", kSeven}, {"workspace_id", workspace}, {"title", "Seven"}, {"version", 7}},
              {{"id", kThree}, {"workspace_id", workspace}, {"title", "Three"}, {"version", 3}},
              {{"id", kBraced}, {"workspace_id", workspace}, {"title", "Braced"}, {"version", 1}}}}};
}

class Outbox : public ::testing::Test, protected testing::WorkspaceClient {
  protected:
    Outbox() : WorkspaceClient(seed()) {}
    void SetUp() override {
        ASSERT_EQ(snapshot(), "ok");
        (void)published();
    }

    // "ok", or the failure's sentence.
    std::string add(const std::string& task, const std::string& body,
                    std::optional<std::string> operation = std::nullopt) {
        auto view = operation ? coordinator().add_feedback_with_id(task, body, *operation)
                              : coordinator().add_feedback(task, body);
        return view ? "ok" : view.error().sentence();
    }
    std::string flush() {
        auto done = runtime.block_on(coordinator().flush());
        return done ? "ok" : done.error().sentence();
    }
    // Each outbox row as "id state error feedback".
    std::string outbox() {
        return rows("SELECT id||' '||state||' '||coalesce(error,'-')||' '||"
                    "iif(feedback_id IS NULL,'-','accepted') FROM outbox ORDER BY rowid");
    }
    std::vector<RecordedRequest> posts() {
        std::vector<RecordedRequest> posted;
        for (RecordedRequest& request : service.requests())
            if (request.method == "POST") posted.push_back(std::move(request));
        return posted;
    }
    std::string feedback_path(const std::string& task) {
        return workspace.path("tasks/" + task + "/feedback");
    }
    // Gives the cached task of that id another version, as an earlier state would have left it.
    void cached_version(const std::string& task, const json& version) {
        given([&](ClientView& view) {
            for (ServerRow& row : view.tasks)
                if (row["id"] == task) row["version"] = version;
        });
    }
};

TEST_F(Outbox, CommentsGoOutInQueueOrderWithTheirExactBodyAndHeadersAndOneKeyEach) {
    const std::string body = "Line \"one\"\n\tdone \xE2\x9C\x93 a\\b/c";
    ASSERT_EQ(add(kSeven, body, op(1)), "ok");
    ASSERT_EQ(add(kThree, "Second", op(2)), "ok");
    ASSERT_EQ(flush(), "ok");

    std::vector<RecordedRequest> sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, feedback_path(kSeven));
    EXPECT_EQ(sent[0].body, "{\"anchor\":{\"kind\":\"task\",\"task_id\":\"" + kSeven +
                                "\",\"task_version\":7},\"body\":\"Line \\\"one\\\"\\n\\tdone "
                                "\xE2\x9C\x93 a\\\\b/c\"}");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + workspace.token());
    EXPECT_EQ(sent[0].header("Idempotency-Key"), op(1));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].target, feedback_path(kThree));
    EXPECT_EQ(sent[1].header("Idempotency-Key"), op(2));

    // Accepted, receipted, and still queued until a save sees the feedback rows.
    const SharedView accepted = coordinator().view();
    ASSERT_EQ(accepted->feedback_receipts.size(), 2u);
    EXPECT_EQ(accepted->feedback_receipts[0].operation_id, op(1));
    EXPECT_EQ(accepted->feedback_receipts[0].task_id, kSeven);
    EXPECT_TRUE(torvi::uuid::is_uuid_text(accepted->feedback_receipts[0].feedback_id));
    EXPECT_EQ(outbox(), op(1) + " pending - accepted;" + op(2) + " pending - accepted;");
    EXPECT_TRUE(published().has_value());

    // Sent again under the same keys; the service applies each once.
    ASSERT_EQ(flush(), "ok");
    sent = posts();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].header("Idempotency-Key"), op(1));
    EXPECT_EQ(sent[2].body, sent[0].body);
    EXPECT_EQ(sent[3].header("Idempotency-Key"), op(2));
    EXPECT_EQ(workspace.effects(op(1)), 1u);
    EXPECT_EQ(workspace.effects(op(2)), 1u);

    // The first save whose feedback holds them: the rows leave, the receipts stay.
    ASSERT_EQ(snapshot(), "ok");
    EXPECT_EQ(outbox(), "");
    const SharedView settled = coordinator().view();
    EXPECT_TRUE(settled->pending.empty());
    EXPECT_EQ(settled->feedback_receipts, accepted->feedback_receipts);
    ASSERT_EQ(settled->feedback.size(), 2u);
    EXPECT_EQ(settled->feedback[0]["body"], body);
    EXPECT_EQ(rows("SELECT operation_id FROM feedback_receipts ORDER BY rowid"),
              op(1) + ";" + op(2) + ";");
}

TEST_F(Outbox, ABracedTaskIdTravelsAsOneEncodedPathSegment) {
    ASSERT_EQ(add(kBraced, "Braced", op(1)), "ok");
    ASSERT_EQ(flush(), "ok");
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].target,
              feedback_path("%7B00000000-0000-4000-8000-0000000000b1%7D"));
    EXPECT_EQ(workspace.effects(op(1)), 1u);
}

TEST_F(Outbox, ARejectionMarksOnlyItsRowFailedAndTheNextRowIsStillSent) {
    struct Case {
        const char* name;
        Reply reply;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"409", Reply::json(409, R"({"code":"stale_task_version"})"), sentences::change_conflicted},
        {"422", Reply::json(422, R"({"code":"invalid_command"})"), sentences::request_rejected},
        {"redirect", Reply::redirect(307, "http://127.0.0.1:1/"), sentences::redirects_disabled},
        {"not JSON", Reply::json(201, "feedback"), sentences::unsupported_data},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rejected = op(++n);
        const std::string next = op(++n);
        workspace.fault("POST", feedback_path(kSeven), c.reply, 1);
        ASSERT_EQ(add(kSeven, "Rejected", rejected), "ok");
        ASSERT_EQ(add(kThree, "Sent", next), "ok");
        (void)published();
        EXPECT_EQ(flush(), "ok");
        EXPECT_EQ(rows("SELECT state||' '||error FROM outbox WHERE id='" + rejected + "'"),
                  "failed " + std::string(c.sentence) + ";");
        EXPECT_EQ(workspace.effects(next), 1u);
        const auto view = published();
        ASSERT_TRUE(view.has_value());
        const auto shown = std::find_if(view->pending.begin(), view->pending.end(),
                                        [&](const PendingComment& p) { return p.id == rejected; });
        ASSERT_NE(shown, view->pending.end());
        EXPECT_EQ(shown->state, "failed");
        EXPECT_EQ(shown->error, std::string(c.sentence));
    }
    // A failed row is not sent again.
    const std::size_t before = posts().size();
    EXPECT_EQ(flush(), "ok");
    EXPECT_EQ(posts().size(), before + 4);  // only the four accepted ones
}

TEST_F(Outbox, AnUnreachableServiceOrRevokedAccessStopsTheFlushWithEveryRowUnchanged) {
    Reply dropped;
    dropped.drop = true;
    struct Case {
        const char* name;
        std::function<void(torvi::testing::FakeWorkspace&)> arm;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"a dropped connection",
         [&](auto& w) { w.fault("POST", "tasks/*/feedback", dropped, 1); },
         sentences::service_unreachable},
        {"dropped after applying",
         [](auto& w) {
             w.fault_after("POST", "tasks/*/feedback", [](Reply r) {
                 r.drop = true;
                 return r;
             }, 1);
         },
         sentences::service_unreachable},
        {"503", [](auto& w) { w.fault("POST", "tasks/*/feedback", Reply::json(503, "{}"), 1); },
         sentences::service_unreachable},
        {"401", [](auto& w) { w.fault("POST", "tasks/*/feedback", Reply::json(401, "{}"), 1); },
         sentences::access_revoked},
        {"403", [](auto& w) { w.fault("POST", "tasks/*/feedback", Reply::json(403, "{}"), 1); },
         sentences::access_revoked},
    };
    ASSERT_EQ(add(kSeven, "First", op(1)), "ok");
    ASSERT_EQ(add(kThree, "Second", op(2)), "ok");
    const std::string before = tables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm(workspace);
        const std::size_t sent = posts().size();
        EXPECT_EQ(flush(), std::string(c.sentence));
        EXPECT_EQ(posts().size(), sent + 1);  // the later row was not sent
        EXPECT_EQ(tables(), before);
    }
    // The service comes back: both go, each applied once.
    EXPECT_EQ(flush(), "ok");
    EXPECT_EQ(workspace.effects(op(1)), 1u);
    EXPECT_EQ(workspace.effects(op(2)), 1u);
}

TEST_F(Outbox, AClosedPortLeavesTheQueueAsItWas) {
    std::string closed_origin;
    {
        torvi::testing::FakeService gone;
        closed_origin = gone.origin();
    }
    testing::CacheFile other;
    OpenOptions options;
    options.http.allow_plain_loopback = true;
    Profile elsewhere = profile();
    elsewhere.server_url = closed_origin;
    auto unreachable = Coordinator::open(other.path(), elsewhere, options);
    ASSERT_TRUE(unreachable.has_value());
    {
        auto cache = unreachable->lock_cache();
        ClientView view = *cache->view;
        view.tasks = coordinator().view()->tasks;
        cache->view = std::make_shared<const ClientView>(std::move(view));
    }
    ASSERT_TRUE(unreachable->add_feedback_with_id(kSeven, "First", op(1)).has_value());
    ASSERT_TRUE(unreachable->add_feedback_with_id(kThree, "Second", op(2)).has_value());
    auto done = runtime.block_on(unreachable->flush());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().sentence(), sentences::service_unreachable);
    const SharedView view = unreachable->view();
    ASSERT_EQ(view->pending.size(), 2u);
    for (const PendingComment& pending : view->pending) {
        EXPECT_EQ(pending.state, "pending");
        EXPECT_EQ(pending.error, std::nullopt);
    }
}

TEST_F(Outbox, AnAcceptanceWithoutAUuidFeedbackIdLeavesTheRowPending) {
    for (const char* body : {"{}", R"({"feedback_id":"nope"})", R"({"feedback_id":5})", "[]"}) {
        SCOPED_TRACE(body);
        workspace.fault_after("POST", "tasks/*/feedback",
                              [body = std::string(body)](Reply r) {
                                  r.body = body;
                                  return r;
                              },
                              1);
        ASSERT_EQ(add(kSeven, "First", op(1)), "ok");
        EXPECT_EQ(flush(), sentences::unsupported_data);
        EXPECT_EQ(outbox(), op(1) + " pending - -;");
        EXPECT_EQ(rows("SELECT count(*) FROM feedback_receipts"), "0;");
    }
    // The next flush gets the stored acceptance under the same key.
    EXPECT_EQ(flush(), "ok");
    EXPECT_EQ(outbox(), op(1) + " pending - accepted;");
    EXPECT_EQ(workspace.effects(op(1)), 1u);
}

TEST_F(Outbox, WithoutAnIdEachCommentIsQueuedUnderAFreshLowerCaseVersion4Id) {
    ASSERT_EQ(add(kSeven, "Again"), "ok");
    ASSERT_EQ(add(kSeven, "Again"), "ok");
    const SharedView view = coordinator().view();
    ASSERT_EQ(view->pending.size(), 2u);
    EXPECT_NE(view->pending[0].id, view->pending[1].id);
    for (const PendingComment& pending : view->pending) {
        const auto id = torvi::uuid::parse(pending.id);
        ASSERT_TRUE(id.has_value()) << pending.id;
        EXPECT_EQ(torvi::uuid::to_text(*id), pending.id);
        EXPECT_EQ(id->bytes[6] >> 4, 4);
        EXPECT_EQ(pending.state, "pending");
        EXPECT_EQ(pending.body, "Again");
    }
}

TEST_F(Outbox, AReusedIdIsOneCommentWhileQueuedOrReceiptedAndRefusesOtherContent) {
    ASSERT_EQ(add(kSeven, "Once", op(1)), "ok");
    ASSERT_TRUE(published().has_value());
    const auto check_reuse = [&](const std::string& stage) {
        SCOPED_TRACE(stage);
        const SharedView before = coordinator().view();
        auto again = coordinator().add_feedback_with_id(kSeven, "Once", op(1));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(**again, *before);
        EXPECT_FALSE(published().has_value());
        EXPECT_EQ(add(kSeven, "Once more", op(1)), sentences::comment_operation_taken);
        EXPECT_EQ(add(kThree, "Once", op(1)), sentences::comment_operation_taken);
        EXPECT_EQ(add(kSeven, "Once ", op(1)), sentences::comment_operation_taken);
    };
    check_reuse("queued");
    EXPECT_EQ(outbox(), op(1) + " pending - -;");

    ASSERT_EQ(flush(), "ok");
    ASSERT_EQ(snapshot(), "ok");
    ASSERT_EQ(outbox(), "");
    (void)published();
    check_reuse("receipted");
    EXPECT_EQ(outbox(), "");
    EXPECT_EQ(workspace.effects(op(1)), 1u);
}

TEST_F(Outbox, QueuingChecksTheBodyTheIdsAndTheCachedTaskInThatOrder) {
    std::string upper = kSeven;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string task;
        std::string body;
        std::string operation;
        std::string_view sentence;  // empty: accepted
    };
    const Case cases[] = {
        {"16,384 bytes", kSeven, std::string(16384, 'a'), op(1), {}},
        {"16,385 bytes", kSeven, std::string(16385, 'a'), op(2), sentences::text_unsupported},
        {"white space only", kSeven, " \t\n ", op(3), sentences::text_unsupported},
        {"a carriage return", kSeven, "a\r\nb", op(4), sentences::text_unsupported},
        {"the body before the ids", "task", "", "operation", sentences::text_unsupported},
        {"an operation that is no UUID", kSeven, "x", "operation-1",
         sentences::comment_operation_invalid},
        {"the operation before the task", "task", "x", "operation-1",
         sentences::comment_operation_invalid},
        {"a task that is no UUID", "task-7", "x", op(5), sentences::task_invalid},
        {"an upper-case spelling of a cached id", upper, "x", op(6), sentences::task_not_cached},
        {"an unknown task", testing::numbered_uuid(77), "x", op(7), sentences::task_not_cached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add(c.task, c.body, c.operation), c.sentence.empty() ? "ok" : c.sentence);
    }
    EXPECT_EQ(outbox(), op(1) + " pending - -;");
}

TEST_F(Outbox, ATaskWithoutAnIntegerVersionIsNotAvailable) {
    for (const json& version : {json("7"), json(7.5), json(nullptr), json(18446744073709551615u)}) {
        SCOPED_TRACE(version.dump());
        cached_version(kSeven, version);
        EXPECT_EQ(add(kSeven, "x", op(1)), sentences::task_not_cached);
    }
    cached_version(kSeven, -3);
    EXPECT_EQ(add(kSeven, "x", op(1)), "ok");
    EXPECT_EQ(rows("SELECT task_version FROM outbox"), "-3;");
}

TEST_F(Outbox, AHundredRowsInAnyStateRefuseTheNextUntilOneLeaves) {
    for (int n = 0; n < 99; ++n)
        execute("INSERT INTO outbox(id,task_id,body,task_version,state,error,feedback_id) "
                "VALUES('" + testing::numbered_uuid(n) + "','" + kSeven + "','b',7,'" +
                (n % 3 == 0 ? "failed','Rejected',NULL" : n % 3 == 1 ? "pending',NULL,NULL"
                                                                     : "pending',NULL,'f'") +
                ")");
    ASSERT_EQ(add(kSeven, "Hundredth", op(1)), "ok");
    EXPECT_EQ(add(kSeven, "Too many", op(2)), sentences::comment_queue_full);
    execute("DELETE FROM outbox WHERE id='" + testing::numbered_uuid(0) + "'");
    EXPECT_EQ(add(kSeven, "Room again", op(2)), "ok");
    EXPECT_EQ(rows("SELECT count(*) FROM outbox"), "100;");
}

TEST_F(Outbox, RevokedAccessRefusesQueuingAndStopsAFlushBeforeItSends) {
    ASSERT_EQ(add(kSeven, "Queued", op(1)), "ok");
    coordinator().status("unauthorized", sentences::access_revoked);
    EXPECT_EQ(add(kSeven, "Later", op(2)), sentences::access_revoked);
    EXPECT_EQ(flush(), sentences::access_revoked);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(outbox(), op(1) + " pending - -;");
}

TEST_F(Outbox, AnUnreadableOutboxIsTheCacheSentence) {
    execute("ALTER TABLE outbox RENAME TO outbox_gone");
    EXPECT_EQ(add(kSeven, "x", op(1)), sentences::cache_failed);
    EXPECT_EQ(flush(), sentences::cache_failed);
}

}  // namespace
}  // namespace torvi_client::outbox_test
