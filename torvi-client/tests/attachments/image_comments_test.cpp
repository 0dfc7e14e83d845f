// Image comments against the in-process fake workspace, on real cache files: the outcome of
// every reply status and receipt, the publication's reuse, checks and limits, the journal's
// rows and trim, a tampered frame, the publication lock and the transfer deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/image_comment_client.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/sentences.h"
#include "torvi_tasks/attachments/image_frame.h"

namespace torvi_client::image_comments_test {
namespace {

namespace s = sentences;
using attachments::ImageOrigin;
using nlohmann::json;
using testing::ImageCommentClient;
using testing::numbered_uuid;
using torvi::testing::FakeWorkspace;
using torvi::testing::Reply;

// The fault and hold arrangements here are keyed by POST and this pattern, whose star takes the
// place of the task id, so one arrangement applies whichever task a test publishes to.
constexpr const char* kRoute = "tasks/*/image-feedback";

// The one row of the operation: state, error ("null" when none), and whether it holds a
// receipt and a frame.
struct Row {
    std::string state;
    std::string error;
    bool receipt;
    bool frame;
};

Row row_of(ImageCommentClient& client, const std::string& operation_id) {
    auto cache = client.coordinator().lock_cache();
    auto select = cache->database.prepare(
        "SELECT state,error,receipt IS NOT NULL,frame IS NOT NULL FROM image_operations WHERE "
        "operation_id=?1");
    if (!select || !select->bind(1, std::string_view(operation_id)) ||
        !select->step().value_or(false))
        return {"<none>", "", false, false};
    return {*select->text(0), select->text(1).value_or("null"), select->integer(2) == 1,
            select->integer(3) == 1};
}

// Replaces the service's reply to an upload. No count is given, so the fault stays in force for
// later uploads too, until clear_faults: the ten-comment test gets its 503 for every upload from
// one call. Tests whose retry must succeed pass a count of 1 to fault themselves.
void instead(FakeWorkspace& workspace, Reply reply) {
    workspace.fault("POST", kRoute, std::move(reply));
}

// Completes a fault entry with the upload's method and route. The entry is taken by value because
// it is changed here. A test that wants the retry to meet an unaltered service adds "times" to its
// entry.
void seeded(FakeWorkspace& workspace, json entry) {
    entry["method"] = "POST";
    entry["path"] = kRoute;
    workspace.fault(entry);
}

// One case of the status map. The state, error and receipt are checked twice, in the call's answer
// and in the journal row, because a call can fail and still leave a saved row.
struct Outcome {
    const char* name;
    std::function<void(FakeWorkspace&)> arrange;
    std::string state;
    std::string error;  // "null": none
    bool receipt;
    // Counts the identity requests made by the publish call alone. One is the normal number; a 403
    // costs a second, which tells a refusal of this comment (failed) from lost access (pending).
    std::size_t identity_requests;
    // When set, the answer is just {"failure": error}, yet the row still exists with the expected
    // state and error.
    bool fails = false;  // the call's failure is `error`
    std::string connection = "online";
};

// Replies that leave the result open, such as no reply, 503 or an unreadable receipt, keep the
// operation pending so that it can be retried; a definite refusal such as 400, 409 or 422 settles
// it as failed. A 401 also stays pending, since it speaks about the access and not about the
// comment.
TEST(ImageCommentOutcomes, EachReplyAndReceiptSettlesTheOperationAsTheStatusMapSays) {
    const std::string other_user = numbered_uuid(77);
    // With the connection dropped the client can't know whether the service applied the upload, so
    // the case expects pending and not failed.
    const Reply dropped = [] {
        Reply reply;
        reply.drop = true;
        return reply;
    }();
    // A 404 whose body is a web page does not say that the task or image is missing, only that
    // nothing useful answered at this address. It must stay pending, unlike the two JSON 404s that
    // carry the code not_found and fail the operation.
    const Reply html = [] {
        Reply reply = Reply::json(404, "<html><body>Not here</body></html>");
        reply.headers = {{"Content-Type", "text/html"}};
        return reply;
    }();
    const std::string unreachable(s::service_unreachable);
    const std::string rejected(s::image_rejected);
    const std::string unsupported(s::unsupported_data);
    const std::string not_exposed(s::image_feedback_unsupported);
    const std::string revoked(s::access_revoked);
    const Outcome outcomes[] = {
        {"confirmed", [](FakeWorkspace&) {}, "confirmed", "null", true, 1},
        {"no reply", [&](FakeWorkspace& w) { instead(w, dropped); }, "pending", unreachable,
         false, 1},
        {"503", [](FakeWorkspace& w) { instead(w, Reply::json(503, "")); }, "pending",
         unreachable, false, 1},
        {"408", [](FakeWorkspace& w) { instead(w, Reply::json(408, "")); }, "pending",
         unreachable, false, 1},
        {"429", [](FakeWorkspace& w) { instead(w, Reply::json(429, "")); }, "pending",
         unreachable, false, 1},
        {"401", [](FakeWorkspace& w) { instead(w, Reply::json(401, "")); }, "pending", revoked,
         false, 1, true, "unauthorized"},
        {"403, identity holds", [](FakeWorkspace& w) { instead(w, Reply::json(403, "{}")); },
         "failed", rejected, false, 2},
        {"403, identity revoked",
         [](FakeWorkspace& w) {
             // The access is revoked only once the upload has been handled, so the identity
             // request before it still succeeds and the second one, caused by the 403, finds the
             // access gone. Revoking earlier would stop the publication before its upload.
             w.fault_after("POST", kRoute, [&w](Reply) {
                 w.revoke();
                 return Reply::json(403, "{}");
             });
         },
         "pending", revoked, false, 2, true, "unauthorized"},
        {"404 error.code not_found",
         [](FakeWorkspace& w) { instead(w, Reply::json(404, R"({"error":{"code":"not_found"}})")); },
         "failed", rejected, false, 1},
        {"404 code not_found",
         [](FakeWorkspace& w) { instead(w, Reply::json(404, R"({"code":"not_found"})")); },
         "failed", rejected, false, 1},
        {"404 HTML page", [&](FakeWorkspace& w) { instead(w, html); }, "pending", not_exposed,
         false, 1},
        {"405", [](FakeWorkspace& w) { instead(w, Reply::json(405, "")); }, "pending",
         not_exposed, false, 1},
        {"409", [](FakeWorkspace& w) { instead(w, Reply::json(409, R"({"code":"x"})")); },
         "failed", std::string(s::assignment_changed), false, 1},
        {"302",
         [](FakeWorkspace& w) { instead(w, Reply::redirect(302, "https://elsewhere.test/")); },
         "failed", rejected, false, 1},
        {"400", [](FakeWorkspace& w) { instead(w, Reply::json(400, "{}")); }, "failed",
         rejected, false, 1},
        {"422", [](FakeWorkspace& w) { instead(w, Reply::json(422, "{}")); }, "failed",
         rejected, false, 1},
        {"receipt version 2",
         [](FakeWorkspace& w) { seeded(w, {{"fault", "patch"}, {"patch", {{"version", 2}}}}); },
         "pending", unsupported, false, 1},
        {"receipt resolved",
         [](FakeWorkspace& w) {
             seeded(w, {{"fault", "patch"}, {"patch", {{"review_status", "resolved"}}}});
         },
         "pending", unsupported, false, 1},
        {"receipt anchor with a fourth key",
         [](FakeWorkspace& w) {
             // One key more than the receipt's anchor should have is enough for refusal: receipts
             // are read strictly, and a refused one is not stored.
             seeded(w, {{"fault", "patch"}, {"patch", {{"anchor", {{"extra", 1}}}}}});
         },
         "pending", unsupported, false, 1},
        {"receipt with another request hash",
         [](FakeWorkspace& w) {
             seeded(w, {{"fault", "patch"},
                        {"patch", {{"request_hash", std::string(64, '0')}}}});
         },
         "pending", unsupported, false, 1},
        {"receipt feedback id no UUID",
         [](FakeWorkspace& w) {
             // This is the one altered receipt that ends with image_unavailable instead of
             // unsupported_data: the id fails as an identifier, before the receipt is judged as a
             // whole.
             seeded(w, {{"fault", "patch"}, {"patch", {{"feedback_id", "feedback-1"}}}});
         },
         "pending", std::string(s::image_unavailable), false, 1},
        {"receipt of another user's origin",
         [&](FakeWorkspace& w) {
             seeded(w, {{"fault", "patch"},
                        {"patch", {{"image_origin", {{"user_id", other_user}}}}}});
         },
         "pending", unsupported, false, 1},
        {"receipt of exactly 32,768 bytes",
         [](FakeWorkspace& w) { seeded(w, {{"fault", "pad"}, {"bytes", 32768}}); }, "confirmed",
         "null", true, 1},
        {"receipt of 32,769 bytes",
         [](FakeWorkspace& w) { seeded(w, {{"fault", "pad"}, {"bytes", 32769}}); }, "pending",
         unsupported, false, 1},
        {"row edited to version 3",
         [](FakeWorkspace& w) {
             // The comment was edited on the service after it was published. Its words differ from
             // the ones sent, but the higher version accounts for that, so the operation is still
             // confirmed.
             seeded(w, {{"fault", "edit"}, {"version", 3}, {"body", "Edited words"}});
         },
         "confirmed", "null", true, 1},
        {"row at version 1 with another body",
         [](FakeWorkspace& w) {
             // At version 1 nobody can have edited the row, so another body contradicts what was
             // sent. The receipt itself was valid and is kept, which is why this case and the next
             // expect a receipt on a pending operation.
             seeded(w, {{"fault", "edit"}, {"version", 1}, {"body", "Other words"}});
         },
         "pending", unsupported, true, 1},
        {"row of another author",
         [&](FakeWorkspace& w) { seeded(w, {{"fault", "author"}, {"user_id", other_user}}); },
         "pending", unsupported, true, 1},
    };
    for (const Outcome& expected : outcomes) {
        SCOPED_TRACE(expected.name);
        // A new client for each case keeps faults, revoked access and saved rows from reaching the
        // next one, and lets every case use the same operation id.
        ImageCommentClient client;
        const std::string stage = client.stage();
        expected.arrange(client.workspace);
        // Taken after staging and just before publishing, so that identity requests made while the
        // client was set up are not counted against the case.
        const std::size_t identity_before = client.sent("GET", "identity");
        const json answer = client.publish({stage}, "Look here", numbered_uuid(500));
        if (expected.fails) {
            EXPECT_EQ(answer, json({{"failure", expected.error}}));
        } else {
            EXPECT_EQ(answer.value("state", ""), expected.state) << answer;
            EXPECT_EQ(answer.value("error", "null"), expected.error);
            EXPECT_EQ(answer.contains("receipt"), expected.receipt);
            // An operation without an error leaves the key out; it does not carry a JSON null.
            EXPECT_FALSE(answer.contains("error") && answer["error"].is_null());
        }
        const Row row = row_of(client, numbered_uuid(500));
        EXPECT_EQ(row.state, expected.state);
        EXPECT_EQ(row.error, expected.error);
        EXPECT_EQ(row.receipt, expected.receipt);
        // Only confirmation drops the frame. A failed row keeps its frame just as a pending one
        // does.
        EXPECT_EQ(row.frame, expected.state != "confirmed");
        // One publish call means one upload, whatever the reply: repeating it is left to an
        // explicit retry or to publishing the same comment again.
        EXPECT_EQ(client.uploads(), 1u);
        EXPECT_EQ(client.sent("GET", "identity") - identity_before, expected.identity_requests);
        EXPECT_EQ(client.coordinator().view()->connection, expected.connection);
    }
}

TEST(ImageCommentOutcomes, AReceiptAheadOfTheSnapshotIsKeptAndTheRetryOnlyConfirms) {
    ImageCommentClient client;
    // The receipt arrives, but one snapshot is served without the new feedback row, so the client
    // holds proof of the upload that it can't yet match with a row.
    seeded(client.workspace, {{"fault", "lag"}, {"snapshots", 1}, {"times", 1}});
    const std::string id = numbered_uuid(501);
    const json first = client.publish({client.stage()}, "Look here", id);
    EXPECT_EQ(first["state"], "pending");
    EXPECT_EQ(first["error"], s::resynchronize);
    ASSERT_TRUE(first.contains("receipt"));

    const json retried = client.retry(id);
    EXPECT_EQ(retried["state"], "confirmed") << retried;
    EXPECT_FALSE(retried.contains("error"));
    EXPECT_EQ(retried["receipt"], first["receipt"]);
    // The stored receipt already proves the upload, so the retry needs only a newer snapshot. A
    // second upload here would mean that the receipt was ignored.
    EXPECT_EQ(client.uploads(), 1u);
    EXPECT_EQ(client.workspace.effects(id), 1u);

    // Settled: a later retry sends nothing and answers it as stored.
    EXPECT_EQ(client.retry(id), retried);
    EXPECT_EQ(client.uploads(), 1u);
    EXPECT_EQ(client.operations(), json::array({retried}));
}

TEST(ImageCommentOutcomes, ARefusedReceiptIsSentAgainUnderTheSameKeyAndBody) {
    ImageCommentClient client;
    // The service applies the comment and only its reply is altered, once. The client must
    // therefore send the upload again without causing a second row.
    seeded(client.workspace, {{"fault", "patch"}, {"patch", {{"version", 2}}}, {"times", 1}});
    const std::string id = numbered_uuid(502);
    EXPECT_EQ(client.publish({client.stage()}, "Look here", id)["error"], s::unsupported_data);
    // The stored reply was left as it was: the same key and frame replay it.
    EXPECT_EQ(client.retry(id)["state"], "confirmed");
    const auto requests = client.service.requests();
    // The pointers refer to elements of the local copy above, which stays unchanged for as long as
    // they are used.
    std::vector<const torvi::testing::RecordedRequest*> uploads;
    for (const auto& request : requests)
        if (request.method == "POST") uploads.push_back(&request);
    ASSERT_EQ(uploads.size(), 2u);
    // The body has to be the same byte for byte, because it is sent from the saved frame and not
    // built again. Together with the unchanged Idempotency-Key this lets the service recognise the
    // repeat, so its effect count stays at one.
    EXPECT_EQ(uploads[0]->body, uploads[1]->body);
    EXPECT_EQ(uploads[0]->header("Idempotency-Key"), id);
    EXPECT_EQ(uploads[1]->header("Idempotency-Key"), id);
    EXPECT_EQ(uploads[0]->header("Content-Type"), "application/vnd.torvi.image-feedback");
    EXPECT_EQ(uploads[0]->header("Authorization"), "Bearer " + client.workspace.token());
    EXPECT_EQ(client.workspace.effects(id), 1u);
    EXPECT_EQ(client.feedback_rows(), 1u);
}

// Publication: reuse, the checks before anything is saved, and the limits.

class ImagePublication : public ::testing::Test {
  protected:
    // The rows helper writes a semicolon after each row, so an empty table reads "0;" and a list
    // of two ids reads "first;second;".
    std::string stages() {
        return client.rows("SELECT count(*) FROM image_stages");
    }
    std::string operation_rows() { return client.rows("SELECT count(*) FROM image_operations"); }

    // The test framework builds a new fixture for each test, so each one starts with its own
    // journal, stages and workspace.
    ImageCommentClient client;
};

TEST_F(ImagePublication, TheSameCommentAgainReturnsTheSavedOperationAndWritesNothing) {
    const std::string stage = client.stage();
    const json first = client.publish({stage});
    ASSERT_EQ(first["state"], "confirmed") << first;
    EXPECT_EQ(stages(), "0;");
    // The first publication consumed the stage, so this call can succeed only if the saved
    // operation is matched by its content before any stage is looked up.
    EXPECT_EQ(client.publish({stage}), first);
    EXPECT_EQ(operation_rows(), "1;");
    EXPECT_EQ(client.uploads(), 1u);

    // A failed one comes back as it is, unsent.
    const std::string refused_stage = client.stage(2);
    instead(client.workspace, Reply::json(409, "{}"));
    const json failed = client.publish({refused_stage}, "Second look");
    ASSERT_EQ(failed["state"], "failed");
    // A match with a failed operation answers the stored failure. The 409 fault is still in force,
    // but the upload count of two shows that it was not asked again.
    EXPECT_EQ(client.publish({refused_stage}, "Second look"), failed);
    EXPECT_EQ(client.uploads(), 2u);
    EXPECT_EQ(operation_rows(), "2;");
    const std::string generated = failed["operation_id"];
    // Parsing and writing the id again must give the same text, so generated ids are in the
    // standard written form. The upper four bits of byte 6 hold the UUID version: a byte of 0x4a
    // shifted right by four gives 4, a random UUID.
    EXPECT_EQ(generated, torvi::uuid::to_text(*torvi::uuid::parse(generated)));
    EXPECT_EQ(torvi::uuid::parse(generated)->bytes[6] >> 4, 4);
}

// Each change differs from the saved request in a single part, and the order of the images counts
// as one. The stages are already consumed and version 4 is not the task's version, so the expected
// sentence also shows that the identity is compared before the version and the stages are checked.
TEST_F(ImagePublication, AnIdentitySavedWithOtherContentIsRefused) {
    const std::string stage = client.stage();
    const std::string second = client.stage(2);
    const std::string id = numbered_uuid(600);
    ASSERT_EQ(client.publish({stage, second}, "Look here", id)["state"], "confirmed");
    struct Change {
        const char* name;
        std::vector<std::string> stages;
        std::string body;
        std::int64_t version;
        ImageOrigin origin;
        std::string task;
    };
    const ImageOrigin manual = ImageOrigin::manual();
    const Change changes[] = {
        {"body", {stage, second}, "Look there", 3, manual, ImageCommentClient::task_id},
        {"task", {stage, second}, "Look here", 3, manual, numbered_uuid(2)},
        {"version", {stage, second}, "Look here", 4, manual, ImageCommentClient::task_id},
        {"origin", {stage, second}, "Look here", 3, ImageCommentClient::agent,
         ImageCommentClient::task_id},
        {"image order", {second, stage}, "Look here", 3, manual, ImageCommentClient::task_id},
        {"image list", {stage}, "Look here", 3, manual, ImageCommentClient::task_id},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(client.publish(change.stages, change.body, id, change.version, change.origin,
                                 change.task),
                  json({{"failure", s::image_identity_taken}}));
    }
    EXPECT_EQ(client.uploads(), 1u);
}

// The upper-case letters must survive into the journal and to the service. Writing the id in lower
// case would change the key under which the service counts the effect and the caller finds the
// operation.
TEST_F(ImagePublication, AnUnknownIdentityIsUsedExactlyAsGiven) {
    const std::string id = "ABCDEF01-2345-4678-9ABC-DEF012345678";
    const json answer = client.publish({client.stage()}, "Look here", id);
    EXPECT_EQ(answer["operation_id"], id);
    EXPECT_EQ(answer["state"], "confirmed");
    EXPECT_EQ(client.workspace.effects(id), 1u);
    EXPECT_EQ(client.rows("SELECT operation_id FROM image_operations"), id + ";");
    EXPECT_EQ(client.publish({client.stage(2)}, "Look here", "not-a-uuid"),
              json({{"failure", s::image_unavailable}}));
}

TEST_F(ImagePublication, RefusalsBeforeTheTransactionSaveNothingAndKeepTheStages) {
    const std::string stage = client.stage();
    const std::string agent_stage = client.stage(2, ImageCommentClient::agent);
    struct Refusal {
        const char* name;
        std::vector<std::string> stages;
        std::int64_t version;
        std::string failure;
    };
    const std::string missing = numbered_uuid(404);
    // The order of the checks shows in the cases that break two rules. A wrong version with an
    // unknown stage reports the version, and five copies of one stage report the count, not the
    // duplicate. Two copies pass the count and are then refused as duplicate_image_id.
    const Refusal refusals[] = {
        // The task check comes before any stage is read.
        {"another task version", {missing}, 2, std::string(s::assignment_changed)},
        {"version 0", {stage}, 0, std::string(s::assignment_changed)},
        {"no stage", {}, 3, std::string(s::image_count_invalid)},
        {"five stages", {stage, stage, stage, stage, stage}, 3,
         std::string(s::image_count_invalid)},
        {"a stage id that is no UUID", {"stage-1"}, 3, std::string(s::image_unavailable)},
        {"an agent's stage", {agent_stage}, 3, std::string(s::stage_other_draft)},
        {"an unknown stage", {missing}, 3, std::string(s::stage_other_draft)},
        {"one stage twice", {stage, stage}, 3, "duplicate_image_id"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(client.publish(refusal.stages, "Look here", std::nullopt, refusal.version),
                  json({{"failure", refusal.failure}}));
        // Both stages made at the start must still be there after each refusal, so the user can
        // correct the comment and publish again.
        EXPECT_EQ(stages(), "2;");
        EXPECT_EQ(operation_rows(), "0;");
    }
    EXPECT_EQ(client.publish({stage}, "   "), json({{"failure", "invalid_image_comment_body"}}));
    EXPECT_EQ(client.publish({stage}, "Look", std::nullopt, 3, ImageOrigin::manual(),
                             numbered_uuid(3)),
              json({{"failure", s::image_unavailable}}));
    EXPECT_EQ(stages(), "2;");
    EXPECT_EQ(client.uploads(), 0u);
}

TEST_F(ImagePublication, TenPendingCommentsStopNewOnesButNotRetriesOrMatches) {
    // Every upload gets a 503 for the whole test, so all ten comments stay pending and the retries
    // below can't free a place.
    instead(client.workspace, Reply::json(503, ""));
    std::vector<std::string> firsts;
    for (int i = 0; i < 10; ++i) {
        const std::string stage = client.stage(static_cast<std::uint8_t>(i));
        if (firsts.empty()) firsts.push_back(stage);
        ASSERT_EQ(client.publish({stage}, "Comment " + std::to_string(i))["state"], "pending");
    }
    const std::string spare = client.stage(20);
    EXPECT_EQ(client.publish({spare}, "Eleventh"),
              json({{"failure", s::image_comments_pending}}));
    // The ten saved comments consumed their stages; only the spare one is left, because the
    // refused eleventh did not touch it.
    EXPECT_EQ(stages(), "1;");
    EXPECT_EQ(client.uploads(), 10u);

    const json saved = client.operations()[0];
    EXPECT_EQ(client.retry(saved["operation_id"])["state"], "pending");
    EXPECT_EQ(client.uploads(), 11u);
    // Publishing a pending comment again acts as a retry: it returns the same operation and sends
    // its frame once more, which makes twelve uploads (ten, the retry and this one) for ten rows.
    // It also shows that the match is sought before the limit is applied.
    EXPECT_EQ(client.publish(firsts, "Comment 0")["operation_id"], saved["operation_id"]);
    EXPECT_EQ(client.uploads(), 12u);
    EXPECT_EQ(operation_rows(), "10;");
}

TEST_F(ImagePublication, AFullBudgetRollsBackAndKeepsTheStages) {
    const std::string stage = client.stage();
    // Another task's draft that leaves room for no frame.
    client.execute(
        "INSERT INTO image_stages(id,task_id,metadata,bytes,thumbnail,origin) VALUES('big','" +
        numbered_uuid(2) + "','{}',zeroblob(134217700),x'','{\"kind\":\"manual\"}')");
    // The big draft belongs to another task, so the budget is shared by all tasks. The refusal
    // undoes the whole transaction: no operation row is left and the stage is not consumed, hence
    // two stages and no upload.
    EXPECT_EQ(client.publish({stage}), json({{"failure", s::image_budget_full}}));
    EXPECT_EQ(stages(), "2;");
    EXPECT_EQ(operation_rows(), "0;");
    EXPECT_EQ(client.uploads(), 0u);
}

TEST_F(ImagePublication, APendingRowHoldsItsFrameUntilConfirmed) {
    client.workspace.fault("POST", kRoute, Reply::json(503, ""), 1);
    const std::string stage = client.stage();
    // Read before publishing, because the publication removes the stage and its bytes are then
    // found only inside the frame.
    const auto png = client.coordinator().stage_image_bytes(ImageCommentClient::task_id, stage);
    ASSERT_TRUE(png);
    const json pending = client.publish({stage}, "Look here");
    ASSERT_EQ(pending["state"], "pending");
    const std::string id = pending["operation_id"];
    {
        // The block gives the cache back before the retry further down, which works on the same
        // row.
        auto cache = client.coordinator().lock_cache();
        auto select = cache->database.prepare(
            "SELECT frame,request_hash,request,task_id FROM image_operations");
        ASSERT_TRUE(select && select->step().value_or(false));
        const std::string frame = *select->blob(0);
        // The digest covers the whole frame, header and images together, so a change in any part
        // of it shows before a retry sends it.
        EXPECT_EQ(*select->text(1), attachments::digest(frame));
        auto decoded = torvi_tasks::attachments::ImageFrame::decode(frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->image_bytes, std::vector<std::string>{*png});
        // The request column repeats the comment in the frame's header as the same text. The
        // tampering test depends on this second copy: a frame changed together with its digest
        // still disagrees with it.
        EXPECT_EQ(*select->text(2), torvi::json::to_text(decoded->comment));
        EXPECT_EQ(torvi::json::to_value(decoded->comment), pending["request"]);
        EXPECT_EQ(*select->text(3), ImageCommentClient::task_id);
    }
    EXPECT_EQ(pending["request"]["origin"], json({{"kind", "manual"}}));
    EXPECT_EQ(pending["request"]["task_version"], 3);

    const json confirmed = client.retry(id);
    EXPECT_EQ(confirmed["state"], "confirmed");
    EXPECT_FALSE(confirmed.contains("error"));
    EXPECT_EQ(row_of(client, id).frame, false);
    EXPECT_EQ(client.rows("SELECT receipt IS NOT NULL AND error IS NULL FROM image_operations"),
              "1;");
    EXPECT_EQ(confirmed["receipt"]["feedback_id"],
              client.workspace.state()["feedback"][0]["id"]);
}

// The origin sent to the service gets the user and device ids added to the agent's binding, and
// the service compares the binding's generation with its own. Here 2 is current and 1 is refused.
TEST_F(ImagePublication, AnAgentCommentCarriesItsBindingToTheService) {
    const json answer = client.publish({client.stage(1, ImageCommentClient::agent)}, "From the agent",
                                       std::nullopt, 3, ImageCommentClient::agent);
    ASSERT_EQ(answer["state"], "confirmed") << answer;
    const json row = client.workspace.state()["feedback"][0];
    EXPECT_EQ(row["image_origin"],
              json({{"user_id", client.workspace.user_id()},
                    {"device_id", client.workspace.device_id()},
                    {"kind", "agent"},
                    {"binding_id", ImageCommentClient::binding_id},
                    {"binding_generation", 2}}));
    // A binding that is no longer the task's: the service refuses, the comment fails.
    const ImageOrigin stale = ImageOrigin::agent(ImageCommentClient::binding_id, 1);
    const json refused = client.publish({client.stage(2, stale)}, "From the agent", std::nullopt,
                                        3, stale);
    EXPECT_EQ(refused["state"], "failed");
    EXPECT_EQ(refused["error"], s::assignment_changed);
}

// The limit of fifty counts settled rows across all tasks and removes the oldest first. Trimming
// happens when a publication is saved and when one is confirmed, not when one fails, so the count
// may stand above fifty for a while.
TEST_F(ImagePublication, SettledRowsBeyondFiftyAreTrimmedButNeverPendingOnesNorOnAFailure) {
    const std::string other = numbered_uuid(2);
    auto insert = [&](int n, const char* state) {
        client.execute("INSERT INTO image_operations(operation_id,task_id,request,request_hash,"
                       "state) VALUES('" + numbered_uuid(n) + "','" + other + "','{}','h','" +
                       state + "')");
    };
    insert(1, "pending");
    // Ids 2 to 51 give exactly fifty settled rows, even ones confirmed and odd ones failed. Id 1
    // is older than all of them but pending, so it must outlive them.
    for (int n = 2; n <= 51; ++n) insert(n, n % 2 ? "failed" : "confirmed");
    const std::string settled = "SELECT count(*) FROM image_operations WHERE state!='pending'";

    instead(client.workspace, Reply::json(409, "{}"));
    ASSERT_EQ(client.publish({client.stage()})["state"], "failed");
    // The new comment was still pending when its transaction trimmed, and fifty rows were within
    // the limit. Its failure then makes fifty-one, and nothing is removed.
    EXPECT_EQ(client.rows(settled), "51;");
    client.workspace.clear_faults();

    ASSERT_EQ(client.publish({client.stage(2)}, "Another look")["state"], "confirmed");
    // One went in the publication's transaction, one in the confirmation's.
    EXPECT_EQ(client.rows(settled), "50;");
    // Saving the second comment cuts fifty-one settled rows to fifty by removing id 2; its
    // confirmation makes fifty-one again and removes id 3. The oldest rows left are therefore the
    // pending 1 and then 4.
    EXPECT_EQ(client.rows("SELECT operation_id FROM image_operations WHERE task_id='" + other +
                          "' ORDER BY rowid LIMIT 2"),
              numbered_uuid(1) + ";" + numbered_uuid(4) + ";");
    // Listing covers one task, so only the failed and the confirmed comment of this test appear,
    // not the rows inserted for the other task.
    EXPECT_EQ(client.operations().size(), 2u);
}

// A frame is checked against its digest and against the saved request before it is sent. A
// mismatch leaves the operation pending with cache_failed, so it can still be confirmed once the
// right frame is back.
TEST_F(ImagePublication, AStoredFrameThatNoLongerMatchesIsNeverSent) {
    client.workspace.fault("POST", kRoute, Reply::json(503, ""), 1);
    const json pending = client.publish({client.stage()});
    const std::string id = pending["operation_id"];
    auto frame_of = [&] {
        auto cache = client.coordinator().lock_cache();
        auto select = cache->database.prepare("SELECT frame FROM image_operations");
        if (!select || !select->step().value_or(false)) return std::string();
        return *select->blob(0);
    };
    // The update needs no condition because the journal holds a single row. A fatal assertion in
    // here ends only this lambda, which must return nothing for such assertions to compile.
    auto store = [&](const std::string& frame, bool rehash) {
        auto cache = client.coordinator().lock_cache();
        auto update = cache->database.prepare(
            rehash ? "UPDATE image_operations SET frame=?1,request_hash=?2"
                   : "UPDATE image_operations SET frame=?1");
        ASSERT_TRUE(update && update->bind_blob(1, frame));
        if (rehash) {
            ASSERT_TRUE(update->bind(2, std::string_view(attachments::digest(frame))));
        }
        ASSERT_TRUE(update->run());
    };
    const std::string original = frame_of();
    std::string flipped = original;
    // Changing one bit of the last byte keeps the length and the header as they were, so the
    // digest is what gives it away.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    // The comment in the header says another body, and the digest says it is the frame.
    std::string edited = original;
    // The replacement has the same nine characters in length, so no size inside the frame changes.
    // With the digest renewed as well, what remains to disagree is the request column, which still
    // says "Look here".
    edited.replace(edited.find("Look here"), 9, "Look HERE");
    const struct {
        const char* name;
        std::string frame;
        bool rehash;
    } tampered[] = {{"a flipped byte", flipped, false}, {"another comment", edited, true}};
    for (const auto& change : tampered) {
        SCOPED_TRACE(change.name);
        store(change.frame, change.rehash);
        // Tried twice, because the first refusal must not change the row in a way that lets the
        // second attempt through.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const json answer = client.retry(id);
            EXPECT_EQ(answer["state"], "pending");
            EXPECT_EQ(answer["error"], s::cache_failed);
        }
        EXPECT_EQ(client.uploads(), 1u);
    }
    client.execute("UPDATE image_operations SET frame=NULL");
    EXPECT_EQ(client.retry(id)["error"], s::cache_failed);
    // The digest is stored again too, since the second tampering replaced it. The upload count
    // then reaches two: the first one, answered with 503, and this one.
    store(original, true);
    EXPECT_EQ(client.retry(id)["state"], "confirmed");
    EXPECT_EQ(client.uploads(), 2u);
}

TEST_F(ImagePublication, ASecondPublicationWhileOneRunsIsRefusedAtOnce) {
    // The service holds the first upload before applying it, which keeps the publisher inside its
    // call, and so in possession of the publication lock, until the release.
    client.workspace.hold_before("POST", kRoute, "upload", 1);
    const std::string first = client.stage();
    const std::string second = client.stage(2);
    json running;
    std::thread publisher([&] { running = client.publish({first}); });
    // Without this wait the second publication might start first and take the lock itself.
    ASSERT_TRUE(client.service.wait_for_held("upload", 1, std::chrono::seconds(20)));
    // The held upload is released only further down, so a call that waited for the lock would not
    // come back here. It must refuse immediately.
    EXPECT_EQ(client.publish({second}), json({{"failure", s::image_publication_in_progress}}));
    // No operation has this id, yet the answer is that a publication is running: the lock is tried
    // before the row is looked up.
    EXPECT_EQ(client.retry(numbered_uuid(1)),
              json({{"failure", s::image_publication_in_progress}}));
    // Listing takes no lock.
    const json listed = client.operations();
    ASSERT_EQ(listed.size(), 1u);
    // The row can already be read while its upload is held, so it was committed before the request
    // went out. A crash at this moment would leave a pending operation to retry.
    EXPECT_EQ(listed[0]["state"], "pending");
    client.service.release("upload");
    publisher.join();
    // The publisher thread writes this value, so it may be read only after the join.
    EXPECT_EQ(running["state"], "confirmed") << running;
    EXPECT_EQ(stages(), "1;");
}

TEST_F(ImagePublication, RetryAndListingRefuseWhatIsNotThere) {
    // A malformed id and a well-formed one that was never saved give the same sentence. Listing
    // likewise refuses an unknown task, but answers an empty array for a known task without
    // comments.
    EXPECT_EQ(client.retry("nope"), json({{"failure", s::image_unavailable}}));
    EXPECT_EQ(client.retry(numbered_uuid(9)), json({{"failure", s::image_unavailable}}));
    EXPECT_EQ(client.operations(numbered_uuid(3)), json({{"failure", s::image_unavailable}}));
    EXPECT_EQ(client.operations(), json::array());
    // A row that does not read fails the whole listing.
    client.execute("INSERT INTO image_operations(operation_id,task_id,request,request_hash,state)"
                   " VALUES('x','" + ImageCommentClient::task_id + "','{\"task_id\":1}','h',"
                   "'pending')");
    // The inserted request has a number where the task id should be text. Skipping such a row
    // would hide an operation from the user, so the listing reports the failure instead.
    EXPECT_EQ(client.operations(), json({{"failure", s::cache_failed}}));
}

TEST_F(ImagePublication, RevokedAccessIsTheFailureOfEveryCall) {
    const std::string stage = client.stage();
    instead(client.workspace, Reply::json(503, ""));
    const std::string id = client.publish({stage})["operation_id"];
    client.workspace.clear_faults();
    // The status is set directly and the service would accept requests again, so these refusals
    // come from the client's own state. The upload count stays at one, the upload made before.
    client.coordinator().status("unauthorized", s::access_revoked);
    EXPECT_EQ(client.retry(id), json({{"failure", s::access_revoked}}));
    EXPECT_EQ(client.publish({stage}), json({{"failure", s::access_revoked}}));
    EXPECT_EQ(client.operations(), json({{"failure", s::access_revoked}}));
    EXPECT_EQ(client.uploads(), 1u);
}

// The deadline of an upload grows with its frame: 1 s for the client (its identity and
// snapshot requests too, so a loaded machine still answers them), 100 ms per 262,144 bytes,
// and a reply that comes 3 s after the request.
TEST(ImageTransferDeadline, ALargeFrameGetsTimeInProportionToItsSize) {
    // The callback changes the options before the client is opened, so the short timeout applies
    // from its first request.
    ImageCommentClient client([](OpenOptions& options) {
        options.http.total_timeout = std::chrono::milliseconds(1000);
        options.image_transfer_allowance = std::chrono::milliseconds(100);
    });
    client.workspace.fault_after("POST", kRoute, [](Reply reply) {
        reply.delay = std::chrono::milliseconds(3000);
        return reply;
    });

    // A frame of one slice gets 1,000 + 100 = 1,100 ms, so the reply after 3,000 ms comes too late
    // and the operation stays pending. Any frame of up to 19 slices would end the same way, at
    // 2,900 ms or less.
    const json small = client.publish({client.stage()}, "Small");
    EXPECT_EQ(small["state"], "pending");
    EXPECT_EQ(small["error"], s::service_unreachable);

    // Four stages of the largest size, written as the store would keep them: a frame of 81
    // slices, as many as the largest frame has. (A header of the largest size would need a
    // body of escaped characters that the receipt repeats past its own limit.)
    std::vector<std::string> stage_ids;
    for (int i = 0; i < 4; ++i) {
        // The rows go straight into the table, so the bytes need not be a real picture. A
        // different letter for each stage gives each its own digest, which the metadata must state
        // correctly along with the size.
        std::string bytes(torvi_tasks::attachments::max_image_bytes, static_cast<char>('a' + i));
        const torvi_tasks::attachments::ImageMetadata metadata{
            numbered_uuid(700 + i), 1, attachments::digest(bytes), "image/png", bytes.size(),
            2000, 1000, "Part " + std::to_string(i)};
        auto cache = client.coordinator().lock_cache();
        auto insert = cache->database.prepare(
            "INSERT INTO image_stages(id,task_id,metadata,bytes,thumbnail,origin) "
            "VALUES(?1,?2,?3,?4,x'',?5)");
        const std::string text = torvi::json::to_text(metadata);
        ASSERT_TRUE(insert && insert->bind(1, std::string_view(metadata.id)) &&
                    insert->bind(2, std::string_view(ImageCommentClient::task_id)) &&
                    insert->bind(3, std::string_view(text)) && insert->bind_blob(4, bytes) &&
                    insert->bind(5, std::string_view(R"({"kind":"manual"})")) && insert->run());
        stage_ids.push_back(metadata.id);
    }
    // With 81 slices the deadline is 1,000 + 81 × 100 = 9,100 ms, well past the same 3,000 ms
    // delay that defeated the small comment.
    const json large = client.publish(stage_ids, "Large");
    EXPECT_EQ(large["state"], "confirmed") << large.value("error", "");
    std::size_t largest = 0;
    for (const auto& request : client.service.requests())
        largest = std::max(largest, request.body.size());
    // The largest body recorded is this upload. More than 80 full slices means that an 81st was
    // started, and the equal deadlines below show that the largest permitted frame has no more
    // slices than that.
    EXPECT_GT(largest, 80 * attachments::kTransferSlice);
    EXPECT_EQ(attachments::transfer_deadline(std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(100), largest),
              attachments::transfer_deadline(std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(100),
                                             torvi_tasks::attachments::max_frame_bytes));
}

// A started slice counts as a whole one: 21,004,300 bytes are 80 slices of 262,144 and a
// remainder, so 81 allowances of 1,000 ms are added to 15,000.
TEST(ImageTransferDeadline, GrowsOneAllowancePerStartedSlice) {
    using std::chrono::milliseconds;
    EXPECT_EQ(attachments::transfer_deadline(milliseconds(15000), milliseconds(1000), 21'004'300),
              milliseconds(96000));
    // Exactly one full slice costs one allowance; the next case has a single byte more and pays
    // for two.
    EXPECT_EQ(attachments::transfer_deadline(milliseconds(300), milliseconds(50), 262'144),
              milliseconds(350));
    EXPECT_EQ(attachments::transfer_deadline(milliseconds(300), milliseconds(50), 262'145),
              milliseconds(400));
    // An empty body starts no slice, so only the base timeout remains.
    EXPECT_EQ(attachments::transfer_deadline(milliseconds(300), milliseconds(50), 0),
              milliseconds(300));
}

}  // namespace
}  // namespace torvi_client::image_comments_test
