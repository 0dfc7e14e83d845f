// Task imports against the fake workspace on real cache files: the journal and its limits,
// one import id per identical batch, the outcome of every kind of reply, the resumption after
// a stored receipt, the checks of the receipt and of the workspace state, the saved mappings,
// and the preview.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/import_client.h"
#include "torvi_client/imports/journal.h"
#include "torvi_client/sentences.h"

namespace torvi_client::imports_test {
namespace {

using imports::Bindings;
using nlohmann::json;
using testing::ImportClient;
using torvi::testing::Reply;
using torvi_tasks::ImportRequest;

// T-1 names two repository keys and T-2 only one, so one batch covers both a task with several
// bindings and a task that takes just part of the batch's mapping. The namespace is a parameter so
// that the same keys can stand for other source tasks.
ImportRequest two_tasks(const std::string& space = "tracker") {
    return ImportClient::batch(
        {ImportClient::task("T-1", {"web", "api"}), ImportClient::task("T-2", {"api"})}, space);
}
// The bindings are listed as api, web while T-1 names web, api. A stored row that merely copied
// the batch's binding order would therefore differ from the order the first test expects.
Bindings two_worktrees() { return {ImportClient::bind("api", 2), ImportClient::bind("web", 1)}; }

// A capacity rejection one byte over the limit of error bodies.
std::string oversized_rejection() {
    // The JSON is valid and carries a known rejection code, so its size is the only thing that can
    // keep the client from reading it as a capacity failure.
    std::string body = R"({"code":"task_capacity_exceeded","pad":")";
    // The opening text is 40 characters and the closing quote and brace take 2, so 16,343 fillers
    // bring the body to exactly 16,385 bytes. Subtracting body.size() keeps the total right if the
    // opening text changes.
    body += std::string(16'385 - body.size() - 2, 'x');
    return body + "\"}";
}

// A null or non-string value becomes an empty string instead of throwing, so a missing id shows up
// as a failed comparison and the rest of the test still runs.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Follows one successful import through each place it becomes visible: the answer, the journal
// listing, the request sent, the coordinator's view, the published state and the reopened cache.
// The later repeats depend on the import having been confirmed first.
TEST(TaskImports, ConfirmedImportStoresTheBindingsAndPublishesThem) {
    ImportClient client;
    EXPECT_EQ(client.listing(), json::array());
    const json confirmed = client.import(two_tasks(), two_worktrees());
    ASSERT_EQ(confirmed["state"], "confirmed") << confirmed;
    EXPECT_FALSE(confirmed.contains("error"));
    ASSERT_EQ(confirmed["items"].size(), 2u);
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. Comparing the
    // complete list also catches a field that was added by mistake, which checks of single fields
    // would miss.
    std::vector<std::string> keys;
    for (const auto& [key, value] : confirmed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bindings", "import_id", "items", "request", "state"}));
    EXPECT_EQ(client.listing(), json::array({confirmed}));

    const auto posts = client.sent("tasks/import");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("Idempotency-Key"), text_of(confirmed["import_id"]));
    // The body is compared as text, so the request must go out exactly as the serializer writes
    // it, with no bindings or other local data added to it.
    EXPECT_EQ(posts[0].body, torvi::json::to_text(two_tasks()));

    // Each task's row holds its own bindings in the order of its repository keys.
    const std::string first = text_of(confirmed["items"][0]["task_id"]);
    const std::string second = text_of(confirmed["items"][1]["task_id"]);
    // T-1 expects web before api although the batch's bindings came as api, web. T-2 names only
    // api and so gets no web binding, even though the batch supplied one.
    LocalTaskWorktrees expected = {
        {first, {ImportClient::bind("web", 1), ImportClient::bind("api", 2)}},
        {second, {ImportClient::bind("api", 2)}}};
    EXPECT_EQ(client.coordinator().view()->local_task_worktrees, expected);
    // The published state is checked apart from the coordinator's view, because a change could
    // reach one and not the other.
    auto published = client.published();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->local_task_worktrees, expected);
    EXPECT_EQ(client.task_row(first)["import_source"], json({{"namespace", "tracker"}, {"key", "T-1"}}));

    // The same batch with the same bindings answers the stored import without a request.
    EXPECT_EQ(client.import(two_tasks(), two_worktrees()), confirmed);
    EXPECT_EQ(client.retry(text_of(confirmed["import_id"])), confirmed);
    // Still one POST after three calls: the repeated import and the retry were both answered from
    // the stored row.
    EXPECT_EQ(client.posts(), 1u);

    // The bindings come back from the file alone.
    client.reopen();
    EXPECT_EQ(client.coordinator().view()->local_task_worktrees, expected);
}

// Runs each reply against a fresh client, then retries the saved import to prove what its state
// means. A failed row is final and answers locally, while a pending row can still be sent, because
// the client does not yet know whether the workspace applied it.
TEST(TaskImports, EveryKindOfReplySettlesOrKeepsTheImport) {
    // The arrange function installs the fault before the import runs. The sentence is expected
    // both in the answer and as the journal's error, and the state decides which retry behaviour
    // the loop checks.
    struct Case {
        const char* name;
        std::function<void(torvi::testing::FakeWorkspace&)> arrange;
        std::string_view sentence;
        const char* state;
    };
    // The fault is limited to one use, so the first POST gets the prepared reply and the retry
    // reaches the workspace's normal handling. Without the limit the pending cases could never be
    // confirmed. Code and body are captured by value because the returned function outlives this
    // call.
    auto status = [](int code, std::string body = "{}") {
        return [code, body](torvi::testing::FakeWorkspace& w) {
            w.fault("POST", "tasks/import", Reply::json(code, body), 1);
        };
    };
    // Only a clear refusal settles an import: 400, 422, a readable 409, or 401 and 403 once the
    // credential has proved valid. A code nested under error is not recognised, so that 409 gets
    // the general sentence. A 409 that is too large or not JSON says nothing reliable and leaves
    // the row pending, as do 404, 405, 408, 429, 503 and a redirect.
    const Case cases[] = {
        {"409 capacity", status(409, R"({"code":"task_capacity_exceeded"})"),
         sentences::import_capacity_exceeded, "failed"},
        {"409 source conflict", status(409, R"({"code":"source_content_conflict"})"),
         sentences::import_source_conflict, "failed"},
        {"409 nested code", status(409, R"({"error":{"code":"task_capacity_exceeded"}})"),
         sentences::import_rejected, "failed"},
        {"409 over the limit", status(409, oversized_rejection()), sentences::unsupported_data,
         "pending"},
        {"409 not JSON", status(409, "conflict"), sentences::unsupported_data, "pending"},
        {"400", status(400), sentences::import_rejected, "failed"},
        {"422", status(422), sentences::import_rejected, "failed"},
        {"404", status(404), sentences::import_unsupported, "pending"},
        {"405", status(405), sentences::import_unsupported, "pending"},
        {"408", status(408), sentences::service_unreachable, "pending"},
        {"429", status(429), sentences::service_unreachable, "pending"},
        {"503", status(503), sentences::service_unreachable, "pending"},
        {"302", status(302), sentences::redirects_disabled, "pending"},
        {"dropped after applying",
         [](torvi::testing::FakeWorkspace& w) {
             w.fault_after("POST", "tasks/import",
                           [](Reply reply) {
                               // The client sees only a lost connection and cannot tell whether
                               // the import took effect. The row must therefore stay pending, and
                               // the retry must reuse the same key.
                               reply.drop = true;
                               return reply;
                           },
                           1);
         },
         sentences::service_unreachable, "pending"},
        {"403 with a valid credential", status(403), sentences::import_rejected, "failed"},
        {"401 with a valid credential", status(401), sentences::import_rejected, "failed"},
        // The credential's re-check itself fails: its sentence, and nothing is settled.
        {"403 while the credential cannot be checked",
         [](torvi::testing::FakeWorkspace& w) {
             w.fault_after("POST", "tasks/import",
                           [&w](Reply) {
                               // The identity fault is armed from inside the POST's reply, so it
                               // hits the credential check that follows the 403 and cannot be used
                               // up by an identity request made earlier.
                               w.fault("GET", "identity", Reply::json(503, "{}"), 1);
                               return Reply::json(403, "{}");
                           },
                           1);
         },
         sentences::service_unreachable, "pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportClient client;
        c.arrange(client.workspace);
        EXPECT_EQ(client.import(two_tasks(), two_worktrees()), json({{"failure", c.sentence}}));
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], c.state);
        EXPECT_EQ(journal[0]["error"], c.sentence);
        // No binding rows may exist for an import that is not confirmed, whether it failed or is
        // still pending.
        EXPECT_TRUE(client.binding_rows().empty());
        // This also holds for the 401 and 403 cases: those replies alone do not mark the
        // connection as unauthorized while the credential itself has not been refused.
        EXPECT_EQ(client.coordinator().view()->connection, "online");
        const std::string id = text_of(journal[0]["import_id"]);
        // Counted before the retry, so that the failed branch can show that the retry sent
        // nothing.
        const std::size_t posts = client.posts();
        const json retried = client.retry(id);
        if (std::string_view(c.state) == "failed") {
            // A settled failure answers its sentence (or the general one) without sending.
            const bool own = c.sentence == sentences::import_capacity_exceeded ||
                             c.sentence == sentences::import_source_conflict;
            EXPECT_EQ(retried, json({{"failure", own ? c.sentence : sentences::import_rejected}}));
            EXPECT_EQ(client.posts(), posts);
        } else {
            // A pending one is sent again under the same key and confirmed, applied once.
            EXPECT_EQ(retried["state"], "confirmed") << retried;
            const auto sent = client.sent("tasks/import");
            EXPECT_EQ(sent.back().header("Idempotency-Key"), id);
            // One effect under this id, even where the first POST may already have been applied.
            // This is what makes resending a pending import harmless, and it depends on the key
            // staying the same.
            EXPECT_EQ(client.workspace.effects(id), 1u);
        }
    }
}

// The counterpart of the 401 and 403 cases above. The status code is the same, but here the
// credential check confirms that access is gone, so the import is not judged and the connection
// changes instead.
TEST(TaskImports, RevokedCredentialLeavesTheImportPendingAndTheConnectionUnauthorized) {
    for (const int code : {401, 403}) {
        SCOPED_TRACE(code);
        ImportClient client;
        client.workspace.fault_after(
            "POST", "tasks/import",
            [&client, code](Reply) {
                // Revoking inside the reply hook lets the POST itself go out with a working
                // credential. Revoking before the import would test a different path, in which the
                // credential is already refused when the request arrives.
                client.workspace.revoke();
                return Reply::json(code, "{}");
            },
            1);
        EXPECT_EQ(client.import(two_tasks(), two_worktrees()),
                  json({{"failure", sentences::access_revoked}}));
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        EXPECT_EQ(journal[0]["error"], sentences::access_revoked);
        EXPECT_EQ(client.coordinator().view()->connection, "unauthorized");
        // Nothing more is sent while access is revoked.
        EXPECT_EQ(client.retry(text_of(journal[0]["import_id"])),
                  json({{"failure", sentences::access_revoked}}));
        // The count covers the first import and the retry, so the retry was refused without a
        // second POST.
        EXPECT_EQ(client.posts(), 1u);
    }
}

// Covers a failure between the two halves of an import: the POST has returned its receipt, but the
// snapshot that should confirm it cannot be read. The receipt is saved before the snapshot is
// fetched, so a retry can continue from there.
TEST(TaskImports, StoredReceiptResumesAtTheSnapshotWithoutAnotherPost) {
    ImportClient client;
    client.workspace.fault("GET", "snapshot", Reply::json(503, "{}"), 1);
    EXPECT_EQ(client.import(two_tasks(), two_worktrees()),
              json({{"failure", sentences::service_unreachable}}));
    auto journal = client.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["state"], "pending");
    ASSERT_TRUE(journal[0]["receipt"].is_array());
    // Each receipt item is stored with exactly three fields, and the confirmed import later
    // returns these same items unchanged.
    EXPECT_EQ(journal[0]["receipt"][0].size(), 3u);
    const json retried = client.retry(text_of(journal[0]["import_id"]));
    EXPECT_EQ(retried["state"], "confirmed") << retried;
    EXPECT_EQ(retried["items"], journal[0]["receipt"]);
    // The retry fetched the snapshot only. A second POST here would mean that the stored receipt
    // had been ignored.
    EXPECT_EQ(client.posts(), 1u);
}

// Alters one successful reply at a time, either the receipt or the snapshot, and expects the
// client to refuse it without settling the import. The workspace itself stays correct, so the
// following retry can succeed.
TEST(TaskImports, WorkspaceStateAndReceiptsThatDoNotMatchKeepTheImportPending) {
    using Edit = std::function<void(json&)>;
    // Applies the change to the rows whose source key is T-1 and leaves T-2 intact, so one
    // mismatched task is enough to hold back the whole batch. The contains check comes first
    // because operator[] on a mutable json would add the missing field to unrelated rows.
    auto each_imported_task = [](const std::function<void(json&)>& change) {
        return [change](json& snapshot) {
            for (json& row : snapshot["tasks"])
                if (row.contains("import_source") && row["import_source"]["key"] == "T-1")
                    change(row);
        };
    };
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        Edit edit;
        std::string_view sentence;
    };
    // Snapshot mismatches ask for a resynchronization, while receipt mismatches count as
    // unsupported data. A receipt must name a different task for each item, carry no field it
    // should not have, and repeat the namespace of the request.
    const Case cases[] = {
        {"a task row with another title", "GET", "snapshot",
         each_imported_task([](json& row) { row["title"] = "Renamed"; }), sentences::resynchronize},
        {"a task row with labels reordered", "GET", "snapshot",
         each_imported_task([](json& row) { row["labels"] = {"ui", "bug"}; }),
         sentences::resynchronize},
        {"a receipt naming one task twice", "POST", "tasks/import",
         [](json& r) { r["items"][1]["task_id"] = r["items"][0]["task_id"]; },
         sentences::unsupported_data},
        {"a receipt with the preview's action", "POST", "tasks/import",
         [](json& r) { r["items"][0]["action"] = "create"; }, sentences::unsupported_data},
        {"a receipt of another namespace", "POST", "tasks/import",
         [](json& r) { r["source_namespace"] = "elsewhere"; }, sentences::unsupported_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportClient client;
        // Only one reply is altered, so the retry below sees the true data.
        client.workspace.tamper(c.method, c.path, c.edit, 1);
        EXPECT_EQ(client.import(two_tasks(), two_worktrees()), json({{"failure", c.sentence}}));
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        EXPECT_EQ(journal[0]["error"], c.sentence);
        EXPECT_TRUE(client.binding_rows().empty());
        // A refused receipt is not stored; a refused workspace state keeps the receipt.
        EXPECT_EQ(journal[0]["receipt"].is_array(), std::string_view(c.path) == "snapshot");
        const json retried = client.retry(text_of(journal[0]["import_id"]));
        EXPECT_EQ(retried["state"], "confirmed") << retried;
        // Holds on both paths: after a refused receipt the batch may be posted again under the
        // same key, and after a refused snapshot the stored receipt is used.
        EXPECT_EQ(client.workspace.effects(text_of(journal[0]["import_id"])), 1u);
    }
}

TEST(TaskImports, PendingCapRefusesNewImportsButNotRetries) {
    ImportClient client;
    // No use count is given here, so the fault stays until clear_faults and each of the ten
    // imports remains pending.
    client.workspace.fault("POST", "tasks/import", Reply::json(503, "{}"));
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(client.import(ImportClient::batch({ImportClient::task("P-" + std::to_string(n))}),
                                {ImportClient::bind("web", 1)}),
                  json({{"failure", sentences::service_unreachable}}));
    // P-0 to P-9 fill the ten pending places, so P-10 is the eleventh. It is refused before it is
    // saved, which is why the journal still holds ten rows.
    EXPECT_EQ(client.import(ImportClient::batch({ImportClient::task("P-10")}),
                            {ImportClient::bind("web", 1)}),
              json({{"failure", sentences::imports_pending}}));
    EXPECT_EQ(client.journal().size(), 10u);
    client.workspace.clear_faults();
    // All ten places are still taken at this point, so the retry shows that the cap does not apply
    // to an import already in the journal.
    EXPECT_EQ(client.retry(text_of(client.journal()[3]["import_id"]))["state"], "confirmed");
    // The identical batch is a retry too.
    EXPECT_EQ(client.import(ImportClient::batch({ImportClient::task("P-4")}),
                            {ImportClient::bind("web", 1)})["state"],
              "confirmed");
}

// The journal holds at most 50 rows, and making room removes settled rows only. A pending row must
// survive however old it is, since it may be the only record of an import the workspace has
// already applied.
TEST(TaskImports, TheFiftyFirstRowTrimsTheOldestSettledRow) {
    ImportClient client;
    const std::string request = torvi::json::to_text(ImportClient::batch({ImportClient::task("OLD")}));
    // One old pending import, then 49 settled ones.
    for (int n = 1; n <= 50; ++n) {
        // Row 1 is pending, even numbers are confirmed and odd ones from 3 on are failed, giving
        // 25 confirmed and 24 failed rows. Both settled states are present, so neither is exempt
        // by accident.
        const char* state = n == 1 ? "pending" : (n % 2 ? "failed" : "confirmed");
        // The rows are written straight into the table, as fifty real imports would be slow to
        // arrange. The request text is placed inside a quoted SQL literal and so must not contain
        // a single quote.
        client.execute("INSERT INTO task_imports(import_id,request,bindings,state) VALUES('" +
                       testing::numbered_uuid(n) + "','" + request + "','[]','" + state + "')");
    }
    EXPECT_EQ(client.import(two_tasks(), two_worktrees())["state"], "confirmed");
    const auto journal = client.journal();
    ASSERT_EQ(journal.size(), 50u);
    // The new import makes 51 rows. Row 1 is the oldest but pending, so it stays, and row 2, the
    // oldest settled one, goes. The listing therefore starts with 1 and 3 and ends with the new
    // import at index 49.
    EXPECT_EQ(journal[0]["import_id"], testing::numbered_uuid(1));
    EXPECT_EQ(journal[1]["import_id"], testing::numbered_uuid(3));
    EXPECT_EQ(journal[49]["state"], "confirmed");
}

// Once a source task has been saved with a worktree for a repository key, a later import may
// repeat that mapping but not alter it. The steps build on one journal, so the row counts depend
// on their order.
TEST(TaskImports, SavedMappingsOfASourceTaskCannotChange) {
    ImportClient client;
    const ImportRequest one = ImportClient::batch({ImportClient::task("T-1")});
    ASSERT_EQ(client.import(one, {ImportClient::bind("web", 1)})["state"], "confirmed");
    // Confirmed with worktree 1, planned with worktree 2: refused before anything is saved.
    EXPECT_EQ(client.import(one, {ImportClient::bind("web", 2)}),
              json({{"failure", sentences::import_mapping_conflict}}));
    EXPECT_EQ(client.journal().size(), 1u);
    // The coordinator's own check gives the same refusal without starting an import, so a caller
    // can learn of the conflict beforehand.
    EXPECT_EQ(client.coordinator().validate_import_mapping(one, {ImportClient::bind("web", 2)}),
              std::unexpected(ClientError(sentences::import_mapping_conflict)));

    // A pending import's mapping holds the same way.
    client.workspace.fault("POST", "tasks/import", Reply::json(503, "{}"), 1);
    const ImportRequest other = ImportClient::batch({ImportClient::task("T-5")});
    EXPECT_EQ(client.import(other, {ImportClient::bind("web", 5)}),
              json({{"failure", sentences::service_unreachable}}));
    // T-6 is new, but T-5 is saved with web on worktree 5 and is now planned with 6. One
    // conflicting task refuses the whole batch, wherever it stands in the list.
    EXPECT_EQ(client.import(ImportClient::batch({ImportClient::task("T-6"), ImportClient::task("T-5")}),
                            {ImportClient::bind("web", 6)}),
              json({{"failure", sentences::import_mapping_conflict}}));
    EXPECT_EQ(client.journal().size(), 2u);

    // The same batch with its bindings listed in another order is a new import with the
    // same mapping; it confirms the known task again and leaves its binding row unchanged.
    const ImportRequest both = two_tasks("tracker-2");
    ASSERT_EQ(client.import(both, two_worktrees())["state"], "confirmed");
    const auto rows = client.binding_rows();
    const json again = client.import(both, {ImportClient::bind("web", 1), ImportClient::bind("api", 2)});
    EXPECT_EQ(again["state"], "confirmed") << again;
    // The four rows are T-1, the pending T-5, and the two imports of this batch. The order of the
    // bindings counts when deciding whether a batch is identical, but not when comparing mappings.
    EXPECT_EQ(client.journal().size(), 4u);
    EXPECT_EQ(client.binding_rows(), rows);
    EXPECT_TRUE(client.coordinator().validate_import_mapping(both, two_worktrees()));
}

// Walks through the refusals that happen before anything is written or sent. The empty journal and
// the zero POST count after them cover all of these calls together.
TEST(TaskImports, RefusalsBeforeSavingChangeNothing) {
    ImportClient client;
    struct Case {
        const char* name;
        ImportRequest request;
        Bindings bindings;
        std::string_view answer;
    };
    // A broken request rule is answered with its code, while a missing binding gets a sentence. In
    // the second case both tasks need api and only web is bound.
    const Case cases[] = {
        {"a broken rule is its code", ImportClient::batch({}), {}, "invalid_import_task_count"},
        {"a key without a binding", two_tasks(), {ImportClient::bind("web", 1)},
         sentences::import_mapping_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.import(c.request, c.bindings), json({{"failure", c.answer}}));
        EXPECT_EQ(client.coordinator().validate_import_mapping(c.request, c.bindings),
                  std::unexpected(ClientError(c.answer)));
    }
    {
        // The lock is held only inside this block. It must be released before the real import
        // further down, which would otherwise also be refused as in progress.
        auto held = client.coordinator().try_lock(OperationLock::import);
        ASSERT_TRUE(held);
        EXPECT_EQ(client.import(two_tasks(), two_worktrees()),
                  json({{"failure", sentences::import_in_progress}}));
        // No saved import has this id, yet the answer is that an import is in progress, so the
        // lock is tested before the journal is searched.
        EXPECT_EQ(client.retry(testing::numbered_uuid(1)),
                  json({{"failure", sentences::import_in_progress}}));
    }
    // Text that is not a UUID is invalid, whereas a well-formed id that matches no row is
    // unavailable, as the upper-case case below shows.
    EXPECT_EQ(client.retry("import-1"), json({{"failure", sentences::import_invalid}}));
    EXPECT_TRUE(client.journal().empty());
    EXPECT_EQ(client.posts(), 0u);

    // The id of a saved import written in upper case names no import.
    client.workspace.fault("POST", "tasks/import", Reply::json(503, "{}"), 1);
    client.import(two_tasks(), two_worktrees());
    std::string upper = text_of(client.journal()[0]["import_id"]);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(client.retry(upper), json({{"failure", sentences::import_unavailable}}));
}

TEST(TaskImports, UnreadableRowFailsTheWholeListing) {
    // Each entry damages one column: a request with an unknown field, a binding that lacks its
    // second half, and a receipt that is an object instead of an array.
    for (const char* broken : {"request='{\"source_namespace\":\"tracker\",\"tasks\":[],\"x\":1}'",
                               "bindings='[{\"repository_key\":\"web\"}]'", "receipt='{}'"}) {
        SCOPED_TRACE(broken);
        ImportClient client;
        ASSERT_EQ(client.import(two_tasks(), two_worktrees())["state"], "confirmed");
        // There is no WHERE clause, which is fine here because the journal holds just the one row.
        client.execute("UPDATE task_imports SET " + std::string(broken));
        EXPECT_EQ(client.listing(), json({{"failure", sentences::cache_failed}}));
        // An intact row would have answered this identical batch from the cache. The unreadable
        // one must stop the import instead of being skipped, or the batch could be sent again
        // under a new id.
        EXPECT_EQ(client.import(two_tasks(), two_worktrees()),
                  json({{"failure", sentences::cache_failed}}));
    }
}

// A preview asks the workspace what an import would do and leaves no trace in the journal. The
// first part shows the three item actions, the table covers refused replies, and the end covers
// the task limit and a revoked credential.
TEST(TaskImports, PreviewAnswersTheServiceWithoutSavingAnything) {
    ImportClient client;
    const json fresh = client.preview(two_tasks());
    EXPECT_EQ(fresh["ready"], true) << fresh;
    EXPECT_EQ(fresh["items"][0], json({{"source_key", "T-1"}, {"action", "create"}}));
    const auto sent = client.sent("tasks/import-preview");
    ASSERT_EQ(sent.size(), 1u);
    // A preview applies nothing, so it carries no key that would protect it from being applied
    // twice.
    EXPECT_FALSE(sent[0].header("Idempotency-Key"));
    EXPECT_TRUE(client.journal().empty());

    ASSERT_EQ(client.import(two_tasks(), two_worktrees())["state"], "confirmed");
    ImportRequest changed = two_tasks();
    // Only T-2 changes, so T-1 is reported as existing and T-2 as a conflict. That single conflict
    // makes the whole preview not ready.
    changed.tasks[1].title = "Another title";
    const json conflicting = client.preview(changed);
    EXPECT_EQ(conflicting["ready"], false) << conflicting;
    EXPECT_EQ(conflicting["items"][0]["action"], "existing");
    EXPECT_EQ(conflicting["items"][1]["action"], "conflict");
    EXPECT_EQ(client.journal().size(), 1u);

    struct Case {
        const char* name;
        Reply reply;
        std::string_view sentence;
    };
    // Some sentences differ from those of an import: a source conflict gets the general rejection,
    // and 404 gets the general request sentence. In the last case ready is false although the
    // items are create and existing, neither of which is a conflict, so the reply contradicts
    // itself.
    const Case cases[] = {
        {"409 source conflict", Reply::json(409, R"({"code":"source_content_conflict"})"),
         sentences::import_rejected},
        {"409 capacity", Reply::json(409, R"({"code":"task_capacity_exceeded"})"),
         sentences::import_capacity_exceeded},
        {"403 with a valid credential", Reply::json(403, "{}"), sentences::import_rejected},
        {"404", Reply::json(404, "{}"), sentences::request_rejected},
        {"503", Reply::json(503, "{}"), sentences::service_unreachable},
        {"a ready flag that disagrees",
         Reply::json(200, R"({"source_namespace":"tracker","ready":false,"items":[)"
                          R"({"source_key":"T-1","action":"create"},)"
                          R"({"source_key":"T-2","action":"existing"}]})"),
         sentences::unsupported_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.workspace.fault("POST", "tasks/import-preview", c.reply, 1);
        EXPECT_EQ(client.preview(two_tasks()), json({{"failure", c.sentence}}));
        EXPECT_EQ(client.coordinator().view()->connection, "online");
    }
    EXPECT_EQ(client.preview(ImportClient::batch({})),
              json({{"failure", "invalid_import_task_count"}}));
    EXPECT_EQ(client.journal().size(), 1u);

    // The workspace's own limit: 99 tasks and two new ones.
    json tasks = json::array();
    for (int n = 1; n <= 99; ++n)
        tasks.push_back({{"id", testing::numbered_uuid(n)},
                         {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                         {"version", 1}, {"title", "Task"}});
    ImportClient full(json{{"tasks", tasks}});
    // No fault is set on this client: the refusal comes from the fake workspace counting 99 + 2
    // tasks, and it settles the import just like the prepared 409 did.
    EXPECT_EQ(full.import(two_tasks(), two_worktrees()),
              json({{"failure", sentences::import_capacity_exceeded}}));
    EXPECT_EQ(full.journal()[0]["state"], "failed");

    // A revoked credential is recorded as the connection's status.
    client.workspace.revoke();
    EXPECT_EQ(client.preview(two_tasks()), json({{"failure", sentences::access_revoked}}));
    EXPECT_EQ(client.coordinator().view()->connection, "unauthorized");
}

}  // namespace
}  // namespace torvi_client::imports_test
