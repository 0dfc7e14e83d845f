// The connection records' text form and reading rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi/testing/connector_records.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/records.h"

namespace records_test {

namespace {

namespace json = torvi::json;
using torvi_connectors::Attempt;
using torvi_connectors::BridgeCredential;
using torvi_connectors::ConnectionView;
using torvi_connectors::Record;
using torvi_connectors::WorktreeContext;

// The keys stand in the order the writer puts them out, because the text form test compares the
// whole string exactly. The required keys test parses the same text and removes one key at a time,
// so a change here reaches both.
const std::string kView =
    R"({"id":"c1","task_id":"t1","group_id":null,"binding_id":null,"provider":"codex",)"
    R"("worktree_ids":["w1"],"state":"awaiting_session","error":null,"session_id":null,)"
    R"("binding_generation":null,"pending_receipts":0,"provider_session_id":null,)"
    R"("session_cwd":"/r"})";

// Puts `middle` in as raw text after the comma that follows the worktrees. It must therefore begin
// with a key, without a leading comma, and must not be empty, or the text stops being JSON.
// Repeated keys pass through untouched, which the reading rules rely on.
std::string record_text(const std::string& middle) {
    return R"({"view":)" + kView +
           R"(,"capability":"cap","worktrees":[{"worktree_id":"w1","path":"/r"}],)" + middle + "}";
}

TEST(ConnectorRecords, TextFormIsCompactInKeyOrderWithNullForAbsentMembers) {
    // No line below sets an expiry, yet the expected text has 700: the builder makes the record
    // end 600 seconds after the 100 given as its creation time.
    Record record = torvi::testing::task_record("c1", "t1", 100, "/r");
    record.view.provider = "codex";
    record.view.worktree_ids = {"w1"};
    record.worktrees = {{"w1", "/r"}};
    record.capability = "cap";
    Attempt attempt;
    attempt.id = "a1";
    // The keys are given as z, id, v but are expected back as id, v, z, since nlohmann::json keeps
    // object keys sorted. The 3.0 must not shrink to 3 on the way.
    attempt.delivery = nlohmann::json::parse(R"({"z":1,"id":"d1","v":3.0})");
    attempt.feedback = nullptr;
    attempt.leased_until = 115;
    attempt.acknowledged = true;
    record.attempts = {attempt};
    record.predecessor = torvi_tasks::groups::BindingPredecessor{"task", "b0", 2};

    EXPECT_EQ(json::to_text(record),
              record_text(R"("provider_session":null,"expected_generation":0,"binding_id":null,)"
                          R"("created":100,"expires":700,"attempts":[{"id":"a1","delivery":)"
                          R"({"id":"d1","v":3.0,"z":1},"feedback":null,"leased_until":115,)"
                          R"("provided":false,"acknowledged":true,"provided_synced":false,)"
                          R"("acknowledged_synced":false,"terminal":false}],)"
                          R"("image_drafts_discarded":false,"predecessor":{"kind":"task",)"
                          R"("binding_id":"b0","generation":2},"replaces":null)"));
    // Reading the text back and comparing whole records catches a member that is written but not
    // read, which the string comparison above can't show.
    auto back = json::read_text<Record>(json::to_text(record));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);
    // The delivery row keeps its number kinds: 3.0 stays a fraction.
    EXPECT_TRUE(back->attempts[0].delivery["v"].is_number_float());
}

// Each text goes through the same reader, and the table says whether it must be accepted. Unknown
// keys are tolerated at both levels, but a key given twice is refused even when it is unknown, and
// numbers must be non-negative integers: -1 and 2.0 both fail.
TEST(ConnectorRecords, ReadingRules) {
    const std::string required = R"("expected_generation":0,"created":1,"expires":2,"attempts":[])";
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // For the key inside the view, the replacement starts after the outer brace and covers the 8
    // characters of the view key, its colon and the view's opening brace. The new text supplies
    // that brace again, followed by the extra key.
    const std::vector<Case> cases = {
        {"only the required keys", record_text(required), true},
        {"an undeclared key is skipped", record_text(required + R"(,"later":{"x":[1]})"), true},
        {"an undeclared key inside the view is skipped",
         record_text(required).replace(1, 8, R"("view":{"extra":1,)"), true},
        {"a repeated key", record_text(required + R"(,"created":1)"), false},
        {"an undeclared key given twice", record_text(required + R"(,"x":1,"x":2)"), false},
        {"no expires", record_text(R"("expected_generation":0,"created":1,"attempts":[])"), false},
        {"no attempts", record_text(R"("expected_generation":0,"created":1,"expires":2)"), false},
        {"no expected_generation", record_text(R"("created":1,"expires":2,"attempts":[])"), false},
        {"a negative created",
         record_text(R"("expected_generation":0,"created":-1,"expires":2,)"
                     R"("attempts":[])"),
         false},
        {"expires as a fraction",
         record_text(R"("expected_generation":0,"created":1,)"
                     R"("expires":2.0,"attempts":[])"),
         false},
        {"null for a required key",
         record_text(R"("expected_generation":0,"created":1,)"
                     R"("expires":null,"attempts":[])"),
         false},
        {"an attempt without leased_until",
         record_text(R"("expected_generation":0,"created":1,"expires":2,)"
                     R"("attempts":[{"id":"a","delivery":{},"feedback":{}}])"),
         false},
        {"an attempt with only its required keys",
         record_text(R"("expected_generation":0,"created":1,"expires":2,)"
                     R"("attempts":[{"id":"a","delivery":{},"feedback":{},"leased_until":3}])"),
         true},
        {"not JSON", "{\"view\":", false},
        {"a text", R"("record")", false},
    };
    for (const auto& c : cases) {
        auto read = json::read_text<Record>(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.name << ": " << c.text;
    }
}

// The same record is read once from an object and once from an array, and the two results must be
// equal. Omitted flags, predecessor and replaces are thus held to the same defaults as an explicit
// false or null.
TEST(ConnectorRecords, AbsentFlagsReadAsFalseAndTheArrayFormReads) {
    auto record = json::read_text<Record>(record_text(
        R"("expected_generation":3,"created":1,"expires":2,)"
        R"("attempts":[{"id":"a","delivery":{"id":"d"},"feedback":{},"leased_until":3}])"));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_FALSE(record->image_drafts_discarded);
    // The expected attempt lists just four members, so its flags come from the type's own
    // defaults. Equality then shows that flags missing from the text read the same way.
    EXPECT_EQ(record->attempts.at(0), (Attempt{"a", {{"id", "d"}}, nlohmann::json::object(), 3}));
    EXPECT_FALSE(record->predecessor);

    // Members are matched by position here, in the key order of the text form: view, capability,
    // worktrees, provider session, expected generation 3, binding, created 1, expires 2, attempts
    // and the last three. Reordering the record's members would change what this form means. The
    // inner attempt stops after its fourth member, while the view stays an object.
    const std::string array_text =
        "[" + kView +
        R"(,"cap",[["w1","/r"]],null,3,null,1,2,[["a",{"id":"d"},{},3]],false,null,null])";
    auto array = json::read_text<Record>(array_text);
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(*array, *record);
}

TEST(ConnectorRecords, ViewWorktreeAndCredentialRequiredKeys) {
    EXPECT_TRUE(json::read_text<ConnectionView>(kView));
    // Together with the optional list below, these six keys make up all thirteen of the view. A
    // new key in the view belongs in one of the two lists.
    for (const char* key :
         {"id", "task_id", "provider", "worktree_ids", "state", "pending_receipts"}) {
        // Parsing afresh on each turn keeps exactly one key missing; erasing from a shared value
        // would let earlier removals cause the failure.
        auto without = nlohmann::json::parse(kView);
        without.erase(key);
        EXPECT_FALSE(json::read_value<ConnectionView>(without)) << "without " << key;
    }
    for (const char* key : {"group_id", "binding_id", "error", "session_id", "binding_generation",
                            "provider_session_id", "session_cwd"}) {
        auto without = nlohmann::json::parse(kView);
        without.erase(key);
        EXPECT_TRUE(json::read_value<ConnectionView>(without)) << "without " << key;
    }
    EXPECT_FALSE(json::read_text<WorktreeContext>(R"({"worktree_id":"w"})"));
    EXPECT_FALSE(json::read_text<WorktreeContext>(R"({"path":"/r"})"));
    EXPECT_EQ(json::to_text(BridgeCredential{"c", "/tmp/s"}),
              R"({"capability":"c","socket_path":"/tmp/s"})");
}

}  // namespace

}  // namespace records_test
