// The MCP tool table: the entries an agent sees, and the argument check that
// refuses a call before anything leaves the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/parse.h"
#include "torvi_bridge/protocol/tools.h"

namespace tools_test {
namespace {

using nlohmann::json;
namespace protocol = torvi_bridge::protocol;

// Checks the table as a client receives it: order, closed schemas and the single annotated entry.
// Clients read these entries, so a changed name or position shows up here first.
TEST(McpTools, TenEntriesInTheirOrderEachClosed) {
    const json list = protocol::tools();
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> names;
    for (const json& entry : list) {
        names.push_back(entry["name"].get<std::string>());
        const json& schema = entry["inputSchema"];
        EXPECT_EQ(schema["type"], "object") << entry["name"];
        EXPECT_EQ(schema["additionalProperties"], false) << entry["name"];
        // Works in both directions: the status tool must have annotations, and a tool with any
        // other name must not.
        EXPECT_EQ(entry.contains("annotations"), entry["name"] == "get_connection_status");
    }
    // The whole vector is compared, so adding, dropping or moving a tool fails here. The indexes 8
    // and 9 used below depend on this order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"get_feedback", "acknowledge_feedback", "get_code_context",
                                        "get_feedback_image", "stage_image", "post_image_comment",
                                        "list_staged_images", "discard_staged_image",
                                        "get_connection_status", "get_group_context"}));
    EXPECT_EQ(list[8]["annotations"], (json{{"readOnlyHint", true}}));
    // The schema lists no required key for get_group_context, since a call with {} is valid. That
    // its two keys belong together is enforced by the argument check, which the next test covers.
    EXPECT_EQ(list[9]["inputSchema"]["required"], json::array());
    // A second call must build an equal table, so nothing may carry over from one call to the
    // next.
    EXPECT_EQ(list, protocol::tools());
    // The helper itself adds the object type and additionalProperties false, so a tool's
    // definition supplies just its properties and required keys. An empty required list is still
    // written out as an array.
    EXPECT_EQ(protocol::tool_schema("t", "d", json::object(), json::array()),
              (json{{"name", "t"},
                    {"description", "d"},
                    {"inputSchema",
                     {{"type", "object"},
                      {"properties", json::object()},
                      {"required", json::array()},
                      {"additionalProperties", false}}}}));
}

// JSON Schema counts string length in characters and lets 1.0 pass as an integer. The check here
// counts bytes and refuses 1.0, so a call that fits a published schema can still be turned down.
TEST(McpTools, ArgumentsAreCheckedStricterThanTheSchemas) {
    // The strings come in pairs, one exactly at a limit and one a single byte over it. The b pair
    // serves the id fields, p the path and body, c the caption and s the entries of stage_ids.
    const std::string b256(256, 'b'), b257(257, 'b');
    // "é" is two bytes: 128 of them are 256 bytes, one more character is 258.
    std::string e128, e129;
    for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
    // This has just 129 characters, so a check that compared characters with 256 would accept it.
    // Its expected refusal shows that bytes are counted.
    e129 = e128 + "\xc3\xa9";
    const std::string p4096(4096, 'p'), p4097(4097, 'p');
    const std::string c512(512, 'c'), c513(513, 'c');
    const std::string s64(64, 's'), s65(65, 's');
    struct Case {
        const char* name;
        // Kept as JSON text, not as a built value, so that number spellings such as 1.0 and 1e0
        // and repeated keys reach the parser unchanged.
        std::string arguments;
        bool accepted;
    };
    // Adds the quotes but escapes nothing, so it suits only text without quotes, backslashes or
    // control characters, as the strings above are.
    const auto q = [](const std::string& text) { return "\"" + text + "\""; };
    // The accepted version 9223372036854775807 is the largest signed 64-bit integer. One more
    // would still fit an unsigned 64-bit integer but must be refused, so the check can't rely on
    // the number merely parsing. 1.0 and 1e0 equal 1 and are refused for how they are written. For
    // stage_ids the count, the length of each entry and the absence of repeats are separate rules:
    // ["a","a"] is within the first two and fails the third.
    const std::vector<Case> cases = {
        // Not an object, an unknown tool.
        {"get_connection_status", "[]", false},
        {"get_connection_status", "null", false},
        {"get_everything", "{}", false},
        {"", "{}", false},
        // The two tools without properties take only {}.
        {"get_connection_status", "{}", true},
        {"get_connection_status", R"({"x":1})", false},
        {"list_staged_images", "{}", true},
        {"list_staged_images", R"({"x":1})", false},
        // Exactly the schema's keys, each within its bounds.
        {"get_feedback", R"({"delivery_id":"d"})", true},
        {"get_feedback", R"({"delivery_id":)" + q(b256) + "}", true},
        {"get_feedback", R"({"delivery_id":)" + q(b257) + "}", false},
        {"get_feedback", R"({"delivery_id":)" + q(e128) + "}", true},
        {"get_feedback", R"({"delivery_id":)" + q(e129) + "}", false},
        {"get_feedback", R"({"delivery_id":""})", false},
        {"get_feedback", R"({"delivery_id":7})", false},
        {"get_feedback", R"({"delivery_id":"d","extra":"x"})", false},
        {"get_feedback", R"({"delivery_id":"d","delivery_id":"d"})", false},
        {"get_feedback", "{}", false},
        // feedback_version: an integer of 1 or more, written as one.
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":1})",
         true},
        {"acknowledge_feedback",
         R"({"delivery_id":"d","feedback_id":"f","feedback_version":9223372036854775807})", true},
        {"acknowledge_feedback",
         R"({"delivery_id":"d","feedback_id":"f","feedback_version":9223372036854775808})", false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":0})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":-1})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":1.0})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":1e0})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":"1"})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f","feedback_version":true})",
         false},
        {"acknowledge_feedback", R"({"delivery_id":"d","feedback_id":"f"})", false},
        {"get_code_context", R"({"delivery_id":"d","feedback_id":"f","feedback_version":3})", true},
        {"get_code_context",
         R"({"delivery_id":"d","feedback_id":)" + q(b257) + R"(,"feedback_version":3})", false},
        {"get_feedback_image",
         R"({"delivery_id":"d","feedback_id":"f","feedback_version":1,"image_id":"i"})", true},
        {"get_feedback_image", R"({"delivery_id":"d","feedback_id":"f","feedback_version":1})",
         false},
        // path 1 to 4,096 bytes, caption 0 to 512.
        {"stage_image", R"({"path":"/w/a.png","caption":""})", true},
        {"stage_image", R"({"path":"","caption":"c"})", false},
        {"stage_image", R"({"path":)" + q(p4096) + R"(,"caption":)" + q(c512) + "}", true},
        {"stage_image", R"({"path":)" + q(p4097) + R"(,"caption":"c"})", false},
        {"stage_image", R"({"path":"/w/a.png","caption":)" + q(c513) + "}", false},
        {"stage_image", R"({"path":"/w/a.png"})", false},
        // stage_ids: 1 to 4 distinct strings of 1 to 64 bytes.
        {"post_image_comment", R"({"body":"b","stage_ids":["a"],"operation_id":"o"})", true},
        {"post_image_comment",
         R"({"body":"b","stage_ids":["a","b","c",)" + q(s64) + R"(],"operation_id":"o"})", true},
        {"post_image_comment",
         R"({"body":"b","stage_ids":["a","b","c","d","e"],"operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":["a","a"],"operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":[)" + q(s65) + R"(],"operation_id":"o"})",
         false},
        {"post_image_comment", R"({"body":"b","stage_ids":[""],"operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":[],"operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":"a","operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":[1],"operation_id":"o"})", false},
        {"post_image_comment",
         R"({"body":)" + q(p4096) + R"(,"stage_ids":["a"],"operation_id":"o"})", true},
        {"post_image_comment",
         R"({"body":)" + q(p4097) + R"(,"stage_ids":["a"],"operation_id":"o"})", false},
        {"post_image_comment", R"({"body":"b","stage_ids":["a"],"operation_id":)" + q(b257) + "}",
         false},
        {"discard_staged_image", R"({"stage_id":"s"})", true},
        {"discard_staged_image", R"({"stage_id":)" + q(b257) + "}", false},
        // A page of group context needs both keys, or none.
        {"get_group_context", "{}", true},
        {"get_group_context", R"({"after_task_id":"t","plan_version":2})", true},
        {"get_group_context", R"({"after_task_id":"t"})", false},
        {"get_group_context", R"({"plan_version":2})", false},
        {"get_group_context", R"({"after_task_id":"t","plan_version":0})", false},
        {"get_group_context", R"({"after_task_id":"t","plan_version":2.0})", false},
        {"get_group_context", R"({"after_task_id":)" + q(b256) + R"(,"plan_version":2})", true},
        {"get_group_context", R"({"after_task_id":)" + q(b257) + R"(,"plan_version":2})", false},
        {"get_group_context", R"({"after_task_id":"t","plan_version":2,"x":1})", false},
    };
    for (const auto& c : cases) {
        // Some arguments exceed 4,096 bytes, so the trace keeps the tool's name and the first 120
        // bytes.
        SCOPED_TRACE(std::string(c.name) + " " + c.arguments.substr(0, 120));
        const auto arguments = torvi::json::parse(c.arguments);
        // Every case must parse, the one with delivery_id twice included, so each refusal comes
        // from tool_arguments and not from a syntax error. It also means the parsed value has to
        // keep the repeat visible.
        ASSERT_TRUE(arguments);
        EXPECT_EQ(protocol::tool_arguments(c.name, *arguments), c.accepted);
    }
}

}  // namespace
}  // namespace tools_test
