// Equality that keeps integers and numbers with a fraction apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/strict_equal.h"

namespace strict_equal_test {
namespace {

using nlohmann::json;
using torvi::json::Missing;
using torvi::json::strict_equal;

// Each row holds two JSON values and the result expected from strict_equal in two modes: the
// default, where an absent member differs from a null one, and Missing::as_null, where they match.
// The loop compares every pair in both orders, so a result that depended on which side lacks the
// member would show.
TEST(JsonStrictEqual, KeepsNumberKindsApartAndComparesDeeply) {
    struct Case {
        const char* name;
        json a;
        json b;
        // The expected result of the default mode, so true means the two values are equal.
        bool distinct;
        // The expected result under Missing::as_null.
        bool as_null;
    };
    // Signed and unsigned storage do not matter, but the value does: 3 equals 3, while -1 differs
    // from 18446744073709551615 although their 64 bits are the same. Texts are not normalised, so
    // an accented letter differs from a plain letter followed by a combining accent. Treating
    // missing as null applies to members at any depth, but does not make an empty object equal to
    // null itself.
    const std::vector<Case> cases = {
        {"integer and float", json::parse("3"), json::parse("3.0"), false, false},
        {"integer and exponent", json::parse("1000"), json::parse("1e3"), false, false},
        {"integer and text", json::parse("3"), json::parse("\"3\""), false, false},
        {"signed and unsigned", json(std::int64_t{3}), json(std::uint64_t{3}), true, true},
        {"negative and unsigned", json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615u}),
         false, false},
        {"two negatives", json(std::int64_t{-7}), json::parse("-7"), true, true},
        {"two floats", json::parse("2.5"), json::parse("25e-1"), true, true},
        {"texts byte for byte", json("caf\u00e9"), json("cafe\u0301"), false, false},
        {"false and null", json(false), json(nullptr), false, false},
        {"arrays in order", json::parse("[1,2]"), json::parse("[2,1]"), false, false},
        {"nested float in array", json::parse("[1,[2]]"), json::parse("[1,[2.0]]"), false, false},
        {"objects in any order", json::parse(R"({"a":1,"b":[true]})"),
         json::parse(R"({"b":[true],"a":1})"), true, true},
        {"absent against null", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":null})"),
         false, true},
        {"null against absent", json::parse(R"({"a":1,"b":null})"), json::parse(R"({"a":1})"),
         false, true},
        {"absent against a value", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":0})"),
         false, false},
        {"absent against null, nested", json::parse(R"({"o":{}})"),
         json::parse(R"({"o":{"x":null}})"), false, true},
        {"an empty object and null", json::object(), json(nullptr), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strict_equal(c.a, c.b), c.distinct) << c.name;
        EXPECT_EQ(strict_equal(c.b, c.a), c.distinct) << c.name << " (swapped)";
        EXPECT_EQ(strict_equal(c.a, c.b, Missing::as_null), c.as_null) << c.name;
        EXPECT_EQ(strict_equal(c.b, c.a, Missing::as_null), c.as_null) << c.name << " (swapped)";
    }
}

}  // namespace
}  // namespace strict_equal_test
