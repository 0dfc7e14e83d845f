// The value classes on values as nlohmann parses them from text, so that the
// number kinds are those of a real reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/value_classes.h"

namespace torvi::json::value_classes_test {
namespace {

// Malformed text makes nlohmann throw here, so a mistyped case fails its test instead of being
// compared as some other value.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

TEST(ValueClasses, MemberReadsNullForAnAbsentKeyOrANonObject) {
    // A stored null and a missing key are both in play: "b" is present with null, "c" is not there
    // at all, and member answers null for both, so a caller cannot tell them apart by the result.
    const auto object = parsed(R"({"a": 1, "b": null})");
    EXPECT_EQ(member(object, "a"), 1);
    EXPECT_TRUE(member(object, "b").is_null());
    EXPECT_TRUE(member(object, "c").is_null());
    // The string case holds the key's own text, "a", and still gives null, since a lookup by key
    // makes sense in an object alone.
    for (const char* other : {"[1]", "\"a\"", "null", "1"})
        EXPECT_TRUE(member(parsed(other), "a").is_null()) << other;
}

TEST(ValueClasses, IntegersOfEachSign) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> non_negative;
        std::optional<std::int64_t> positive;
    };
    // Zero is the one value that separates the two functions. 9223372036854775808 is 2^63, one
    // past INT64_MAX; nlohmann keeps it as an unsigned number, and a plain cast would turn it
    // negative, so it has to give no value. 3.0 and 1e3 are whole numbers in value but are parsed
    // as floating point, and that kind is refused.
    const std::vector<Case> cases = {
        {"1", 1, 1},
        {"0", 0, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"3.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_non_negative(parsed(c.text)), c.non_negative) << c.text;
        EXPECT_EQ(as_positive(parsed(c.text)), c.positive) << c.text;
    }
}

TEST(ValueClasses, UuidTextInEveryFormAndCaseNothingElse) {
    struct Case {
        nlohmann::json value;
        bool uuid;
    };
    // The hyphenated, bare 32-digit, braced and URN forms pass, with letters and the URN prefix in
    // either case. Braces go with the hyphenated form: around the 32 bare digits they are refused.
    // Values that are not strings give false and do not throw.
    const std::vector<Case> cases = {
        {"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", true},
        {"5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A", true},
        {"5d4c3b2a1f0e4d9c8b7a6f5e4d3c2b1a", true},
        {"{5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a}", true},
        {"URN:uuid:5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", true},
        {"", false},
        {"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1", false},  // 35 characters
        {"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1g", false},
        {"{5d4c3b2a1f0e4d9c8b7a6f5e4d3c2b1a}", false},
        {nullptr, false},
        {42, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.value), c.uuid) << c.value.dump();
}

TEST(ValueClasses, HashTextAndObjectIds) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    struct Case {
        nlohmann::json value;
        bool hash;
        bool object_id;
    };
    // A hash is 64 hex digits in either case, while an object id is 40 or 64 digits in lower case,
    // so the upper-case text of 64 is a hash and no object id. The case ending in "g" has the
    // right length, 64, and fails on that one letter alone.
    const std::vector<Case> cases = {
        {lower, true, true},
        {upper, true, false},
        {std::string(40, 'f'), false, true},
        {std::string(40, 'F'), false, false},
        {std::string(63, 'a'), false, false},
        {std::string(65, 'a'), false, false},
        {std::string(63, 'a') + "g", false, false},
        {std::string(41, 'a'), false, false},
        {nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_hash_text(c.value), c.hash) << c.value.dump();
        EXPECT_EQ(is_object_id(c.value), c.object_id) << c.value.dump();
    }
}

TEST(ValueClasses, TextTests) {
    EXPECT_TRUE(text_equals("abc", "abc"));
    EXPECT_FALSE(text_equals("ABC", "abc"));
    // A null is kept apart from the empty text.
    EXPECT_FALSE(text_equals(nullptr, ""));
    EXPECT_TRUE(is_non_empty_text("x"));
    EXPECT_FALSE(is_non_empty_text(""));
    EXPECT_FALSE(is_non_empty_text(nullptr));
    EXPECT_FALSE(is_non_empty_text(1));
    // Characters, not bytes: "é" is two bytes and one scalar value.
    EXPECT_EQ(character_count("été"), 3u);
    // The byte 0xFF cannot occur in UTF-8, so there is no count to give, which differs from a
    // count of zero.
    EXPECT_EQ(character_count(std::string("\xff")), std::nullopt);
    EXPECT_EQ(character_count(3), std::nullopt);
}

}  // namespace
}  // namespace torvi::json::value_classes_test
