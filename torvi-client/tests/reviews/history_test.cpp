// The review history on real cache files: pages by count and by bytes, cursors, the task and
// registration filters, single operations and registrations, the pending publication lookup,
// revoked access; and the retry of saved operations against the fake workspace.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "support/review_command_client.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/store.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::history_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::numbered_uuid;
using testing::ReviewCommandClient;
using Client = ReviewCommandClient;

// Changes the spelling of an id so that tests can pass one that differs from the stored text. The
// inner cast is needed because std::toupper is only defined for values an unsigned char can hold,
// and a plain char may be negative.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// GoogleTest builds a new fixture for each test, so every test has its own client. Rows are
// written straight into the cache without sending anything, which leaves them pending and lets a
// test choose their ids and order.
class History : public ::testing::Test {
  protected:
    Client client;

    // Saves the request as a pending operation through the journal's statements; answers
    // its row number.
    std::int64_t save(const std::string& id, const json& request) {
        // The request goes through the typed mutation first, so the row holds the encoding of that
        // value and not the JSON text the test passed in.
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewMutation>(request);
        EXPECT_TRUE(read);
        // The lock is held until this method returns, so nothing that also takes it can add a row
        // between the insert and the max(rowid) query.
        auto cache = client.coordinator().lock_cache();
        auto task = operation_task(*cache, *read);
        EXPECT_TRUE(task);
        const std::string text = *encode(*read);
        // The outer dereference opens the checked result, the inner one the optional task. A
        // request without a task, such as a registration, is stored with none.
        EXPECT_TRUE(insert_operation(cache->database, id, text,
                                     *task ? std::optional<std::string_view>(**task) : std::nullopt));
        // SQLite gives a new row a rowid above the largest present, so the maximum is the row just
        // inserted. These numbers are what the page cursors are compared with.
        auto select = cache->database.prepare("SELECT max(rowid) FROM review_operations");
        EXPECT_TRUE(select && select->step().value_or(false));
        return select->integer(0);
    }
    // Element i of the result is the row of numbered_uuid(first_id + i), so a test can turn a
    // cursor back into an id. The index added to the body keeps the texts distinct.
    std::vector<std::int64_t> comments(int count, int first_id = 0, std::size_t body = 20) {
        std::vector<std::int64_t> rows;
        for (int i = 0; i < count; ++i)
            rows.push_back(save(numbered_uuid(first_id + i),
                                Client::comment(std::string(body, 'a') + std::to_string(i))));
        return rows;
    }
    // A view, not an optional string: g++ 12 reports the copy of one as maybe uninitialized.
    json page(std::optional<std::int64_t> before,
              std::optional<std::string_view> task = std::nullopt) {
        return Client::answer(client.coordinator().review_operations_page(before, task));
    }
    // Keeps the order of the listing, so comparing the result checks the sorting as well as the
    // selection.
    static std::vector<std::string> ids(const json& listed) {
        std::vector<std::string> found;
        for (const json& operation : listed) found.push_back(operation["operation_id"]);
        return found;
    }
};

TEST_F(History, TwentyFiveOperationsOfOneTaskMakeAPageOfTwentyAndOneOfFive) {
    const auto rows = comments(25);
    const json first = page(std::nullopt, Client::kTask);
    // This has to be an ASSERT: indexing a const json array past its end is undefined, so the test
    // must stop here if the page is short.
    ASSERT_EQ(first["operations"].size(), 20u) << first;
    EXPECT_EQ(first["operations"][0]["operation_id"], numbered_uuid(24));
    // The cursor is the last row listed, not the first of the next page. Page one holds operations
    // 24 down to 5, so it is rows[5], and the next page starts strictly below it with operation 4.
    EXPECT_EQ(first["next_before"], rows[5]);
    const json second = page(first["next_before"].get<std::int64_t>(), Client::kTask);
    ASSERT_EQ(second["operations"].size(), 5u) << second;
    EXPECT_EQ(second["operations"][0]["operation_id"], numbered_uuid(4));
    EXPECT_EQ(second["next_before"], nullptr);
    // A listing object carries all seven keys, absent values null.
    const json& listed = second["operations"][4];
    EXPECT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed["receipt"], nullptr);
    EXPECT_EQ(listed["task_id"], Client::kTask);
}

// A full page alone must not produce a cursor: it is null when no older row remains, so a caller
// never fetches an empty last page.
TEST_F(History, ExactlyTwentyOperationsAreOnePage) {
    comments(20);
    const json only = page(std::nullopt);
    EXPECT_EQ(only["operations"].size(), 20u);
    EXPECT_EQ(only["next_before"], nullptr);
}

TEST_F(History, APageStopsBeforeTheRowThatWouldPassItsBytes) {
    // Four rows of about 120,000 bytes fit; the fifth passes 491,520.
    const auto rows = comments(5, 0, 120'000);
    // Rows are taken newest first: operations 4, 3, 2 and 1 come to about 480,000 bytes, and
    // operation 0 would bring them to about 600,000. The last row that fitted, rows[1], becomes
    // the cursor although the count is far below twenty.
    const json first = page(std::nullopt);
    ASSERT_EQ(first["operations"].size(), 4u);
    EXPECT_EQ(first["operations"][0]["operation_id"], numbered_uuid(4));
    EXPECT_EQ(first["next_before"], rows[1]);
    const json second = page(rows[1]);
    ASSERT_EQ(second["operations"].size(), 1u);
    EXPECT_EQ(second["operations"][0]["operation_id"], numbered_uuid(0));
    EXPECT_EQ(second["next_before"], nullptr);
}

TEST_F(History, ARowAloneAboveTheLimitIsRefusedOnEveryPageStartingWithIt) {
    comments(2);
    // A row this client would not write: its receipt alone passes the page.
    const std::int64_t big = save(numbered_uuid(50), Client::comment("big"));
    // The padding of 491,600 characters is already 80 above the limit of 491,520 before the rest
    // of the row is counted.
    client.execute("UPDATE review_operations SET receipt=json_object('pad','" +
                   std::string(491'600, 'p') + "') WHERE rowid=" + std::to_string(big));
    // Asked twice to show that the refusal is repeatable: the first answer neither skips the row
    // nor changes it.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(page(std::nullopt)["failure"], sentences::unsupported_data);
    // Cursors are exclusive, so big + 1 still starts with the large row, while a cursor of big
    // itself starts below it and reaches the two older comments.
    EXPECT_EQ(page(big + 1)["failure"], sentences::unsupported_data);
    const json below = page(big);
    EXPECT_EQ(ids(below["operations"]),
              (std::vector<std::string>{numbered_uuid(1), numbered_uuid(0)}));
    EXPECT_EQ(below["next_before"], nullptr);
}

TEST_F(History, CursorsAndTaskFiltersAreCheckedAndMadeCanonical) {
    comments(2);
    save(numbered_uuid(60), Client::register_repository());
    EXPECT_EQ(page(0)["failure"], sentences::review_cursor_invalid);
    EXPECT_EQ(page(-5)["failure"], sentences::review_cursor_invalid);
    // One is the smallest valid cursor. No row lies below it, so the answer is an empty page and
    // not a refusal.
    EXPECT_EQ(page(1), (json{{"next_before", nullptr}, {"operations", json::array()}}));
    EXPECT_EQ(page(std::nullopt, "not-a-task")["failure"], sentences::review_rejected);
    // Braces and upper case are accepted and still match the stored task. The registration has no
    // task, so this filter leaves it out, while the unfiltered page below counts all three rows.
    const json braced = page(std::nullopt, "{" + upper(Client::kTask) + "}");
    EXPECT_EQ(ids(braced["operations"]),
              (std::vector<std::string>{numbered_uuid(1), numbered_uuid(0)}));
    EXPECT_EQ(page(std::nullopt)["operations"].size(), 3u);
}

TEST_F(History, TheRegistrationsPageListsOnlyRegistrationsWithoutATask) {
    save(numbered_uuid(1), Client::register_repository("github.com/acme/a", "A"));
    const std::int64_t tasked = save(numbered_uuid(2), Client::register_repository("github.com/acme/b", "B"));
    // This row stays a registration by kind but now has a task, so a filter on the kind alone
    // would wrongly list it.
    client.execute("UPDATE review_operations SET task_id='" + Client::kTask +
                   "' WHERE rowid=" + std::to_string(tasked));
    comments(1, 10);
    save(numbered_uuid(3), Client::publish());
    const json registrations =
        Client::answer(client.coordinator().review_registration_operations_page(std::nullopt));
    EXPECT_EQ(ids(registrations["operations"]), (std::vector<std::string>{numbered_uuid(1)}));
    EXPECT_EQ(registrations["next_before"], nullptr);
}

TEST_F(History, AllOperationsAreTheNewestTwentyOldestFirst) {
    comments(25);
    // Unlike a page, the answer is a bare array without a cursor, in ascending order. Of
    // operations 0 to 24 the oldest five are dropped, so it runs from 5 to 24.
    const json all = Client::answer(client.coordinator().review_operations());
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0]["operation_id"], numbered_uuid(5));
    EXPECT_EQ(all[19]["operation_id"], numbered_uuid(24));
}

TEST_F(History, SingleOperationsAreReadByTaskAndKind) {
    const std::string publication = numbered_uuid(1);
    const std::string registration = numbered_uuid(2);
    const std::string comment = numbered_uuid(3);
    save(publication, Client::publish());
    save(registration, Client::register_repository());
    save(comment, Client::comment());
    const auto read = [&](const std::string& task, const std::string& id) {
        return Client::answer(client.coordinator().review_operation(task, id));
    };
    const json published = read(upper(Client::kTask), upper(publication));
    EXPECT_EQ(published["operation_id"], publication);
    // The snapshot is left out of the answer only; the query below shows that the stored request
    // still has it.
    EXPECT_FALSE(published["request"].contains("snapshot")) << published;
    // A single operation omits an absent receipt altogether, whereas a page listing carries the
    // key with null.
    EXPECT_FALSE(published.contains("receipt"));
    EXPECT_EQ(client.rows("SELECT json_type(request,'$.snapshot') FROM review_operations WHERE "
                          "operation_id='" + publication + "'"),
              "object;");
    // An operation that exists under another task is refused, while an unknown but well-formed id
    // answers null. A registration has no task, so asking for it under any task is refused too.
    EXPECT_EQ(read(numbered_uuid(999), publication)["failure"],
              sentences::review_operation_other_task);
    EXPECT_EQ(read(Client::kTask, registration)["failure"], sentences::review_operation_other_task);
    EXPECT_EQ(read(Client::kTask, numbered_uuid(998)), json(nullptr));
    // With both arguments malformed the task's refusal wins, so the task is checked before the
    // operation id.
    EXPECT_EQ(read("nope", "nope")["failure"], sentences::review_rejected);
    EXPECT_EQ(read(Client::kTask, "nope")["failure"], sentences::operation_identity_taken);

    const auto registered = [&](const std::string& id) {
        return Client::answer(client.coordinator().review_registration_operation(id));
    };
    EXPECT_EQ(registered(registration)["request"]["kind"], "register_repository");
    EXPECT_EQ(registered(comment)["failure"], sentences::review_operation_not_registration);
    EXPECT_EQ(registered(numbered_uuid(998)), json(nullptr));
    EXPECT_EQ(registered("nope")["failure"], sentences::operation_identity_taken);
}

TEST_F(History, ThePendingPublicationIsTheOlderOfTwoUntilBothAreSettled) {
    save(numbered_uuid(1), Client::publish());
    json second = Client::publish();
    // A different head revision makes the second publication differ from the first.
    second["snapshot"]["task"]["head_revision"] = std::string(40, 'e');
    save(numbered_uuid(2), second);
    const auto pending = [&](const std::string& task, const std::string& repository) {
        return client.coordinator().pending_checkpoint_operation(task, repository);
    };
    EXPECT_EQ(pending(upper(Client::kTask), Client::kRepository).value(), numbered_uuid(1));
    // Nothing pending is a successful answer holding an empty optional, not an error. Calling
    // value() on a refusal would throw and fail the test.
    EXPECT_EQ(pending(Client::kTask, Client::kOtherRepository).value(), std::nullopt);
    EXPECT_EQ(pending("x", "y").error().sentence(), sentences::review_rejected);
    EXPECT_EQ(pending(Client::kTask, "y").error().sentence(), sentences::review_rejected);
    client.execute("UPDATE review_operations SET state='confirmed' WHERE operation_id='" +
                   numbered_uuid(1) + "'");
    EXPECT_EQ(pending(Client::kTask, Client::kRepository).value(), numbered_uuid(2));
    // A failed operation counts as settled just as a confirmed one does, so nothing is pending
    // afterwards.
    client.execute("UPDATE review_operations SET state='failed' WHERE operation_id='" +
                   numbered_uuid(2) + "'");
    EXPECT_EQ(pending(Client::kTask, Client::kRepository).value(), std::nullopt);
}

TEST_F(History, EveryReadIsRefusedWhileAccessIsRevoked) {
    // The saved row gives the reads something to find, so the refusals below cannot come from an
    // empty history.
    save(numbered_uuid(1), Client::register_repository());
    client.coordinator().status("unauthorized", sentences::access_revoked);
    const Coordinator& c = client.coordinator();
    const std::string id = numbered_uuid(1);
    const std::vector<std::expected<json, ClientError>> reads = {
        c.review_operations_page(std::nullopt, std::nullopt),
        c.review_operations_page(5, Client::kTask),
        c.review_registration_operations_page(std::nullopt),
        c.review_operations(),
        c.review_operation(Client::kTask, id),
        c.review_registration_operation(id),
    };
    // The access check comes before the others: this id belongs to a registration, so
    // review_operation would otherwise answer that it is of another task.
    for (const auto& read : reads) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().sentence(), sentences::access_revoked);
    }
    // Kept out of the list above because its result holds an optional id and not json.
    auto pending = c.pending_checkpoint_operation(Client::kTask, Client::kRepository);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().sentence(), sentences::access_revoked);
}

// The retry, against the fake.

json retry(Client& client, const std::string& id) {
    // Runs the asynchronous retry to its end, so callers can check its effects as soon as this
    // returns.
    return Client::answer(client.runtime.block_on(client.coordinator().retry_review_operation(id)));
}

TEST(ReviewRetry, APendingOperationIsSentAgainUnderItsKeyAndConfirmed) {
    Client client;
    // Only the first post is answered with 503. The mutation then fails but leaves its row
    // pending, and the retry's post gets through.
    client.workspace.fault("POST", "reviews/commands", torvi::testing::Reply::json(503, ""), 1);
    const std::string id = numbered_uuid(5);
    EXPECT_EQ(client.mutate(Client::register_repository(), id)["failure"],
              sentences::service_unreachable);
    const json done = retry(client, upper(id));
    EXPECT_EQ(done["state"], "confirmed") << done;
    const auto posts = client.sent("reviews/commands");
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& post : posts) EXPECT_EQ(post.header("Idempotency-Key"), id);
    // Equal bodies and the stored spelling of the key, despite the upper-case id passed in, let
    // the service recognise the repeat; the effect is counted once.
    EXPECT_EQ(posts[0].body, posts[1].body);
    EXPECT_EQ(client.workspace.effects(id), 1u);
}

TEST(ReviewRetry, AConfirmedOperationIsAnsweredAsStoredAfterOnlyTheIdentityCheck) {
    Client client;
    const json done = client.mutate(Client::register_repository());
    ASSERT_EQ(done["state"], "confirmed");
    // Counted after the mutation, so the difference is what the retry alone sends: one identity
    // request and no second command.
    const std::size_t before = client.service.requests().size();
    EXPECT_EQ(retry(client, done["operation_id"]), done);
    const auto requests = client.service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, client.workspace.path("identity"));
}

TEST(ReviewRetry, UnknownAndMalformedIdentitiesAreRefused) {
    Client client;
    EXPECT_EQ(retry(client, numbered_uuid(6))["failure"], sentences::review_operation_unavailable);
    // From here the review lock is held to the end of the test. A malformed id is still refused
    // for its form, but the well-formed unknown id now meets the lock before it is looked up, so
    // its answer changes.
    auto held = client.coordinator().try_lock(OperationLock::review);
    ASSERT_TRUE(held);
    EXPECT_EQ(retry(client, "not-a-uuid")["failure"], sentences::operation_identity_taken);
    EXPECT_EQ(retry(client, numbered_uuid(6))["failure"], sentences::review_change_in_progress);
}

TEST(ReviewRetry, WhileACommandIsHeldAtTheServiceARetryIsRefusedAndPagesStillRead) {
    Client client;
    client.workspace.fault("POST", "reviews/commands", torvi::testing::Reply::json(503, ""), 1);
    const std::string waiting = numbered_uuid(7);
    EXPECT_EQ(client.mutate(Client::register_repository("github.com/acme/w", "W"), waiting)["failure"],
              sentences::service_unreachable);
    client.workspace.hold_before("POST", "reviews/commands", "held", 1);
    // Written by the sending thread and read only after join, so it needs no lock of its own.
    json held_answer;
    std::thread sending([&] { held_answer = client.mutate(Client::register_repository()); });
    // Waits until the command has reached the service. By then its row is saved and its review
    // lock taken, which the checks below depend on.
    ASSERT_TRUE(client.service.wait_for_held("held", 1, 20s));
    EXPECT_EQ(retry(client, waiting)["failure"], sentences::review_change_in_progress);
    // Reading a page does not need the review lock. It lists both the waiting operation and the
    // one in flight, since a row is saved before its command is sent.
    const json listed = Client::answer(client.coordinator().review_operations_page(std::nullopt, std::nullopt));
    EXPECT_EQ(listed["operations"].size(), 2u) << listed;
    const auto journal = client.journal();
    EXPECT_EQ(journal[0]["state"], "pending");
    EXPECT_EQ(journal[1]["state"], "pending");
    // Must come before join: the thread cannot finish while the service holds its command.
    client.service.release("held");
    sending.join();
    EXPECT_EQ(held_answer["state"], "confirmed") << held_answer;
}

}  // namespace
}  // namespace torvi_client::reviews::history_test
