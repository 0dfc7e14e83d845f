/*
 * Pins the JSON shapes of the group messages: exact output text, and which inputs are read or
 * refused. The text form keeps declaration order while the value form sorts its keys, so each is
 * compared with its own literal. Reading accepts members in another order but is strict about
 * their types and names.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/groups/group_feedback.h"

namespace group_json_test {
namespace {

namespace json = torvi::json;
using namespace torvi_tasks::groups;

const std::string kGroup = "3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f";
const std::string kBinding = "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3";

TEST(GroupFeedbackJson, TextFormInDeclarationOrder) {
    // The body holds a real line feed, while the raw literal below holds a backslash and an n, so
    // the comparison also covers escaping.
    const GroupFeedback message{kGroup, 3, kBinding, 2, "Please\nrebase"};
    const std::string text =
        R"({"group_id":"3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f","plan_version":3,)"
        R"("binding_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3","binding_generation":2,)"
        R"("body":"Please\nrebase"})";
    EXPECT_EQ(json::to_text(message), text);
    EXPECT_EQ(json::read_value<GroupFeedback>(nlohmann::json::parse(text)), message);
}

TEST(GroupFeedbackJson, ReadingRules) {
    // The shared head leaves out plan_version and body, which each case appends. plan_version thus
    // follows the binding members, out of declaration order, and must be found by name.
    const std::string head = R"({"group_id":"g","binding_id":"b","binding_generation":1,)";
    EXPECT_EQ(json::read_text<GroupFeedback>(head + R"("plan_version":-1,"body":""})"),
              (GroupFeedback{"g", -1, "b", 1, ""}));
    // Refused in turn: a missing body, an unknown member, a fraction, a number in quotes, 2^63
    // (one above the largest signed 64-bit value) and a null text.
    for (const std::string& text : {
             head + R"("plan_version":1})",
             head + R"("plan_version":1,"body":"","extra":1})",
             head + R"("plan_version":1.5,"body":""})",
             head + R"("plan_version":"1","body":""})",
             head + R"("plan_version":9223372036854775808,"body":""})",
             head + R"("plan_version":1,"body":null})",
         }) {
        EXPECT_FALSE(json::read_text<GroupFeedback>(text).has_value()) << text;
    }
}

TEST(BindGroupSessionJson, ValueFormWithAndWithoutPredecessor) {
    const BindGroupSession first{"session-1", {}, 0, std::nullopt};
    EXPECT_EQ(json::value_text(first),
              R"({"expected_generation":0,"predecessor":null,"session_id":"session-1","worktree_ids":[]})");

    const BindGroupSession moved{"session-1", {"w2", "w1"}, -4,
                                 BindingPredecessor{"task", kBinding, 6}};
    // Sorting applies to keys at both levels but not to list elements: "w2" stays ahead of "w1".
    EXPECT_EQ(json::value_text(moved),
              R"({"expected_generation":-4,"predecessor":{"binding_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3",)"
              R"("generation":6,"kind":"task"},"session_id":"session-1","worktree_ids":["w2","w1"]})");
    EXPECT_EQ(json::to_text(*moved.predecessor),
              R"({"kind":"task","binding_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3","generation":6})");
}

TEST(BindingPredecessorJson, StoredFormsRead) {
    using Stored = std::optional<BindingPredecessor>;
    // Two layers of absence meet here: the outer result tells whether reading worked, the inner
    // optional whether a predecessor was stored. A stored null is a successful read of nothing.
    auto none = json::read_text<Stored>("null");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
    auto stored = json::read_text<Stored>(R"({"kind":"release","binding_id":"b","generation":2})");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (BindingPredecessor{"release", "b", 2}));
    // The array form gives the fields by position in declaration order, and a negative generation
    // is read as it stands.
    EXPECT_EQ(json::read_text<BindingPredecessor>(R"(["group","b",-1])"),
              (BindingPredecessor{"group", "b", -1}));
    // The third text repeats generation with the same value and is still refused; the last is an
    // array one element short.
    for (const char* text : {R"({"kind":"task","binding_id":"b"})",
                             R"({"kind":"task","binding_id":"b","generation":1,"id":"x"})",
                             R"({"kind":"task","binding_id":"b","generation":1,"generation":1})",
                             R"({"kind":null,"binding_id":"b","generation":1})",
                             R"(["task","b"])"}) {
        EXPECT_FALSE(json::read_text<BindingPredecessor>(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace group_json_test
