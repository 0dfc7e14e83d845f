// Review commands against the fake workspace's review model: each kind confirmed by reading
// the service back, the journal's reuse, identity and cap rules, the outcome of every kind of
// failed attempt, tampered receipts, lagging read-backs, and the all-or-nothing receipt and
// confirmation writes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "support/review_command_client.h"
#include "torvi/json/write.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/reviews/service.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::commands_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReviewCommandClient;
using torvi::testing::Reply;

using Client = ReviewCommandClient;

// A command of each kind and the query whose reply its confirmation caches.
struct Kind {
    // Labels the trace, and picks out the two kinds whose revision or task differs in the
    // confirmation test.
    const char* name;
    json command;
    // Builds the query under which the confirmed read-back is cached. It takes the receipt because
    // three kinds are looked up by an identifier that is found there; the others ignore the
    // argument.
    std::function<json(const json& receipt)> read_back;
};

// The read-back query is what differs between kinds: a request, decision, resolution or published
// checkpoint is read by its receipt's id, a registration by the whole repository list, and a
// comment by the checkpoint it was made on.
std::vector<Kind> every_kind() {
    return {
        {"request_review", Client::request_review(),
         [](const json& r) { return json{{"kind", "request"}, {"request_id", r["request_id"]}}; }},
        {"decide_review", Client::decide_review(),
         [](const json& r) { return json{{"kind", "decision"}, {"decision_id", r["decision_id"]}}; }},
        {"set_thread_resolution", Client::set_thread_resolution(),
         [](const json& r) {
             return json{{"kind", "thread_resolution_event"}, {"resolution_id", r["resolution_id"]}};
         }},
        {"register_repository", Client::register_repository(),
         [](const json&) { return json{{"kind", "repositories"}}; }},
        {"publish", Client::publish(),
         [](const json& r) { return json{{"kind", "checkpoint"}, {"checkpoint_id", r["checkpoint_id"]}}; }},
        {"comment", Client::comment(),
         [](const json&) { return json{{"kind", "checkpoint"}, {"checkpoint_id", Client::kCheckpoint}}; }},
    };
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Runs each kind on a fresh client, then follows one command through its answer, revision, journal
// row, single post and cached read-back, which must agree with each other.
TEST(ReviewCommands, EachKindIsConfirmedByItsReadBackCachedOnceWithOneRevision) {
    for (const Kind& kind : every_kind()) {
        SCOPED_TRACE(kind.name);
        Client client;
        const std::int64_t revision = client.revision();
        const json done = client.mutate(kind.command);
        // value() yields an empty string when the answer has no state, so a failure ends in a
        // readable mismatch. Indexing a const json by a missing key would be undefined.
        ASSERT_EQ(done.value("state", ""), "confirmed") << done;
        ASSERT_TRUE(done["receipt"].is_object()) << done;
        EXPECT_FALSE(done.contains("error"));
        // A comment's read-back installs a snapshot, whose newer cursor raises it as well.
        if (std::string(kind.name) == "comment")
            EXPECT_GT(client.revision(), revision);
        else
            EXPECT_EQ(client.revision(), revision + 1);

        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "confirmed");
        EXPECT_EQ(journal[0]["receipt"], done["receipt"]);
        EXPECT_EQ(journal[0]["operation_id"], done["operation_id"]);
        // Decisions and resolutions take the task of what they act on; registrations none.
        EXPECT_EQ(journal[0]["task_id"], std::string(kind.name) == "register_repository"
                                             ? json(nullptr)
                                             : json(Client::kTask));

        const auto posts = client.sent("reviews/commands");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].header("Idempotency-Key"), done["operation_id"].get<std::string>());
        // The journal keeps the request as text, and that same text must be the body on the wire.
        // A retry can then repeat it byte for byte under the same key.
        EXPECT_EQ(posts[0].body, journal[0]["request"].get<std::string>());
        EXPECT_EQ(client.workspace.effects(done["operation_id"].get<std::string>()), 1u);

        const json cached = client.cached(kind.read_back(done["receipt"]));
        // A cached reply shows up as an object under exactly this query. The streamed query tells
        // which lookup came back empty.
        EXPECT_TRUE(cached.is_object()) << kind.read_back(done["receipt"]);
    }
}

TEST(ReviewCommands, ARepeatedRequestRunsItsSavedOperationAndANewIdentityMakesAnother) {
    Client client;
    const json first = client.mutate(Client::register_repository());
    ASSERT_EQ(first["state"], "confirmed") << first;
    // Baselines for the settled repeat: neither the number of posts nor the revision may move when
    // a stored answer is returned.
    const std::size_t posts = client.commands();
    const std::int64_t revision = client.revision();
    // Settled: answered as stored after the identity check, nothing sent.
    EXPECT_EQ(client.mutate(Client::register_repository()), first);
    EXPECT_EQ(client.commands(), posts);
    EXPECT_EQ(client.revision(), revision);
    EXPECT_EQ(client.journal().size(), 1u);

    // A new identity with the same text is a second operation; upper case and braces are
    // stored and sent lower-case hyphenated.
    const std::string id = testing::numbered_uuid(77);
    // The identity arrives in upper case and in braces. The checks below expect the plain
    // lower-case form in the answer, the journal and the key header.
    const json second = client.mutate(Client::register_repository(), "{" + upper(id) + "}");
    EXPECT_EQ(second["operation_id"], id) << second;
    // The repository was registered by the first operation, so the service runs this one too but
    // reports that it exists already. A new identity therefore does not replay the first receipt.
    EXPECT_EQ(second["receipt"]["action"], "existing");
    ASSERT_EQ(client.journal().size(), 2u);
    EXPECT_EQ(client.journal()[1]["operation_id"], id);
    EXPECT_EQ(client.sent("reviews/commands").back().header("Idempotency-Key"), id);

    // A pending operation repeated without identity is the same row, sent again.
    client.workspace.fault("POST", "reviews/commands", Reply::json(503, ""), 1);
    // The scripted 503 applies once, so this attempt leaves a pending row and the next identical
    // request reaches the working service.
    const json pending = client.mutate(Client::register_repository("github.com/acme/other", "Other"));
    EXPECT_EQ(pending["failure"], sentences::service_unreachable);
    const json again = client.mutate(Client::register_repository("github.com/acme/other", "Other"));
    EXPECT_EQ(again["state"], "confirmed") << again;
    // Three rows for four distinct calls: the settled registration, the one under a new identity,
    // and the other repository, whose two attempts share a row.
    EXPECT_EQ(client.journal().size(), 3u);
}

TEST(ReviewCommands, IdentitiesThatAreNoUuidOrNameAnotherRequestAreRefusedWithNothingWritten) {
    Client client;
    const std::string id = testing::numbered_uuid(78);
    ASSERT_EQ(client.mutate(Client::register_repository(), id)["state"], "confirmed");
    // Takes the tables' contents as text, so the comparison at the end catches a write anywhere in
    // them, not just a new journal row.
    const std::string before = client.tables();
    const std::size_t posts = client.commands();
    // A malformed identity gets the same sentence as one already in use. The two calls after it
    // reuse a real identity, first with another text of the same kind, then with another kind.
    EXPECT_EQ(client.mutate(Client::register_repository(), "not-a-uuid")["failure"],
              sentences::operation_identity_taken);
    EXPECT_EQ(client.mutate(Client::register_repository("github.com/acme/x", "X"), id)["failure"],
              sentences::operation_identity_taken);
    EXPECT_EQ(client.mutate(Client::comment(), id)["failure"], sentences::operation_identity_taken);
    // A request that does not validate answers its code.
    json broken = Client::comment();
    // Validation fails before an operation exists, so the answer carries the validator's code
    // instead of a sentence, and no row is saved.
    broken["task_id"] = "nope";
    EXPECT_EQ(client.mutate(broken)["failure"], "invalid_review_uuid");
    EXPECT_EQ(client.tables(), before);
    EXPECT_EQ(client.commands(), posts);
}

TEST(ReviewCommands, TheSameRequestInAnotherSpellingReusesItsOperation) {
    Client client;
    const std::string id = testing::numbered_uuid(79);
    const json done = client.mutate(Client::comment(), id);
    ASSERT_EQ(done["state"], "confirmed") << done;
    json spelled = Client::comment();
    // Only the spelling of the task's UUID changes. The request has to be normalized before it is
    // compared with the journal, or this would be refused under the old identity and become a
    // second operation without one.
    spelled["task_id"] = upper(Client::kTask);
    EXPECT_EQ(client.mutate(spelled, upper(id)), done);
    EXPECT_EQ(client.mutate(spelled), done);
    EXPECT_EQ(client.journal().size(), 1u);
}

TEST(ReviewCommands, AHeldReviewLockRefusesAtOnceWithNothingReadOrSent) {
    Client client;
    // The test keeps the lock until it ends. The command must not wait for it: with the holder on
    // this same thread, waiting would never finish.
    auto held = client.coordinator().try_lock(OperationLock::review);
    ASSERT_TRUE(held);
    // Counts requests of every path, so the check also rules out an identity check or a read made
    // before the lock was tried.
    const std::size_t requests = client.service.requests().size();
    EXPECT_EQ(client.mutate(Client::register_repository())["failure"],
              sentences::review_change_in_progress);
    EXPECT_EQ(client.service.requests().size(), requests);
    EXPECT_TRUE(client.journal().empty());
}

TEST(ReviewCommands, TenPendingOperationsRefuseANewOneButNotARepeat) {
    Client client;
    // Set without a repeat count, so the 503 stays until clear_faults() and all ten operations
    // remain pending.
    client.workspace.fault("POST", "reviews/commands", Reply::json(503, ""));
    for (int i = 0; i < 10; ++i) {
        // The number makes each request text distinct. Equal texts would be taken as repeats of
        // one saved operation and the journal would not grow.
        const json answer = client.mutate(
            Client::register_repository("github.com/acme/r" + std::to_string(i), "R"));
        EXPECT_EQ(answer["failure"], sentences::service_unreachable) << i;
        EXPECT_EQ(client.journal().size(), static_cast<std::size_t>(i + 1));
    }
    // The service still answers 503 here, so getting the other sentence shows that the cap is
    // applied before sending. The refused request leaves no row.
    EXPECT_EQ(client.mutate(Client::register_repository("github.com/acme/r10", "R"))["failure"],
              sentences::review_operations_pending);
    EXPECT_EQ(client.journal().size(), 10u);
    client.workspace.clear_faults();
    // r3 is one of the ten already counted, so running it again adds nothing to the cap. It
    // confirms in its own row and the journal stays at ten.
    EXPECT_EQ(client.mutate(Client::register_repository("github.com/acme/r3", "R"))["state"],
              "confirmed");
    EXPECT_EQ(client.journal().size(), 10u);
}

TEST(ReviewCommands, EachFailedAttemptLeavesItsStateSentenceAndCode) {
    // One way for an attempt to fail, with the three values the journal row must then hold.
    struct Case {
        const char* name;
        json command;
        // Prepares the fresh client before the command runs. It is empty where the command itself
        // is what the service's model refuses.
        std::function<void(Client&)> arrange;
        // "failed" settles the operation for good, while "pending" keeps it open for another
        // attempt under the same identity.
        std::string state;
        std::string_view error;
        // A json so that nullptr can stand for a row without a code.
        json code;
    };
    // Only a coded rejection of the command post itself settles a row as failed. A 405, a 502, a
    // refused identity check or an unreadable receipt leaves it pending. The 405 has an empty body
    // and still records review_decisions_unavailable, so that code is the client's own.
    const std::vector<Case> cases = {
        {"a coded rejection", [] {
             json stale = Client::comment();
             stale["task_version"] = 2;
             return stale;
         }(),
         [](Client&) {}, "failed", sentences::review_target_changed, "stale_task_version"},
        {"a request on heads that moved", [] {
             json moved = Client::request_review();
             // Replaces one of the expected heads with a checkpoint that is not the current one,
             // so the service refuses the request as based on an old state.
             moved["expected_heads"][1]["checkpoint_id"] = testing::numbered_uuid(1001);
             return moved;
         }(),
         [](Client&) {}, "failed", sentences::review_target_changed, "stale_review_head"},
        {"a publication on another previous checkpoint", [] {
             json moved = Client::publish();
             moved["expected_previous"] = testing::numbered_uuid(1001);
             return moved;
         }(),
         [](Client&) {}, "failed", sentences::review_target_changed, "stale_previous_checkpoint"},
        {"a resolution of a moved thread", Client::set_thread_resolution(4),
         [](Client&) {}, "failed", sentences::review_feedback_changed, "stale_resolution_version"},
        {"a coded rejection of another group", Client::register_repository(),
         [](Client& c) {
             c.workspace.fault("POST", "reviews/commands",
                               Reply::json(422, R"({"code":"invalid_repository_key"})"), 1);
         },
         "failed", sentences::review_rejected, "invalid_repository_key"},
        {"a rejection of the read-back after the receipt", Client::request_review(),
         [](Client& c) {
             // This fault hits the query, after the command was accepted. The sentence is
             // recorded, but the row stays pending and carries no code, because the change itself
             // has gone through.
             c.workspace.fault("POST", "reviews/query",
                               Reply::json(409, R"({"code":"stale_review_head"})"), 1);
         },
         "pending", sentences::review_target_changed, nullptr},
        {"an unsupported method", Client::decide_review(),
         [](Client& c) { c.workspace.fault("POST", "reviews/commands", Reply::json(405, ""), 1); },
         "pending", sentences::review_decisions_unavailable, "review_decisions_unavailable"},
        {"an unreachable service", Client::publish(),
         [](Client& c) { c.workspace.fault("POST", "reviews/commands", Reply::json(502, ""), 1); },
         "pending", sentences::service_unreachable, nullptr},
        {"revoked access at the identity check", Client::register_repository(),
         [](Client& c) { c.workspace.fault("GET", "identity", Reply::json(401, ""), 1); },
         "pending", sentences::access_revoked, nullptr},
        {"a receipt that does not read", Client::set_thread_resolution(),
         [](Client& c) {
             // "commented" is the action of another kind, so the receipt does not fit the
             // resolution it answers.
             c.workspace.tamper("POST", "reviews/commands",
                                [](json& r) { r["action"] = "commented"; }, 1);
         },
         "pending", sentences::unsupported_data, nullptr},
    };
    for (const Case& given : cases) {
        SCOPED_TRACE(given.name);
        Client client;
        given.arrange(client);
        // The caller's failure and the journal's error must be the same sentence, so a later look
        // at the saved operation tells the same story.
        EXPECT_EQ(client.mutate(given.command)["failure"], given.error);
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], given.state);
        EXPECT_EQ(journal[0]["error"], given.error);
        EXPECT_EQ(journal[0]["error_code"], given.code);
    }
}

// The service applies the command and its reply is dropped, so the client cannot know the outcome.
// Sending the same key and body again lets the service recognise the operation instead of applying
// it twice.
TEST(ReviewCommands, AReplyLostAfterTheWriteIsConfirmedByTheNextAttemptUnderTheSameKey) {
    Client client;
    client.workspace.fault(json{{"method", "POST"}, {"path", "reviews/commands"}, {"fault", "drop"},
                                {"times", 1}});
    EXPECT_EQ(client.mutate(Client::publish())["failure"], sentences::service_unreachable);
    auto journal = client.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["state"], "pending");
    EXPECT_EQ(journal[0]["error_code"], nullptr);
    // The row's identity is noted before the retry, which passes none. The checks on effects and
    // headers thus show that the saved operation was found and reused.
    const std::string id = journal[0]["operation_id"];
    const json done = client.mutate(Client::publish());
    EXPECT_EQ(done["state"], "confirmed") << done;
    EXPECT_EQ(client.workspace.effects(id), 1u);
    for (const auto& post : client.sent("reviews/commands")) {
        EXPECT_EQ(post.header("Idempotency-Key"), id);
        EXPECT_EQ(post.body, journal[0]["request"].get<std::string>());
    }
}

TEST(ReviewCommands, TamperedReceiptsAreNotStoredAndRaiseNoRevision) {
    struct Case {
        const char* name;
        json command;
        // Changes the service's genuine receipt before the client reads it, so one wrong member is
        // the sole difference from a receipt that would be accepted.
        std::function<void(json&)> edit;
    };
    const std::string other = testing::numbered_uuid(9999);
    // The receipt must fit the command it answers: its task or checkpoint, the content hash in
    // exact lower case, and the identifier needed for reading back.
    const std::vector<Case> cases = {
        {"a decision on another task", Client::decide_review(), [&](json& r) { r["task_id"] = other; }},
        {"a resolution on another task", Client::set_thread_resolution(),
         [&](json& r) { r["task_id"] = other; }},
        {"a wrong content hash", Client::publish(),
         [](json& r) { r["content_hash"] = std::string(64, 'f'); }},
        {"an upper-case content hash", Client::publish(),
         [](json& r) { r["content_hash"] = upper(r["content_hash"]); }},
        {"a comment on another checkpoint", Client::comment(),
         [&](json& r) { r["checkpoint_id"] = other; }},
        {"a request without its identifier", Client::request_review(),
         [](json& r) { r.erase("request_id"); }},
    };
    for (const Case& given : cases) {
        SCOPED_TRACE(given.name);
        Client client;
        const std::int64_t revision = client.revision();
        client.workspace.tamper("POST", "reviews/commands", given.edit, 1);
        EXPECT_EQ(client.mutate(given.command)["failure"], sentences::unsupported_data);
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        // The service has applied the command, so the row may not fail. It stays pending without a
        // receipt, which means that the next attempt has to send again.
        EXPECT_EQ(journal[0]["state"], "pending");
        EXPECT_EQ(journal[0]["receipt"], nullptr);
        // An accepted receipt raises the revision when it is stored, so an unchanged revision
        // confirms that nothing of this one was kept.
        EXPECT_EQ(client.revision(), revision);
    }
}

TEST(ReviewCommands, ADecisionReceiptNamingItsTaskInAnotherSpellingIsStillOurs) {
    Client client;
    // Identifiers are compared as UUIDs, regardless of case. The content hash in the test above
    // gets no such allowance.
    client.workspace.tamper("POST", "reviews/commands",
                            [](json& r) { r["task_id"] = upper(r["task_id"]); }, 1);
    EXPECT_EQ(client.mutate(Client::decide_review())["state"], "confirmed");
}

// The service has applied the command once it answers, so a receipt of any size the reply
// limit lets through is kept and confirmed; a page lists one over 64 KiB in its listing form,
// and the single read answers it whole.
TEST(ReviewCommands, AReceiptOfAnySizeWithinTheReplyLimitIsKeptAndConfirmed) {
    // The sizes are 64 KiB exactly, one byte more, 70 KiB, and the largest reply the client reads.
    // The first two sit on either side of the change to the listing form.
    for (const std::size_t bytes :
         {std::size_t{65'536}, std::size_t{65'537}, std::size_t{71'680}, REVIEW_RESPONSE_LIMIT}) {
        SCOPED_TRACE(bytes);
        Client client;
        client.workspace.fault(json{{"method", "POST"},
                                    {"path", "reviews/commands"},
                                    {"fault", "pad"},
                                    {"bytes", bytes},
                                    {"times", 1}});
        const json answer = client.mutate(Client::register_repository());
        // The answer may hold a padded receipt, so a failure prints just its first 200 characters.
        ASSERT_EQ(answer.value("state", ""), "confirmed") << answer.dump().substr(0, 200);
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        const json& receipt = journal[0]["receipt"];
        // The stored receipt still has its full padded length, so the short form is made for
        // listing and does not replace what was saved.
        EXPECT_EQ(torvi::json::dump(receipt).size(), bytes);
        EXPECT_EQ(answer["receipt"], receipt);

        const auto page = client.coordinator().review_registration_operations_page(std::nullopt);
        ASSERT_TRUE(page) << page.error().sentence();
        ASSERT_EQ((*page)["operations"].size(), 1u);
        const json& listed = (*page)["operations"][0]["receipt"];
        if (bytes <= kListedReceiptBytes) {
            EXPECT_EQ(listed, receipt);
        } else {
            // For a registration two members survive in the list. The padding that made the
            // receipt large is left out.
            EXPECT_EQ(listed, (json{{"action", receipt["action"]},
                                    {"repository_id", receipt["repository_id"]}}));
        }
        const auto single = client.coordinator().review_registration_operation(
            journal[0]["operation_id"].get<std::string>());
        ASSERT_TRUE(single) << single.error().sentence();
        EXPECT_EQ((*single)["receipt"], receipt);
    }
}

// The listing form keeps only the short members the receipt's rules name.
TEST(ReviewCommands, AReceiptsListingFormKeepsItsShortNamedMembers) {
    // The pad alone has as many bytes as the listing limit, so the receipt around it is certain to
    // exceed it.
    const std::string pad(kListedReceiptBytes, 'p');
    // Several members are there to be dropped: a task_id of 129 characters, an array, a null, and
    // the unnamed pad. Strings of UUID length, numbers and the boolean stay.
    const json receipt = {{"action", "thread_resolution_set"},
                          {"resolution_id", Client::kRequest},
                          {"task_id", std::string(129, 't')},
                          {"feedback_id", Client::kFeedback},
                          {"feedback_version", 1},
                          {"resolution_version", 2},
                          {"resolved", true},
                          {"coverage_hash", json::array({1})},
                          {"content_hash", nullptr},
                          {"pad", pad}};
    const auto listing = receipt_listing(receipt, torvi::json::dump(receipt));
    // The outer result says whether the call worked, the inner optional whether a short form was
    // needed. Both must hold before the double dereference below.
    ASSERT_TRUE(listing && *listing);
    EXPECT_EQ(json::parse(**listing), (json{{"action", "thread_resolution_set"},
                                            {"resolution_id", Client::kRequest},
                                            {"feedback_id", Client::kFeedback},
                                            {"feedback_version", 1},
                                            {"resolution_version", 2},
                                            {"resolved", true}}));
    const json small = {{"action", "registered"}, {"pad", std::string(100, 'p')}};
    const auto whole = receipt_listing(small, torvi::json::dump(small));
    ASSERT_TRUE(whole);
    // Success with an empty optional means that the receipt is small enough to be listed whole.
    // Its unnamed pad is then no reason to shorten it.
    EXPECT_EQ(*whole, std::nullopt);
}

TEST(ReviewCommands, AReadBackNotShowingTheChangeYetKeepsTheReceiptAndTheNextAttemptOnlyReads) {
    for (const json& command : {Client::register_repository(), Client::comment()}) {
        SCOPED_TRACE(command["kind"].get<std::string>());
        Client client;
        // The command is applied, but the first read-back still shows the state before it. The
        // client cannot confirm yet and asks for a new synchronization rather than reporting a
        // mismatch.
        client.workspace.review_read_back_lag(1, 1);
        EXPECT_EQ(client.mutate(command)["failure"], sentences::resynchronize);
        auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        EXPECT_TRUE(journal[0]["receipt"].is_object());
        // Taken after the first attempt, whose stored receipt has already raised the revision.
        // Confirming later must not raise it a second time.
        const std::int64_t revision = client.revision();
        const std::size_t posts = client.commands();

        const json done = client.run_again(journal[0]["operation_id"]);
        EXPECT_EQ(done["state"], "confirmed") << done;
        // With a receipt stored, the retry goes straight to reading back. An unchanged post count
        // shows that the command was not sent again.
        EXPECT_EQ(client.commands(), posts);
        EXPECT_EQ(client.revision(), revision);
    }
}

// Unlike a lagging or differing read-back, coverage that has moved cannot be cured by reading
// again. The row is settled as failed although the failure shows up only after the decision was
// sent.
TEST(ReviewCommands, ADecisionOnMovedCoverageFailsForGood) {
    Client client;
    client.workspace.review_moved_coverage(1);
    EXPECT_EQ(client.mutate(Client::decide_review())["failure"], sentences::review_target_changed);
    const auto journal = client.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["state"], "failed");
    EXPECT_EQ(journal[0]["error_code"], "review_target_changed");
    // Settled: the same decision again is answered as stored, unsent.
    const std::size_t posts = client.commands();
    const json again = client.mutate(Client::decide_review());
    // A settled failure is replayed with its state, just as a settled confirmation is. Repeating
    // the decision without a new identity does not reopen it.
    EXPECT_EQ(again["state"], "failed") << again;
    EXPECT_EQ(client.commands(), posts);
}

TEST(ReviewCommands, TheReceiptAndItsRevisionCommitTogether) {
    Client client;
    const std::int64_t revision = client.revision();
    // Makes inserts into canonical abort, so the transaction that should store the receipt fails
    // after the service has already answered.
    client.execute("CREATE TRIGGER fail BEFORE INSERT ON canonical BEGIN SELECT RAISE(ABORT,'x'); END");
    // The service has the command: saved but unconfirmed, with no receipt, never failed.
    const json answered = client.mutate(Client::register_repository());
    EXPECT_EQ(answered["state"], "pending") << answered;
    EXPECT_EQ(answered["error"], sentences::cache_failed);
    // Accepts a missing receipt as well as a null one, since value() supplies null for an absent
    // member.
    EXPECT_EQ(answered.value("receipt", json()), nullptr) << answered;
    auto journal = client.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["receipt"], nullptr);
    EXPECT_EQ(journal[0]["state"], "pending");
    // Neither half of the write may survive alone. A raised revision without its receipt would
    // announce a change that the journal does not hold.
    EXPECT_EQ(client.revision(), revision);
    client.execute("DROP TRIGGER fail");
    // Sent again under its key: the service replays its reply, and this time it is kept.
    const json done = client.run_again(journal[0]["operation_id"]);
    EXPECT_EQ(done["state"], "confirmed") << done;
    EXPECT_EQ(client.revision(), revision + 1);
    // The command was posted twice, but its key made the second post a replay, so it took effect
    // once.
    EXPECT_EQ(client.workspace.effects(journal[0]["operation_id"].get<std::string>()), 1u);
}

TEST(ReviewCommands, AConfirmationThatCannotCacheItsReadBackLeavesTheRowPending) {
    Client client;
    // Breaks the insert of the cached read-back, a later step than the receipt's own write. The
    // receipt must therefore survive here, in contrast to the test above.
    client.execute(
        "CREATE TRIGGER fail BEFORE INSERT ON review_queries BEGIN SELECT RAISE(ABORT,'x'); END");
    // The service has the command: answered as saved but unconfirmed, never as failed.
    const json answered = client.mutate(Client::register_repository());
    EXPECT_EQ(answered["state"], "pending") << answered;
    EXPECT_EQ(answered["error"], sentences::cache_failed);
    EXPECT_TRUE(answered["receipt"].is_object());
    auto journal = client.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["state"], "pending");
    EXPECT_TRUE(journal[0]["receipt"].is_object());
    EXPECT_EQ(journal[0]["error"], sentences::cache_failed);
    client.execute("DROP TRIGGER fail");
    const std::size_t posts = client.commands();
    // Posts and revision are noted after the failed confirmation. The retry needs only the
    // read-back, so both have to stay as they are.
    const std::int64_t revision = client.revision();
    EXPECT_EQ(client.run_again(journal[0]["operation_id"])["state"], "confirmed");
    EXPECT_EQ(client.commands(), posts);
    EXPECT_EQ(client.revision(), revision);
    // The confirmation and the cached reply belong to the same write, so once the row is confirmed
    // the repository list must be cached.
    EXPECT_TRUE(client.cached({{"kind", "repositories"}}).is_object());
}


TEST(ReviewCommands, AReadBackDifferingInAnyComparedMemberLeavesTheOperationPending) {
    struct Case {
        const char* name;
        json command;
        // Applied to the reply of the read-back query, not to the receipt, which stays genuine and
        // is stored.
        std::function<void(json&)> edit;
    };
    const std::string other = testing::numbered_uuid(9999);
    const std::vector<Case> cases = {
        {"a scope entry's key", Client::request_review(),
         [&](json& r) { r["request"]["repository_scope"][0]["checkpoint_id"] = other; }},
        {"expected heads out of order", Client::request_review(),
         [](json& r) {
             auto& heads = r["request"]["expected_heads"];
             // The same two heads in the other order count as a different request, so the
             // comparison is by position.
             std::swap(heads[0], heads[1]);
         }},
        {"an unresolved key's reason", Client::request_review(),
         [](json& r) { r["request"]["unresolved_repository_keys"][0]["reason"] = "Other"; }},
        {"the decision's note", Client::decide_review(),
         [](json& r) { r["decision"]["note"] = "Another note"; }},
        {"the decision's previous decision", Client::decide_review(),
         [&](json& r) { r["decision"]["previous_decision_id"] = other; }},
        {"a repository's name", Client::register_repository(),
         [](json& r) {
             // Renames every listed repository, so the registered one is changed wherever it
             // stands in the list.
             for (json& item : r["items"]) item["name"] = "Other";
         }},
        {"a repository's key", Client::register_repository(),
         [](json& r) {
             // Appends to each key instead of setting one shared value, so the keys stay distinct
             // and the list differs in nothing but their text.
             for (json& item : r["items"]) item["key"] = item["key"].get<std::string>() + "-x";
         }},
        {"the previous checkpoint", Client::publish(),
         [&](json& r) { r["checkpoint"]["previous_id"] = other; }},
    };
    for (const Case& given : cases) {
        SCOPED_TRACE(given.name);
        Client client;
        // Limited to one reply. The later run_again() then reads the service's true state and can
        // confirm without another post.
        client.workspace.tamper("POST", "reviews/query", given.edit, 1);
        EXPECT_EQ(client.mutate(given.command)["failure"], sentences::unsupported_data);
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        EXPECT_TRUE(journal[0]["receipt"].is_object());
        // The service state itself was right: the next attempt only reads back, and confirms.
        const std::size_t posts = client.commands();
        EXPECT_EQ(client.run_again(journal[0]["operation_id"])["state"], "confirmed");
        EXPECT_EQ(client.commands(), posts);
    }
}

TEST(ReviewCommands, AResolutionShownAtTheExpectedVersionInsteadOfTheNextIsAMismatch) {
    Client client;
    // The first resolution expects version 0 and brings the thread to version 1, which is what the
    // second command then expects.
    ASSERT_EQ(client.mutate(Client::set_thread_resolution(0, true))["state"], "confirmed");
    // The second command moves the thread from version 1 to 2. A read-back that still says 1 has
    // the right thread but the wrong version, so it cannot prove the change.
    client.workspace.tamper("POST", "reviews/query",
                            [](json& r) { r["resolution"]["resolution_version"] = 1; }, 1);
    EXPECT_EQ(client.mutate(Client::set_thread_resolution(1, false))["failure"],
              sentences::unsupported_data);
    EXPECT_EQ(client.journal().back()["state"], "pending");
}

TEST(ReviewCommands, ACommentIsComparedWithItsFeedbackRowMemberByMember) {
    struct Case {
        const char* name;
        // Members laid over the feedback row by the event. An empty object leaves the row as the
        // service wrote it.
        json change;
        bool confirms;
    };
    // The anchor that matches the comment command; the cases below alter it one member at a time.
    json anchor = {{"kind", "code"},      {"task_id", ReviewCommandClient::kTask},
                   {"task_version", 3},   {"checkpoint_id", ReviewCommandClient::kCheckpoint},
                   {"comparison", "task"}, {"file_index", 0},
                   {"side", "new"},       {"line_start", 1},
                   {"line_end", 1}};
    const auto anchored = [&](const char* member, json value) {
        // Works on a copy, so each case differs from the matching anchor in one member and a
        // refusal can be traced to that member.
        json changed = anchor;
        changed[member] = std::move(value);
        return json{{"anchor", std::move(changed)}};
    };
    // The body is compared only at version 1: at version 2 the comment has been edited since, so
    // another text is no mismatch. The 3.0 case needs a check of the number's type, because json
    // equality treats 3 and 3.0 as equal.
    const std::vector<Case> cases = {
        {"another body at version 1", {{"body", "Edited"}}, false},
        {"another body at version 2", {{"body", "Edited"}, {"version", 2}}, true},
        {"another author", {{"author_user_id", testing::numbered_uuid(9998)}}, false},
        {"a task anchor", anchored("kind", "task"), false},
        {"the anchor's task", anchored("task_id", testing::numbered_uuid(9997)), false},
        {"the anchor's task version", anchored("task_version", 2), false},
        {"the anchor's task version as a fraction", anchored("task_version", 3.0), false},
        {"the anchor's checkpoint", anchored("checkpoint_id", testing::numbered_uuid(9996)), false},
        {"the anchor's comparison", anchored("comparison", "previous"), false},
        {"the anchor's side", anchored("side", "old"), false},
        {"the anchor's file", anchored("file_index", 1), false},
        {"the anchor's first line", anchored("line_start", 2), false},
        {"the anchor's last line", anchored("line_end", 2), false},
        {"the same row", json::object(), true},
    };
    for (const Case& given : cases) {
        SCOPED_TRACE(given.name);
        Client client;
        // The lag stops the first attempt after its receipt is stored. That leaves time to change
        // the feedback row before the retry compares it.
        client.workspace.review_read_back_lag(1, 1);
        EXPECT_EQ(client.mutate(Client::comment())["failure"], sentences::resynchronize);
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        json data = given.change;
        // The id from the stored receipt aims the event at the very row that the confirmation will
        // look up.
        data["feedback_id"] = journal[0]["receipt"]["feedback_id"];
        client.workspace.emit("feedback.updated", data);
        // The receipt is already there, so this attempt only compares the feedback row with the
        // command, and the case's change alone decides the outcome.
        const json answer = client.run_again(journal[0]["operation_id"]);
        if (given.confirms) {
            EXPECT_EQ(answer["state"], "confirmed") << answer;
        } else {
            EXPECT_EQ(answer["failure"], sentences::unsupported_data);
            // A mismatch leaves the operation open rather than failed, since the service has
            // accepted the comment.
            EXPECT_EQ(client.journal()[0]["state"], "pending");
        }
    }
}

}  // namespace
}  // namespace torvi_client::reviews::commands_test
