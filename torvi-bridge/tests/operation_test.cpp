// The agent operation: its envelope, every payload record in both forms and any key order, the
// defaults and left-out fields, the depth of the text reader, and the validation table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi_bridge/agent/operation.h"

namespace torvi_bridge::agent::operation_test {
namespace {

// The constants here are pieces of JSON text to be joined into payloads, so they are kept as
// strings and not as parsed values.
const std::string profile =
    R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})";
const std::string id = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
// The id with its JSON quotes, ready to stand as a value. Variables at namespace scope are
// initialized in the order they are defined within a file, so this must follow `id` and come
// before the requests that use it.
const std::string q = "\"" + id + "\"";
// The keys are deliberately not in sorted order here, so the text written back from a read
// operation differs from this one even though the value is the same.
const std::string task_edit =
    R"({"status":"blocked","blocked_reason":"Waiting","assignee_user_id":")" + id +
    R"(","acceptance_criteria":"","description":"","title":"Fix it","expected_version":2})";
const std::string import_plan = R"({"kind":"import_plan","source_namespace":"linear","source_key":"k","name":"n","purpose":"p","task_ids":[)" + q + "]}";
// `import_plan`, this request and `release_comment` are told apart by their `kind`. The validation
// table puts them under each other's operations to get the mismatch result.
const std::string update_plan = R"({"kind":"update_plan","release_id":)" + q +
                                R"(,"expected_version":2,"name":"Spring","purpose":"","changes":[]})";
const std::string release_comment =
    R"({"kind":"comment","release_id":)" + q + R"(,"plan_version":1,"task_id":null,"task_version":null,"body":"b"})";
const std::string register_repository = R"({"kind":"register_repository","key":"k","name":"n"})";
// Shares the kind "comment" with `release_comment` but has other fields, so what a kind means
// depends on whether the operation takes a release request or a review request.
const std::string code_comment = R"({"kind":"comment","task_id":)" + q +
                                 R"(,"task_version":1,"checkpoint_id":)" + q +
                                 R"(,"comparison":"task","file_index":0,"side":"new","line_start":1,"line_end":1,"body":"b"})";
// Holds a checkpoint id once as a string and once as null, so both forms of that field pass
// through the reader.
const std::string request_review = R"({"kind":"request_review","task_id":)" + q +
                                   R"(,"task_version":1,"repository_scope":[{"disposition":"checkpoint","repository_id":)" + q +
    R"(,"checkpoint_id":)" + q + R"(}],"unresolved_repository_keys":[],"expected_heads":[{"repository_id":)" +
    q + R"(,"checkpoint_id":null}]})";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One valid payload per operation, its fields in declaration order.
struct Row {
    std::string operation;
    // The second of each pair is JSON text, not a plain string: `null` is the JSON null, and a
    // string brings its own quotes.
    Fields fields;
};

// The order of the rows is the order of `operation_names` and of the `OperationName` values,
// because the first test uses one index for all three. Within a row the order of the fields is the
// order of the array form. A new operation needs a row at its own place.
const std::vector<Row>& rows() {
    // Built at the first call, which comes from a test and so after the constants above have been
    // initialized.
    static const std::vector<Row> table = {
        {"status", {}},
        {"repositories", {}},
        {"open_folder", {{"path", R"("/p")"}}},
        {"tasks", {}},
        {"update_task",
         {{"profile", profile}, {"task_id", q}, {"request", task_edit}, {"operation_id", q}}},
        {"task_query", {{"profile", profile}, {"query", R"({"kind":"members"})"}}},
        {"task_edit_operations", {{"profile", profile}, {"before", "4"}}},
        {"retry_task_edit", {{"profile", profile}, {"operation_id", q}}},
        {"connections", {}},
        {"sessions", {{"provider", R"("codex")"}, {"workspace", R"("/w")"}, {"name", "null"}}},
        {"prepare_connection",
         {{"profile", profile}, {"task_id", q}, {"provider", R"("codex")"},
          {"worktree_ids", R"(["a","b"])"}, {"resume_id", R"("")"}, {"session_cwd", "null"},
          {"replace_connection_id", R"("c")"}}},
        {"prepare_group_connection",
         {{"profile", profile}, {"group_id", q}, {"provider", R"("claude_code")"},
          {"worktree_ids", "[]"}, {"resume_id", "null"}, {"session_cwd", R"("/s")"},
          {"replace_connection_id", "null"}}},
        {"import_tasks",
         {{"profile", profile},
          {"request", R"({"source_namespace":"linear","tasks":[{"source_key":"T-1","title":"T","source_status":"open","repository_keys":["r"]}]})"},
          {"repository_bindings", R"([{"repository_key":"r","worktree_id":"w"},["r2","w2"]])"},
          {"dry_run", "false"}}},
        {"imports", {{"profile", profile}}},
        {"retry_import", {{"profile", profile}, {"import_id", R"("i")"}}},
        {"releases", {{"profile", profile}, {"query", R"({"kind":"list"})"}}},
        {"import_release_plan",
         {{"profile", profile}, {"request", import_plan}, {"operation_id", "null"},
          {"dry_run", "true"}}},
        {"update_release_plan",
         {{"profile", profile}, {"request", update_plan}, {"operation_id", q}}},
        {"add_release_comment",
         {{"profile", profile}, {"request", release_comment}, {"operation_id", "null"}}},
        {"release_operation", {{"profile", profile}, {"operation_id", q}}},
        {"release_operations_page",
         {{"profile", profile}, {"before", "3"}, {"release_id", "null"}}},
        {"release_operations", {{"profile", profile}}},
        {"retry_release_operation", {{"profile", profile}, {"operation_id", q}}},
        {"reviews", {{"profile", profile}, {"query", R"({"kind":"repositories"})"}}},
        {"register_review_repository",
         {{"profile", profile}, {"request", register_repository}, {"operation_id", "null"}}},
        {"add_code_comment",
         {{"profile", profile}, {"request", code_comment}, {"operation_id", R"("x")"}}},
        {"request_review",
         {{"profile", profile}, {"request", request_review}, {"operation_id", q}}},
        {"review_operations", {{"profile", profile}}},
        {"review_operation", {{"profile", profile}, {"task_id", q}, {"operation_id", q}}},
        {"review_registration_operation", {{"profile", profile}, {"operation_id", q}}},
        {"review_registration_operations_page", {{"profile", profile}, {"before", "1"}}},
        {"review_operations_page", {{"profile", profile}, {"before", "2"}, {"task_id", q}}},
        {"retry_review_operation", {{"profile", profile}, {"operation_id", q}}},
        {"review_sources", {{"profile", profile}, {"task_id", q}}},
        {"preview_checkpoint",
         {{"profile", profile}, {"task_id", q}, {"worktree_id", R"("w")"},
          {"base_revision", R"("HEAD")"}, {"repository_id", "null"}}},
        {"save_review_source",
         {{"profile", profile}, {"task_id", q}, {"repository_id", R"("r")"},
          {"worktree_id", R"("w")"}, {"base_revision", R"("")"}, {"mode", R"("manual")"},
          {"enabled", "true"}, {"expected_identity", R"("f")"}}},
        {"publish_checkpoint", {{"profile", profile}, {"source_id", R"("s")"}}},
        {"remove_review_source", {{"profile", profile}, {"source_id", R"("s")"}}},
        {"stage_feedback_image",
         {{"profile", profile}, {"task_id", q}, {"path", R"("/i.png")"}, {"caption", R"("c")"}}},
        {"image_stages", {{"profile", profile}, {"task_id", q}}},
        {"remove_image_stage", {{"profile", profile}, {"task_id", q}, {"stage_id", R"("s")"}}},
        {"publish_image_comment",
         {{"profile", profile}, {"task_id", q}, {"task_version", "3"}, {"body", R"("b")"},
          {"stage_ids", R"(["s1","s2"])"}, {"operation_id", q}}},
        {"image_operations", {{"profile", profile}, {"task_id", q}}},
        {"retry_image_operation", {{"profile", profile}, {"task_id", q}, {"operation_id", q}}},
    };
    return table;
}

std::string object_of(const Fields& fields) {
    std::string text = "{";
    // A size above 1 means that something already follows the opening brace, so a comma is due.
    // One field `path` gives {"path":"/p"}, and no fields give {}. Keys and values go in without
    // escaping.
    for (const auto& [key, value] : fields)
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}";
}

// The array form drops the keys, so a value is known by its position alone; the fields must be in
// declaration order and none may be missing from the middle.
std::string array_of(const Fields& fields) {
    std::string text = "[";
    for (const auto& [key, value] : fields) text += (text.size() > 1 ? "," : "") + value;
    return text + "]";
}

// Neither part is checked or escaped, which lets a test wrap a payload the reader should refuse.
std::string envelope(const std::string& name, const std::string& payload) {
    return R"({"operation":")" + name + R"(","payload":)" + payload + "}";
}

// Turns a refusal into text that begins with "unread: ", so a comparison with the expected JSON
// fails with the reason shown instead of reading an error as a value.
std::string value_text(const std::string& text) {
    auto read = read_operation_text(text);
    return read ? to_value(*read).dump() : "unread: " + read.error().message();
}

// The object form in declaration order is read once as the reference. The other spellings of the
// same payload are then read and compared with it, both as operations and as the text written from
// them.
TEST(AgentOperation, ReadsEveryPayloadInBothFormsAndAnyKeyOrderToOneValue) {
    // Fatal, because the loop below indexes `operation_names` by row, and a missing row would also
    // leave an operation untested.
    ASSERT_EQ(rows().size(), operation_count);
    // The fixed seed gives the same shuffles on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 shuffle(77);
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.operation, operation_names[i]);
        const auto first = read_operation_text(envelope(row.operation, object_of(row.fields)));
        ASSERT_TRUE(first) << first.error().message();
        // Ties the position of the row to the enumerator's number: the row at index 2,
        // `open_folder`, must read as the enumerator with value 2.
        EXPECT_EQ(first->name, static_cast<OperationName>(i));
        // Shows that the sample payloads also pass validation, which is a step of its own after
        // reading.
        EXPECT_TRUE(first->validate_release_kind()) << first->validate_release_kind().error();
        const std::string written = to_value(*first).dump();

        // A payload with fields gets six forms: the array, the reversed object, the rotated object
        // and three shuffles. An empty payload gets five, without the rotation.
        std::vector<std::string> forms{array_of(row.fields)};
        Fields order = row.fields;
        std::reverse(order.begin(), order.end());
        forms.push_back(object_of(order));
        // On an empty vector `begin() + 1` would point past the end, so the rotation needs at
        // least one field.
        if (!order.empty()) {
            std::rotate(order.begin(), order.begin() + 1, order.end());
            forms.push_back(object_of(order));
        }
        for (int round = 0; round < 3; ++round) {
            std::shuffle(order.begin(), order.end(), shuffle);
            forms.push_back(object_of(order));
        }
        for (const std::string& payload : forms) {
            SCOPED_TRACE(payload);
            const auto again = read_operation_text(envelope(row.operation, payload));
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(*again, *first);
            EXPECT_EQ(to_value(*again).dump(), written);
            // With the payload first, the reader meets it before it knows which record the
            // operation calls for, and must still come to the same result.
            const auto reversed = read_operation_text(R"({"payload":)" + payload +
                                                      R"(,"operation":")" + row.operation + "\"}");
            ASSERT_TRUE(reversed);
            EXPECT_EQ(*reversed, *first);
        }
        // The desktop's reader agrees with the command's.
        const auto from_value = read_operation_value(to_value(*first));
        ASSERT_TRUE(from_value) << from_value.error().message();
        EXPECT_EQ(*from_value, *first);
    }
}

TEST(AgentOperation, EnvelopeRules) {
    const std::string status = R"({"operation":"status","payload":{}})";
    // An envelope may be an object with its two keys in either order or an array of name and
    // payload, and an empty payload may be {} or []. The four spellings are written back as the
    // same object.
    for (const std::string& text : {status, std::string(R"({"payload":{},"operation":"status"})"),
                                    std::string(R"(["status",{}])"),
                                    std::string(R"(["status",[]])")})
        EXPECT_EQ(value_text(text), status) << text;
    // The refusals cover missing, repeated and unknown keys, names that differ by case, a space or
    // a hyphen, and arrays of the wrong length. An operation without fields still needs its
    // payload. The last entry gives `sessions` two values for three fields: the object form may
    // leave out `name`, the array form may not.
    const std::string refused[] = {
        R"({"operation":"status"})",
        R"({"operation":"connections"})",
        R"({"payload":{}})",
        R"({})",
        R"({"operation":"status","payload":{},"payload":{}})",
        R"({"operation":"status","operation":"status","payload":{}})",
        R"({"operation":"status","payload":{},"extra":1})",
        R"({"extra":1,"operation":"status","payload":{}})",
        R"({"operation":"Status","payload":{}})",
        R"({"operation":"status ","payload":{}})",
        R"({"operation":"open-folder","payload":{"path":"/p"}})",
        R"(["status"])",
        R"(["status",{},{}])",
        R"("status")",
        R"(null)",
        R"({"operation":"status","payload":null})",
        R"({"operation":"status","payload":{"verbose":true}})",
        R"({"operation":"status","payload":[0]})",
        R"({"operation":"sessions","payload":{"provider":"codex","workspace":"/w","profile":{}}})",
        R"({"payload":{"path":"/p"},"operation":"status"})",
        R"({"operation":"open_folder","payload":{"path":"/a","path":"/b"}})",
        R"({"operation":"open_folder","payload":["/p","/q"]})",
        R"({"operation":"sessions","payload":["codex","/w"]})",
    };
    for (const std::string& text : refused) EXPECT_FALSE(read_operation_text(text)) << text;
    // Operations sharing a record differ only in their name.
    const auto a = read_operation_text(envelope("retry_task_edit", "[" + profile + "," + q + "]"));
    const auto b =
        read_operation_text(envelope("retry_review_operation", "[" + profile + "," + q + "]"));
    ASSERT_TRUE(a && b);
    auto av = to_value(*a), bv = to_value(*b);
    EXPECT_NE(av, bv);
    // Once the name is made equal nothing else may differ, which shows that the payloads were read
    // alike.
    av["operation"] = "retry_review_operation";
    EXPECT_EQ(av, bv);
}

// The table holds down what happens to a field that is not given: a default is written, null is
// written, the key is left out, or the payload is refused. Records that look alike differ in this,
// and the object and array forms of one record can differ too, so a change to one should be
// checked against its own rows.
TEST(AgentOperation, DefaultsLeftOutFieldsAndShortArrays) {
    struct Case {
        std::string operation;
        std::string payload;
        std::string written;  // the payload's value, or empty when refused
    };
    // Parsing and dumping sorts the keys: the profile, written with `server_url` first, comes out
    // with `device_id` first. The expected texts need this form, since they are compared byte for
    // byte.
    const std::string p = nlohmann::json::parse(profile).dump();
    const std::string ir = R"({"source_namespace":"linear","tasks":[]})";
    const std::string irv = nlohmann::json::parse(ir).dump();
    const std::string plan = nlohmann::json::parse(import_plan).dump();
    // A missing `dry_run` becomes true, but an explicit null is refused. Without `before`,
    // `task_edit_operations` writes no such key, while `release_operations_page` writes null. The
    // array holding just the profile is refused for `task_edit_operations` and accepted for
    // `review_operations_page`. As `task_version`, 1.0 is refused for not being an integer and
    // 9223372036854775808 for being one above the largest signed 64-bit value; -1 is read, so
    // reading sets no lower bound of zero.
    const Case cases[] = {
        {"import_tasks", R"({"profile":)" + profile + R"(,"request":)" + ir + R"(,"repository_bindings":[]})",
         R"({"dry_run":true,"profile":)" + p + R"(,"repository_bindings":[],"request":)" + irv + "}"},
        {"import_tasks", "[" + profile + "," + ir + ",[]]",
         R"({"dry_run":true,"profile":)" + p + R"(,"repository_bindings":[],"request":)" + irv + "}"},
        {"import_tasks", R"({"profile":)" + profile + R"(,"request":)" + ir + R"(,"repository_bindings":[],"dry_run":null})", ""},
        {"import_tasks", R"({"profile":)" + profile + R"(,"request":)" + ir + R"(,"repository_bindings":[],"dry_run":"false"})", ""},
        {"import_tasks", R"({"profile":)" + profile + R"(,"request":)" + ir + "}", ""},
        {"import_release_plan", R"({"profile":)" + profile + R"(,"request":)" + import_plan + "}",
         R"({"dry_run":true,"operation_id":null,"profile":)" + p + R"(,"request":)" + plan + "}"},
        {"import_release_plan", "[" + profile + "," + import_plan + ",null]",
         R"({"dry_run":true,"operation_id":null,"profile":)" + p + R"(,"request":)" + plan + "}"},
        {"import_release_plan", "[" + profile + "," + import_plan + ",null,null]", ""},
        {"task_edit_operations", R"({"profile":)" + profile + "}", R"({"profile":)" + p + "}"},
        {"task_edit_operations", "[" + profile + ",null]", R"({"profile":)" + p + "}"},
        {"task_edit_operations", "[" + profile + "]", ""},
        {"review_registration_operations_page", "[" + profile + "]", R"({"profile":)" + p + "}"},
        {"review_operations_page", "[" + profile + "]", R"({"profile":)" + p + "}"},
        {"review_operations_page", "[" + profile + ",41]", R"({"before":41,"profile":)" + p + "}"},
        {"review_operations_page", "[" + profile + ",null," + q + "]",
         R"({"profile":)" + p + R"(,"task_id":)" + q + "}"},
        {"review_operations_page", "[]", ""},
        {"release_operations_page", R"({"profile":)" + profile + "}",
         R"({"before":null,"profile":)" + p + R"(,"release_id":null})"},
        {"release_operations_page", "[" + profile + ",null]", ""},
        {"save_review_source",
         R"({"profile":)" + profile + R"(,"task_id":"t","repository_id":"r","worktree_id":"w","base_revision":"","mode":"manual"})",
         R"({"base_revision":"","enabled":false,"expected_identity":null,"mode":"manual","profile":)" + p +
             R"(,"repository_id":"r","task_id":"t","worktree_id":"w"})"},
        {"save_review_source", "[" + profile + R"(,"t","r","w","","manual",false])", ""},
        {"save_review_source", "[" + profile + R"(,"t","r","w","","manual",false,null])",
         R"({"base_revision":"","enabled":false,"expected_identity":null,"mode":"manual","profile":)" + p +
             R"(,"repository_id":"r","task_id":"t","worktree_id":"w"})"},
        {"save_review_source",
         R"({"profile":)" + profile + R"(,"task_id":"t","repository_id":"r","worktree_id":"w","base_revision":"","mode":"manual","enabled":null})",
         ""},
        {"preview_checkpoint", "[" + profile + R"(,"t","w","HEAD"])", ""},
        {"sessions", R"({"provider":"codex","workspace":"/w"})",
         R"({"name":null,"provider":"codex","workspace":"/w"})"},
        {"publish_image_comment", "[" + profile + R"(,"t",1.0,"b",[],"o"])", ""},
        {"publish_image_comment", "[" + profile + R"(,"t",9223372036854775808,"b",[],"o"])", ""},
        {"publish_image_comment", "[" + profile + R"(,"t",-1,"b",[],"o"])",
         R"({"body":"b","operation_id":"o","profile":)" + p + R"(,"stage_ids":[],"task_id":"t","task_version":-1})"},
    };
    // Refused and accepted payloads share one loop; the empty `written` decides which check
    // applies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.payload);
        const auto read = read_operation_text(envelope(c.operation, c.payload));
        if (c.written.empty()) {
            EXPECT_FALSE(read);
            // A refused payload leaves no operation to write, so the case ends here.
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        // Looks at the payload alone; the envelope around it has its own test above. Comparing
        // text rather than values also holds the writer to its order of keys and to the difference
        // between null and a key left out.
        EXPECT_EQ(to_value(*read)["payload"].dump(), c.written);
    }
}

TEST(AgentOperation, TextReaderAcceptsOneHundredAndTwentySevenLevels) {
    // The envelope is level 1, the payload 2, the query 3; the members query ignores its key.
    auto nested = [](int levels) {
        // Two levels give [[]]: the brackets open one inside another and close in the same number,
        // with nothing between them.
        return std::string(levels, '[') + std::string(levels, ']');
    };
    auto text = [&](int levels) {
        // Three levels are taken by the objects around the arrays, so 127 in all means 124 arrays.
        // `levels` must be at least 3, as a negative count cannot make a string.
        return R"({"operation":"task_query","payload":{"profile":)" + profile +
               R"(,"query":{"kind":"members","deep":)" + nested(levels - 3) + "}}}";
    };
    // The pair marks the exact limit. The arrays belong to a key the query ignores, so the depth
    // counts even for a value that is dropped.
    EXPECT_TRUE(read_operation_text(text(127)));
    EXPECT_FALSE(read_operation_text(text(128)));
}

// The payloads here are well-formed and can be read; what is tested is the step after it, and
// which result comes first when several fields are wrong.
TEST(AgentOperation, ValidatesInTheTablesOrder) {
    // A JSON string like any other to the reader, so it gets through reading and is left for
    // validation to judge.
    const std::string bad = R"("not-a-uuid")";
    struct Case {
        std::string operation;
        Fields fields;
        std::string_view result;  // empty: passes
    };
    // Holds a short assignee, an empty title and version 0, yet the results expected with it name
    // only the ids: `invalid_task_id` while the task id is bad, `invalid_operation_id` once that
    // is good.
    const std::string bad_edit = R"({"status":"todo","blocked_reason":"","assignee_user_id":"u","acceptance_criteria":"","description":"","title":"","expected_version":0})";
    // Cursors start at 1, and a bad cursor is reported before a bad release id. An id may be
    // written in braces and capitals, after `URN:UUID:`, or as 32 digits without hyphens; 31
    // characters or a leading space are refused. Not every operation checks its ids:
    // `update_release_plan`, `add_code_comment` and `prepare_connection` pass with a bad one,
    // while `request_review` does not. `sessions` passes with an unknown provider and a relative
    // workspace.
    const Case cases[] = {
        {"update_task", {{"profile", profile}, {"task_id", bad}, {"request", bad_edit}, {"operation_id", bad}}, "invalid_task_id"},
        {"update_task", {{"profile", profile}, {"task_id", q}, {"request", task_edit}, {"operation_id", "null"}}, {}},
        {"update_task", {{"profile", profile}, {"task_id", q}, {"request", bad_edit}, {"operation_id", bad}}, "invalid_operation_id"},
        {"task_edit_operations", {{"profile", profile}, {"before", "0"}}, "invalid_operation_cursor"},
        {"task_edit_operations", {{"profile", profile}, {"before", "-1"}}, "invalid_operation_cursor"},
        {"task_edit_operations", {{"profile", profile}, {"before", "1"}}, {}},
        {"task_edit_operations", {{"profile", profile}, {"before", "null"}}, {}},
        {"retry_task_edit", {{"profile", profile}, {"operation_id", R"("")"}}, "invalid_operation_id"},
        {"release_operations_page", {{"profile", profile}, {"before", "0"}, {"release_id", bad}}, "invalid_operation_cursor"},
        {"release_operations_page", {{"profile", profile}, {"before", "null"}, {"release_id", bad}}, "invalid_release_id"},
        {"review_operations_page", {{"profile", profile}}, {}},
        {"review_operations_page", {{"profile", profile}, {"task_id", bad}}, "invalid_task_id"},
        {"import_release_plan", {{"profile", profile}, {"request", update_plan}, {"operation_id", "null"}}, release_kind_mismatch},
        {"update_release_plan", {{"profile", profile}, {"request", update_plan}, {"operation_id", bad}}, {}},
        {"add_release_comment", {{"profile", profile}, {"request", import_plan}, {"operation_id", "null"}}, release_kind_mismatch},
        {"add_code_comment", {{"profile", profile}, {"request", request_review}, {"operation_id", "null"}}, review_kind_mismatch},
        {"request_review", {{"profile", profile}, {"request", R"({"kind":"decide_review","request_id":"r","coverage_hash":"h","expected_previous_decision":null,"decision":"approved","note":null})"}, {"operation_id", "null"}}, review_kind_mismatch},
        {"register_review_repository", {{"profile", profile}, {"request", R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":1,"expected_resolution_version":0,"resolved":true,"note":null})"}, {"operation_id", "null"}}, review_kind_mismatch},
        {"request_review", {{"profile", profile}, {"request", request_review}, {"operation_id", bad}}, "invalid_operation_id"},
        {"add_code_comment", {{"profile", profile}, {"request", code_comment}, {"operation_id", bad}}, {}},
        {"review_operation", {{"profile", profile}, {"task_id", q}, {"operation_id", "\"" + std::string(31, 'a') + "\""}}, "invalid_operation_id"},
        {"review_operation", {{"profile", profile}, {"task_id", R"(" 6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14")"}, {"operation_id", q}}, "invalid_task_id"},
        {"review_operation", {{"profile", profile}, {"task_id", R"("{6F1C2B9E-4D3A-4B8E-9C71-2A5D8E3F0B14}")"}, {"operation_id", R"("URN:UUID:6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14")"}}, {}},
        {"retry_review_operation", {{"profile", profile}, {"operation_id", R"("6f1c2b9e4d3a4b8e9c712a5d8e3f0b14")"}}, {}},
        {"review_registration_operations_page", {{"profile", profile}, {"before", "0"}}, "invalid_operation_cursor"},
        {"task_query", {{"profile", profile}, {"query", R"({"kind":"revision","task_id":"x","version":1})"}}, "invalid_task_revision"},
        {"prepare_connection", {{"profile", profile}, {"task_id", bad}, {"provider", R"("?")"}, {"worktree_ids", "[]"}, {"resume_id", "null"}, {"session_cwd", "null"}, {"replace_connection_id", "null"}}, {}},
        {"sessions", {{"provider", R"("?")"}, {"workspace", R"("rel")"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + object_of(c.fields));
        const auto read = read_operation_text(envelope(c.operation, object_of(c.fields)));
        // A case must fail in validation and not in reading, so a payload that cannot be read is a
        // mistake in the table and ends the test.
        ASSERT_TRUE(read) << read.error().message();
        // Despite its name this call covers more than release kinds: the expected results also
        // name ids, cursors, task revisions and review kinds.
        const auto valid = read->validate_release_kind();
        if (c.result.empty()) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            // An `expected` equals an `unexpected` only when it holds an error and the errors are
            // equal, so this one comparison checks both that validation failed and with which
            // result.
            EXPECT_EQ(valid, std::unexpected(std::string(c.result)));
        }
    }
}

}  // namespace
}  // namespace torvi_bridge::agent::operation_test
