// The strict text reader: one value, valid UTF-8, no lone surrogates, number
// classes kept, members in order with duplicates, a depth cap.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "torvi/json/parse.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/write.h"

namespace parse_test {
namespace {

namespace json = torvi::json;
using F = json::ReadFailure;

// A text and the failure it must give; no failure means that it must parse.
struct Case {
    std::string text;
    std::optional<F> failure;
};

// Two tests walk this table, one for the tree reader and one to hold the direct nlohmann reader to
// the same verdicts. It is built once, on the first call.
const std::vector<Case>& strict_cases() {
    // Texts with a zero byte carry explicit lengths, as a literal would be cut at that byte. After
    // a complete value, a zero byte counts as a syntax error, while other leftovers such as "x"
    // count as trailing characters.
    static const std::vector<Case> cases = {
        {"null", {}},
        {" \t\r\n{\"a\":[1,-2,3.5,\"x\",true,false,null]} \n", {}},
        {"\"\\ud83d\\ude00\"", {}},
        {"\"\xF0\x9F\x98\x80\"", {}},
        {"", F::syntax_error},
        {"   ", F::syntax_error},
        {"{} {}", F::trailing_characters},
        {"1 2", F::trailing_characters},
        {"{}x", F::trailing_characters},
        {"{\"a\":1,}", F::syntax_error},
        {"[1,]", F::syntax_error},
        {"01", F::trailing_characters},  // a zero, then more
        {"NaN", F::syntax_error},
        {"'a'", F::syntax_error},
        {"// c\n1", F::syntax_error},
        {"\xEF\xBB\xBF{}", F::syntax_error},
        {"\"\\ud800\"", F::syntax_error},
        {"\"\\udc00\"", F::syntax_error},
        {"\"\\ud800\\u0041\"", F::syntax_error},
        {"\"\xFF\"", F::syntax_error},
        {"\"\xC0\xAF\"", F::syntax_error},          // overlong solidus
        {"\"\xED\xA0\x80\"", F::syntax_error},      // an encoded surrogate
        {"\"\xE2\x82\"", F::syntax_error},          // truncated sequence
        {"\"\xF4\x90\x80\x80\"", F::syntax_error},  // beyond U+10FFFF
        {std::string("\"a\0b\"", 5), F::syntax_error},
        {"\"tab\there\"", F::syntax_error},
        {std::string("1\0", 2), F::syntax_error},
        {std::string("{}\0{\"a\":1}", 10), F::syntax_error},
    };
    return cases;
}

TEST(JsonParse, StrictTextCases) {
    for (const auto& c : strict_cases()) {
        const auto parsed = json::parse(c.text);
        if (!c.failure) {
            EXPECT_TRUE(parsed) << c.text << " -> " << parsed.error().message();
        } else {
            // Stops at a text that was wrongly accepted, since there would be no error to read
            // below.
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().failure, *c.failure)
                << c.text << " -> " << parsed.error().message();
        }
    }
}

// Reading straight into an nlohmann value accepts and refuses what the tree reader does and
// gives what converting its tree gives, types of numbers included.
TEST(JsonParse, ParseNlohmannIsTheTreeReadThenConverted) {
    std::vector<std::string> texts;
    for (const auto& c : strict_cases()) texts.push_back(c.text);
    // These add what the strict table lacks: repeated keys at two depths, integers on both sides
    // of the 64-bit limits, floats in several spellings, an exponent too large for a double, and
    // an empty key.
    for (std::string text : {
             R"({"b":1,"a":2,"b":[3,{"c":null,"c":"x"}]})",
             "[-1,0,18446744073709551615,18446744073709551616,3.0,1e2,-0,-0.0,1.5e-7]",
             "[1e400]",
             "[9223372036854775807,-9223372036854775808,-9223372036854775809]",
             R"({"":"\u0000\n\"","k":[[],{}]})",
         })
        texts.push_back(text);
    // The deepest nesting allowed and one level more, so both readers must put the cap in the same
    // place.
    texts.push_back(std::string(128, '[') + std::string(128, ']'));
    texts.push_back(std::string(129, '[') + std::string(129, ']'));
    for (const auto& text : texts) {
        const auto tree = json::parse(text);
        const auto direct = json::parse_nlohmann(text);
        ASSERT_EQ(direct.has_value(), tree.has_value()) << text;
        // Both readers refused the text, so there are no values to compare.
        if (!tree) continue;
        const nlohmann::json converted = json::to_nlohmann(*tree);
        // Plain nlohmann equality treats 3 and 3.0 as equal, so the strict comparison is needed to
        // catch a number stored as the wrong type.
        EXPECT_TRUE(json::strict_equal(*direct, converted)) << text;
        EXPECT_EQ(direct->dump(), converted.dump()) << text;
    }
    EXPECT_FALSE(json::parse_nlohmann(std::string(1'000'000, '[')));
    // The second argument replaces the default depth cap: two levels pass and three fail.
    EXPECT_TRUE(json::parse_nlohmann("[[1]]", 2));
    EXPECT_FALSE(json::parse_nlohmann("[[[1]]]", 2));
}

// With repeats refused, a member repeated in any one object refuses the whole text, and a key
// that only recurs in another object is no repeat.
TEST(JsonParse, ParseNlohmannRefusesRepeatedMembersWhenAsked) {
    struct Repeat {
        std::string text;
        bool repeated;
    };
    const std::vector<Repeat> cases = {
        {R"({"a":1,"a":1})", true},
        {R"({"a":1,"b":2,"a":3})", true},
        {R"([0,{"k":[{"c":null,"c":"x"}]}])", true},
        {R"({"a":{"b":1},"a":{"b":1}})", true},
        {R"({"":1,"":2})", true},
        {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", false},
        {R"({"a":1,"\u0061":2})", true},
        {R"([{"a":1},{"a":1}])", false},
    };
    for (const Repeat& c : cases) {
        // By default each of these texts must parse, which shows that a refusal below comes from
        // the repeat and not from bad syntax.
        const auto kept = json::parse_nlohmann(c.text);
        ASSERT_TRUE(kept) << c.text;
        const auto refused =
            json::parse_nlohmann(c.text, json::max_depth, json::Repeated::refuse);
        EXPECT_EQ(refused.has_value(), !c.repeated) << c.text;
        if (refused) {
            // Asking for refusal must not change the result when there is nothing to refuse.
            EXPECT_EQ(refused->dump(), kept->dump()) << c.text;
        }
    }
}

TEST(JsonParse, DepthIsCappedAt128) {
    // Builds balanced brackets, so that depth is the only possible fault: nested(2) is "[[]]".
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json::parse(nested(128)));
    const auto deeper = json::parse(nested(129));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().failure, F::syntax_error);
    // The message has to name the cap, which sets it apart from an ordinary syntax error of the
    // same failure kind.
    EXPECT_NE(deeper.error().message().find("128"), std::string::npos);
    // Hostile depth fails fast instead of exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
    EXPECT_FALSE(json::parse(std::string(200'000, '[') + std::string(200'000, ']')));

    // Built directly as a value, because the text parser would refuse such depth. The innermost
    // array is wrapped 200 times, and converting it must meet the cap as well.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
    EXPECT_FALSE(json::from_nlohmann(deep));
}

TEST(JsonParse, NumberClassesAreKept) {
    // The sign picks the integer type: -1 is held signed, 0 unsigned. 18446744073709551615 is the
    // last number that fits unsigned; one more is kept as a float with its spelling.
    const auto parsed = json::parse("[-1,0,18446744073709551615,18446744073709551616,3.0,1e2,-0]");
    ASSERT_TRUE(parsed);
    const auto& a = *parsed->array();
    EXPECT_EQ(a[0].data, (json::Value(std::int64_t{-1}).data));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(a[1].data));
    EXPECT_EQ(std::get<std::uint64_t>(a[2].data), 18446744073709551615u);
    // Numbers outside the integer types keep their exact source text, so "3.0" does not become "3"
    // and "1e2" does not become "100" when written again.
    const std::pair<std::size_t, std::string_view> lexemes[] = {
        {3, "18446744073709551616"}, {4, "3.0"}, {5, "1e2"}};
    for (const auto& [index, lexeme] : lexemes) {
        const json::Float* number = a[index].number();
        ASSERT_NE(number, nullptr) << index;
        EXPECT_EQ(number->lexeme, lexeme);
    }
    // Everything returns as it was spelled except -0, which is read as an integer and loses its
    // sign.
    EXPECT_EQ(json::dump(*parsed), "[-1,0,18446744073709551615,18446744073709551616,3.0,1e2,0]");
}

// Children wait on chunked scratch stacks while their container is open;
// these counts meet, cross and straddle the chunks' boundaries.
TEST(JsonParse, ContainersHoldTheirChildrenInOrderAndExactlySized) {
    // The counts sit at and around 64 and 192, with 70,000 to run far past them; zero checks that
    // empty containers reserve nothing.
    const std::size_t counts[] = {0, 1, 63, 64, 65, 127, 191, 192, 193, 70'000};
    std::string text = "[";
    for (const std::size_t count : counts) {
        // The text starts as a lone bracket, so a length above 1 means an element is already there
        // and needs a comma.
        if (text.size() > 1) text += ',';
        text += "{\"a\":[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i);
        text += "],\"o\":{";
        // Each member value is a small array of its own, so inner containers open and close while
        // the outer object is still collecting. A count of 2 would give "k0":[0],"k1":[1].
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
        text += "}}";
    }
    text += "]";
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Byte equality with the input covers the order and content of all children, so the checks
    // below need only look at sizes.
    EXPECT_EQ(json::dump(*parsed), text);
    const auto* outer = parsed->array();
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->size(), std::size(counts));
    // Capacity equal to size means that a finished container holds no spare room.
    EXPECT_EQ(outer->capacity(), outer->size());
    // Results are matched to counts by position, the first member being the array and the second
    // the object.
    for (std::size_t c = 0; c < std::size(counts); ++c) {
        const auto* members = (*outer)[c].object();
        ASSERT_NE(members, nullptr);
        ASSERT_EQ(members->size(), 2u);
        const auto* array = (*members)[0].value.array();
        const auto* object = (*members)[1].value.object();
        ASSERT_TRUE(array && object);
        EXPECT_EQ(array->size(), counts[c]);
        EXPECT_EQ(array->capacity(), counts[c]);
        EXPECT_EQ(object->size(), counts[c]);
        EXPECT_EQ(object->capacity(), counts[c]);
    }
}

TEST(JsonParse, MembersKeepInputOrderAndDuplicates) {
    const auto parsed = json::parse(R"({"b":1,"a":2,"b":null})");
    ASSERT_TRUE(parsed);
    // Checked, not assumed: an optimised build warns of a possible null dereference.
    const auto* object = parsed->object();
    ASSERT_NE(object, nullptr);
    // Members form a list and not a map, which is why both "b" entries survive, each in its own
    // place.
    const auto& members = *object;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(json::dump(*parsed), R"({"b":1,"a":2,"b":null})");
    // As an in-memory value the later member wins and keys are sorted.
    EXPECT_EQ(json::dump(json::to_nlohmann(*parsed)), R"({"a":2,"b":null})");
}

TEST(JsonParse, SyntaxErrorsGiveAByteOffsetAndNoInput) {
    // The stray x comes after the password has been read in full, so the reader has seen the text
    // that its message must not repeat.
    const auto parsed = json::parse(R"({"password":"hunter2" x})");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos)
        << parsed.error().message();
    EXPECT_NE(parsed.error().message().find("at byte"), std::string::npos)
        << parsed.error().message();
}

}  // namespace
}  // namespace parse_test
