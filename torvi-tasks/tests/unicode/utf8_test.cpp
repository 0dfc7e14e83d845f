#include "torvi/unicode/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8_test {
namespace {

using namespace torvi::unicode;

TEST(Utf8, StrictDecoding) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> code_points;
    };
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"\xC3\xA9t\xC3\xA9", 3},             // é t é
        {"\xE2\x80\xA8", 1},                  // U+2028
        {"\xF0\x9F\x98\x80", 1},              // U+1F600
        {"\xF4\x8F\xBF\xBF", 1},              // U+10FFFF
        {std::string("a\0b", 3), 3},          // NUL is a character
        {"\x80", std::nullopt},               // stray continuation
        {"\xC3", std::nullopt},               // truncated
        {"\xE2\x80", std::nullopt},           // truncated
        {"\xC0\xAF", std::nullopt},           // overlong "/"
        {"\xC1\xBF", std::nullopt},           // overlong
        {"\xE0\x80\xAF", std::nullopt},       // overlong
        {"\xF0\x80\x80\xAF", std::nullopt},   // overlong
        {"\xED\xA0\x80", std::nullopt},       // surrogate U+D800
        {"\xED\xBF\xBF", std::nullopt},       // surrogate U+DFFF
        {"\xF4\x90\x80\x80", std::nullopt},   // above U+10FFFF
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\xFF", std::nullopt},
        {"\xC3\x28", std::nullopt},           // continuation missing
        {"ok\xE2\x82", std::nullopt},         // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_point_count(c.bytes), c.code_points) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.code_points.has_value());
    }
}

// Long ASCII runs go by in words of eight bytes: a character or a fault at any place of a
// word, and in the short tail after the last whole word, is still seen.
TEST(Utf8, EveryPlaceInALongAsciiRunIsChecked) {
    struct Insert {
        std::string bytes;
        std::optional<std::size_t> code_points;  // of the inserted bytes
    };
    const Insert inserts[] = {
        {"\xC3\xA9", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\x80", std::nullopt},
        {"\xFF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
        {"\xE2\x82", std::nullopt},
    };
    const std::string run(37, 'a');
    for (const Insert& insert : inserts) {
        for (std::size_t at = 0; at <= run.size(); ++at) {
            const std::string text = run.substr(0, at) + insert.bytes + run.substr(at);
            const std::optional<std::size_t> expected =
                insert.code_points ? std::optional(run.size() + *insert.code_points) : std::nullopt;
            EXPECT_EQ(code_point_count(text), expected) << testing::PrintToString(text);
        }
    }
}

TEST(Utf8, ControlAndWhiteSpaceTables) {
    struct Case {
        char32_t c;
        bool control;
        bool white_space;
    };
    const Case cases[] = {
        {0x00, true, false},    {0x09, true, true},     {0x0A, true, true},
        {0x0D, true, true},     {0x1B, true, false},    {0x1F, true, false},
        {0x20, false, true},    {0x7E, false, false},   {0x7F, true, false},
        {0x85, true, true},     {0x9F, true, false},    {0xA0, false, true},
        {0xA1, false, false},   {0x1680, false, true},  {0x2000, false, true},
        {0x200A, false, true},  {0x200B, false, false}, {0x2028, false, true},
        {0x2029, false, true},  {0x202F, false, true},  {0x205F, false, true},
        {0x2060, false, false}, {0x3000, false, true},  {0xFEFF, false, false},
        {0x180E, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_control(c.c), c.control) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(is_white_space(c.c), c.white_space) << std::hex << static_cast<unsigned>(c.c);
    }
    int white_space = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) white_space += is_white_space(c);
    EXPECT_EQ(white_space, 25);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\xC2\xA0 a b \xE3\x80\x80", "a b"},         // no-break space, ideographic space
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},     // U+200B is not white space
        {"\xC2\x85x\xC2\x85", "x"},                   // U+0085 is white space
        {" \xFF ", "\xFF "},                          // trimming stops at a bad byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, TruncationKeepsWholeCharacters) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 (1+2+3+4)
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a"},
        {3, "a\xC3\xA9"},
        {5, "a\xC3\xA9"},
        {6, "a\xC3\xA9\xE2\x82\xAC"},
        {9, "a\xC3\xA9\xE2\x82\xAC"},
        {10, text},
        {100, text},
    };
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(truncate_at_boundary(text, limit), expected) << limit;
    }
}

}  // namespace
}  // namespace utf8_test
