/*
 * Checks the JSON text form of the client view in both directions: view_text writes a ClientView
 * as text, and read_view turns text back into a view or an error. Two tests start from a view,
 * pinning the default one to stored bytes and sending a filled one through a full round trip. The
 * other two start from hand-written JSON and settle which keys the reader needs, which it fills in
 * or ignores, and which values it refuses. Each test builds its own views and shares only
 * constants and helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "torvi_client/client_view.h"

namespace torvi_client::client_view_test {
namespace {

// Binary mode keeps line endings untranslated, since the comparison is byte for byte. A file that
// cannot be opened yields an empty string, so the failure surfaces in the caller's comparison.
std::string golden(const char* name) {
    std::ifstream in(std::filesystem::path(TORVI_TEST_DATA_DIR) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The keys every stored view must carry, with empty values.
const std::string kRequired =
    R"("connection":"offline","cursor":7,"tasks":[],"sessions":[],"bindings":[],)"
    R"("feedback":[],"deliveries":[],"pending":[])";

ClientView full_view() {
    ClientView view;
    view.connection = "online";
    view.server_url = "https://example.com";
    view.workspace_id = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    view.user_id = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    view.device_id = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    view.role = "owner";
    // Two UTF-8 bytes for one letter plus a pair of quotes: the round trip covers non-ASCII text
    // and characters that JSON must escape.
    view.workspace_name = "Caf\xc3\xa9 \"team\"";
    // The largest signed 64-bit value. A reader that went through a double would round it to
    // 9223372036854775808 and lose the match.
    view.cursor = 9223372036854775807;
    view.release_revision = 3;
    // The largest unsigned 32-bit value; one more is refused by the reader test below.
    view.task_lifecycle_version = 4294967295u;
    view.task_planning_version = 2;
    view.review_decision_version = 1;
    view.review_revision = -5;
    view.group_connection_version = 1;
    view.group_bindings = {nlohmann::json{{"id", "b"}, {"active", true}}};
    view.tasks = {nlohmann::json{{"title", "T"}, {"id", "t"}, {"extra", {{"z", 1}, {"a", nullptr}}}}};
    view.error = "Cannot reach the workspace service.";
    // One entry carries an error text and the other none, so both forms of the optional member go
    // through the round trip.
    view.pending = {PendingComment{"o1", "t", "body\n", "failed", "Rejected."},
                    PendingComment{"o2", "t", "second", "pending", std::nullopt}};
    view.feedback_receipts = {FeedbackReceipt{"o0", "t", "f0"}};
    view.pending_task_creation =
        PendingTaskCreation{"New", "", "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                            torvi_tasks::lifecycle::TaskCreateGroup{"r1", 2}};
    // Listed as t2 before t1, so the sorted output expected later cannot simply echo the order
    // given here.
    view.local_task_worktrees = {{"t2", {{"repo-b", "w2"}}}, {"t1", {{"repo-a", "w1"}}}};
    return view;
}

TEST(ClientView, DefaultTextMatchesTheGoldenBytes) {
    EXPECT_EQ(view_text(ClientView{}), golden("default_view.json"));
    auto read = read_view(golden("default_view.json"));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, ClientView{});
}

TEST(ClientView, TextFormRoundTripsByteForByte) {
    const ClientView view = full_view();
    const std::string text = view_text(view);
    // Rows and the worktree map are written in name order.
    EXPECT_NE(text.find(R"("tasks":[{"extra":{"a":null,"z":1},"id":"t","title":"T"}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("local_task_worktrees":{"t1":[{"repository_key":"repo-a",)"
                        R"("worktree_id":"w1"}],"t2":)"),
              std::string::npos)
        << text;
    // Here release_id precedes expected_version, which is not alphabetical: this record keeps a
    // fixed member order, unlike the rows above.
    EXPECT_NE(text.find(R"("group":{"release_id":"r1","expected_version":2})"), std::string::npos)
        << text;
    auto read = read_view(text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, view);
    // Writing the read view again is stricter than comparing values, because it also covers key
    // order and number formatting.
    EXPECT_EQ(view_text(*read), text);
}

TEST(ClientView, ReaderDefaultsSkipsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The numeric rows sit just past a limit: 9223372036854775808 is one above the signed 64-bit
    // range and 4294967296 one above the unsigned 32-bit range. Both must be refused, not wrapped.
    // 1.0 is refused although its value is whole, and a repeated key is refused even when the
    // reader does not know it.
    const Case cases[] = {
        {"only the required keys", "{" + kRequired + "}", true},
        {"an undeclared key", "{" + kRequired + R"(,"future_field":{"x":[1]}})", true},
        {"without pending",
         R"({"connection":"offline","cursor":7,"tasks":[],"sessions":[],"bindings":[],)"
         R"("feedback":[],"deliveries":[]})",
         false},
        {"without cursor",
         R"({"connection":"offline","tasks":[],"sessions":[],"bindings":[],"feedback":[],)"
         R"("deliveries":[],"pending":[]})",
         false},
        {"a key twice", "{" + kRequired + R"(,"cursor":8})", false},
        {"an undeclared key twice", "{" + kRequired + R"(,"x":1,"x":2})", false},
        {"cursor as text", "{" + kRequired + R"(,"release_revision":"1"})", false},
        {"cursor beyond i64",
         R"({"connection":"offline","cursor":9223372036854775808,"tasks":[],"sessions":[],)"
         R"("bindings":[],"feedback":[],"deliveries":[],"pending":[]})",
         false},
        {"version beyond u32", "{" + kRequired + R"(,"task_planning_version":4294967296})", false},
        {"negative version", "{" + kRequired + R"(,"review_decision_version":-1})", false},
        {"fractional revision", "{" + kRequired + R"(,"review_revision":1.0})", false},
        {"tasks not a list", "{" + kRequired + R"(,"group_feedback":{}})", false},
        {"null connection",
         R"({"connection":null,"cursor":7,"tasks":[],"sessions":[],"bindings":[],)"
         R"("feedback":[],"deliveries":[],"pending":[]})",
         false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_view(c.text).has_value(), c.reads) << c.name;

    // An undeclared key is tolerated but not kept, so reading and rewriting a view drops it.
    auto read = read_view("{" + kRequired + R"(,"future_field":1})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(view_text(*read).find("future_field"), std::string::npos);
    EXPECT_EQ(read->cursor, 7);
    EXPECT_EQ(read->connection, "offline");
}

TEST(ClientView, ElementRecordsTakeTheirDefaults) {
    auto read = read_view(R"({"connection":"offline","cursor":0,"tasks":[],"sessions":[],)"
                          R"("bindings":[],"feedback":[],"deliveries":[],)"
                          R"("pending":[{"id":"o","task_id":"t","body":"b","state":"pending","x":1}],)"
                          R"("pending_task_creation":{"title":"New"}})");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->pending.size(), 1u);
    EXPECT_EQ(read->pending[0].error, std::nullopt);
    EXPECT_NE(view_text(*read).find(R"("state":"pending","error":null})"), std::string::npos);
    // Only the title was given; the other texts become empty and the group stays absent.
    EXPECT_EQ(read->pending_task_creation, (PendingTaskCreation{"New", "", "", std::nullopt}));

    const char* refused[] = {
        R"("pending":[{"id":"o","task_id":"t","body":"b"}])",  // no state
        R"("pending":[],"pending_task_creation":{"description":"d"})",  // no title
        R"("pending":[],"feedback_receipts":[{"operation_id":"o","task_id":"t"}])",
        R"("pending":[],"local_task_worktrees":{"t":[{"repository_key":"r"}]})",
    };
    for (const char* tail : refused) {
        // Each tail brings its own pending list, so a refusal comes from the incomplete record and
        // not from a missing required key.
        std::string text = R"({"connection":"offline","cursor":0,"tasks":[],"sessions":[],)"
                           R"("bindings":[],"feedback":[],"deliveries":[],)" +
                           std::string(tail) + "}";
        EXPECT_FALSE(read_view(text).has_value()) << tail;
    }
}

}  // namespace
}  // namespace torvi_client::client_view_test
