// Golden bytes of the escapes and of the indented form, and the counting sink against the
// built text.
#include <gtest/gtest.h>

#include <string>

#include "torvi/json/indented.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"

namespace write_test {
namespace {

namespace json = torvi::json;

TEST(JsonWrite, EscapesGoldenBytes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\t", R"("\t")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x1f", R"("\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"/", R"("/")"},
        {"é", "\"é\""},
        {"\u2028", "\"\u2028\""},
        {"\xc2\x85", "\"\xc2\x85\""},
        {"plain", R"("plain")"},
    };
    for (const auto& c : cases) {
        json::StringSink built;
        json::write_string(built, c.text);
        EXPECT_EQ(built.text(), c.written);
        json::CountingSink counted;
        json::write_string(counted, c.text);
        EXPECT_EQ(counted.bytes(), c.written.size());
        // nlohmann's writer gives the same bytes, so the value form can use either.
        EXPECT_EQ(json::dump(nlohmann::json(c.text)), c.written);
    }
}

TEST(JsonWrite, ReadingAndWritingCompactTextGivesTheSameBytes) {
    const std::vector<std::string> texts = {
        R"({"b":[1,-2,{"c":null}],"a":"\u0001\"é","b":true})",
        R"([18446744073709551615,-9223372036854775808,1.5e-3,""])",
    };
    for (const auto& text : texts) {
        const auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(json::dump(*parsed), text);
    }
}

TEST(JsonWrite, CountingSinkMeasuresWithoutBuilding) {
    // 16 MiB of control characters escape to 96 MiB; only the count is kept.
    const std::string controls(16 << 20, '\x01');
    json::CountingSink counted;
    json::write_string(counted, controls);
    EXPECT_EQ(counted.bytes(), 6u * controls.size() + 2);
}

TEST(JsonWrite, IndentedFormGoldenBytes) {
    struct Case {
        nlohmann::json value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::object(), "{}"},
        {nlohmann::json::array(), "[]"},
        {"\x7f\t\"", "\"\x7f\\t\\\"\""},
        {nlohmann::json{{"b", 1}, {"a", nlohmann::json::array()}, {"\xc3\xa9", nullptr}},
         "{\n  \"a\": [],\n  \"b\": 1,\n  \"\xc3\xa9\": null\n}"},
        {nlohmann::json{{"k", nlohmann::json::array({nlohmann::json{{"x", true}}, "s", 2})},
                        {"e", nlohmann::json::object()}},
         "{\n  \"e\": {},\n  \"k\": [\n    {\n      \"x\": true\n    },\n    \"s\",\n"
         "    2\n  ]\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump_indented(c.value), c.written);
        // The indented text reads back as the same value.
        EXPECT_EQ(nlohmann::json::parse(json::dump_indented(c.value)), c.value);
    }
}

}  // namespace
}  // namespace write_test
