// The tree node: copies are deep and equal, a moved-from value is null, and a
// value given one of its own children (copied or moved) holds that child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvi/json/value.h"
#include "torvi/json/write.h"

namespace value_test {
namespace {

namespace json = torvi::json;

// The order here is tied to the names array in the next test, which is matched by index. The
// unsigned integer is 2^64 - 1, which no signed 64-bit integer can hold, and 1e400 is beyond the
// range of a double, so the float is carried as its text. The object has the key "k" twice, and
// both entries are kept.
std::vector<json::Value> one_of_each() {
    return {json::Value(nullptr),
            json::Value(true),
            json::Value(std::int64_t{-5}),
            json::Value(std::uint64_t{18446744073709551615u}),
            json::Value(json::Float{"1e400"}),
            json::Value("a text longer than any small-string buffer holds"),
            json::Value(json::Value::Array{json::Value(1), json::Value("x")}),
            json::Value(json::Value::Object{{"k", json::Value(json::Value::Array{})},
                                            {"k", json::Value(nullptr)}})};
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
    // "integer" appears twice because the signed and the unsigned value share one type name.
    const char* names[] = {"null",   "boolean", "integer", "integer",
                           "number", "string",  "array",   "object"};
    const auto values = one_of_each();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const json::Value& original = values[i];
        EXPECT_EQ(original.type_name(), names[i]);
        // Taken before any copy is changed, so that the last check of the loop can show the
        // original still writes the same text.
        const std::string text = json::dump(original);

        json::Value copy = original;
        EXPECT_EQ(copy, original) << text;
        json::Value assigned;
        assigned = original;
        EXPECT_EQ(assigned, original) << text;

        json::Value moved = std::move(copy);
        EXPECT_EQ(moved, original) << text;
        EXPECT_TRUE(copy.is_null()) << text;  // NOLINT(bugprone-use-after-move)
        json::Value move_assigned;
        move_assigned = std::move(assigned);
        EXPECT_EQ(move_assigned, original) << text;
        EXPECT_TRUE(assigned.is_null()) << text;  // NOLINT(bugprone-use-after-move)

        // Changing a copy leaves the original as it was.
        if (auto* array = moved.array()) array->push_back(json::Value(2));
        // The accessors give a null pointer for a value of another kind, so at most one of these
        // three edits runs in each round.
        if (auto* object = moved.object()) object->front().key = "changed";
        if (auto* string = moved.string()) *string += "!";
        // The null, the boolean and the numbers were not edited and are still equal to the
        // original, so they must stay out of this check.
        if (moved.array() || moved.object() || moved.string()) {
            EXPECT_NE(moved, original) << text;
        }
        EXPECT_EQ(json::dump(original), text);
    }
}

TEST(JsonValue, TakesOneOfItsOwnChildren) {
    const json::Value child = json::Value(json::Value::Array{json::Value("inner text, long enough")});
    const json::Value tree =
        json::Value(json::Value::Object{{"a", child}, {"b", json::Value(std::uint64_t{1})}});

    json::Value copied = tree;
    // The source lives inside the target. An assignment that released the old object first would
    // then copy from freed memory, so the child has to be secured before the old tree goes.
    copied = copied.object()->front().value;
    EXPECT_EQ(copied, child);

    json::Value moved = tree;
    // Moving has the same hazard: the child must be taken out before the object that owns it is
    // destroyed.
    moved = std::move(moved.object()->front().value);
    EXPECT_EQ(moved, child);

    json::Value element = child;
    element = std::move(element.array()->front());
    EXPECT_EQ(element, json::Value("inner text, long enough"));
}

}  // namespace
}  // namespace value_test
