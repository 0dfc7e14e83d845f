/*
 * Checks the text rules of torvi::text together with the task-level functions that apply them. The
 * shared rules take the byte limit as an argument. Where valid_text, review_text and
 * is_repository_key cover the same ground, they run on the same rows and must give the same
 * verdict. The two named multiline functions have limits of their own and are tested at those
 * edges. The last test covers releases::distinct, which checks lists of task ids.
 */
#include "torvi/text/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "torvi/text/key.h"
#include "torvi_tasks/lifecycle/multiline.h"
#include "torvi_tasks/releases/distinct.h"
#include "torvi_tasks/releases/multiline.h"
#include "torvi_tasks/reviews/review_text.h"
#include "torvi_tasks/valid_text.h"

namespace rules_test {
namespace {

using torvi::text::Blank;

const std::string kNel = "\xC2\x85";        // U+0085, a C1 control and white space
const std::string kNbsp = "\xC2\xA0";       // U+00A0
const std::string kLineSep = "\xE2\x80\xA8";  // U+2028
const std::string kZwsp = "\xE2\x80\x8B";   // U+200B, neither
const std::string kApc = "\xC2\x9F";        // U+009F
const std::string kThreeBytes = "\xE2\x82\xAC";  // €

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TextRules, Blank) {
    // Empty text counts as blank. Being invisible is not enough: U+200B and the escape character
    // are not white space, so text made of them is not blank.
    const std::pair<std::string, bool> cases[] = {
        {"", true},         {" \t\r\n\v\f", true},   {kNel, true},       {kNbsp + kLineSep, true},
        {"\xE3\x80\x80", true}, {kZwsp, false},      {" a ", false},     {"\x1B", false},
    };
    for (const auto& [text, blank] : cases) {
        EXPECT_EQ(torvi::text::is_blank(text), blank) << testing::PrintToString(text);
    }
}

TEST(TextRules, SingleLine) {
    struct Case {
        std::string text;
        bool passes;
    };
    // The limit counts bytes, not characters: 80 euro signs of three bytes fill all 240, and one
    // more letter is too much. Blank text is refused, yet a lone U+200B passes because it is
    // neither white space nor a control character. The last two rows are not valid UTF-8.
    const Case cases[] = {
        {"Ship it", true},
        {" leading space", true},
        {repeat(kThreeBytes, 80), true},  // 240 bytes
        {repeat(kThreeBytes, 80) + "x", false},
        {repeat("a", 240), true},
        {repeat("a", 241), false},
        {repeat(" ", 241), false},
        {"", false},
        {"   ", false},
        {kNbsp + kNbsp, false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a" + kNel + "b", false},
        {"a" + kApc + "b", false},
        {"a\x7F", false},
        {"a" + kLineSep + "b", true},  // white space, not a control character
        {"a" + kZwsp + "b", true},
        {kZwsp, true},
        {"a\xFF", false},
        {"a\xC0\xAF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::text::single_line(c.text, 240), c.passes) << testing::PrintToString(c.text);
        EXPECT_EQ(torvi_tasks::valid_text(c.text, 240), c.passes);
    }
}

TEST(TextRules, Multiline) {
    struct Case {
        std::string text;
        Blank blank;
        bool passes;
    };
    // Tab, carriage return and line feed are the control characters that pass; a vertical tab is
    // refused although it is white space. Line ends count towards the limit, so 512 pairs of two
    // bytes make exactly 1024. The NUL row gives its length because a plain literal would end at
    // the NUL. The last row encodes a surrogate, which UTF-8 forbids.
    const Case cases[] = {
        {"", Blank::allowed, true},
        {"", Blank::refused, false},
        {" \t ", Blank::allowed, true},
        {" \t ", Blank::refused, false},
        {"\n\n", Blank::allowed, true},
        {"line\r\nline\tcell", Blank::refused, true},
        {repeat("a", 1024), Blank::refused, true},
        {repeat("a", 1025), Blank::allowed, false},
        {repeat("\r\n", 512), Blank::allowed, true},
        {std::string("a\0b", 3), Blank::allowed, false},
        {"a\x1B", Blank::allowed, false},
        {"a\x7F", Blank::allowed, false},
        {"a\v", Blank::allowed, false},
        {"a" + kNel, Blank::allowed, false},
        {"a" + kApc, Blank::allowed, false},
        {"a" + kLineSep + kZwsp + kNbsp, Blank::refused, true},
        {"a\xED\xA0\x80", Blank::allowed, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::text::multiline(c.text, 1024, c.blank), c.passes)
            << testing::PrintToString(c.text);
        // review_text takes a bool in place of Blank and returns a result that carries an error
        // code, so both are converted before comparing.
        EXPECT_EQ(torvi_tasks::reviews::review_text(c.text, 1024, c.blank == Blank::allowed)
                      .has_value(),
                  c.passes);
    }
    EXPECT_EQ(torvi_tasks::reviews::review_text("", 1024, false).error(), "invalid_review_text");
}

TEST(TextRules, NamedMultilineRules) {
    using torvi_tasks::lifecycle::multiline;
    // The lifecycle rule accepts blank text and stops at 1024 bytes: 341 times 3, plus 1.
    EXPECT_TRUE(multiline(""));
    EXPECT_TRUE(multiline("   "));
    EXPECT_TRUE(multiline(repeat("ab\n", 341) + "a"));  // 1024 bytes
    EXPECT_FALSE(multiline(repeat("a", 1025)));
    EXPECT_FALSE(multiline(std::string("\0", 1)));
    EXPECT_FALSE(multiline(kApc));

    // The releases rule refuses blank text and allows four times as much: 1024 times 4 is 4096
    // bytes, and one more fails.
    EXPECT_FALSE(torvi_tasks::releases::multiline(""));
    EXPECT_FALSE(torvi_tasks::releases::multiline(" \n "));
    EXPECT_TRUE(torvi_tasks::releases::multiline(repeat("ab\r\n", 1024)));  // 4096 bytes
    EXPECT_FALSE(torvi_tasks::releases::multiline(repeat("ab\r\n", 1024) + "a"));
}

TEST(TextRules, KeyCharset) {
    // The accented letter is refused because its two bytes lie outside the ASCII letters, digits
    // and few signs that a key may use.
    const std::pair<std::string, bool> cases[] = {
        {"github.com/torvi/app", true},
        {"A-Z_a-z.0-9/:", true},
        {repeat("k", 96), true},
        {repeat("k", 97), false},
        {"", false},
        {"with space", false},
        {"at@sign", false},
        {"caf\xC3\xA9", false},
        {"tab\t", false},
        {"plus+", false},
    };
    for (const auto& [key, passes] : cases) {
        EXPECT_EQ(torvi::text::is_key(key, 96), passes) << key;
        EXPECT_EQ(torvi_tasks::reviews::is_repository_key(key), passes) << key;
    }
    // The same letters pass or fail by the limit given, whereas is_repository_key is held to 96
    // above.
    EXPECT_TRUE(torvi::text::is_key(repeat("n", 80), 80));
    EXPECT_FALSE(torvi::text::is_key(repeat("n", 81), 80));
}

TEST(TextRules, DistinctTaskIds) {
    const std::string a = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
    const std::string a_upper = "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3";
    const std::string a_braced = "{" + a + "}";
    // The zero-padded number fills the last group, so the text has 36 characters and the
    // terminator takes the 37th place. A number of more than twelve digits would be cut off.
    auto numbered = [](int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    std::vector<std::string> ten, eleven, eleven_bad;
    for (int i = 0; i < 10; ++i) ten.push_back(numbered(i));
    eleven = ten;
    eleven.push_back(numbered(10));
    eleven_bad = eleven;
    // Index 10 is the eleventh id, already past the count limit, so this list breaks both rules at
    // once.
    eleven_bad[10] = "not a uuid";

    struct Case {
        std::vector<std::string> ids;
        std::optional<std::string_view> code;
    };
    // Ten ids pass and eleven do not. A malformed id is reported ahead of a wrong count, as
    // eleven_bad shows. Ids are compared by value, so upper case or braces do not make a second
    // id, and a repeat gives the count error. A leading space makes an id malformed.
    const Case cases[] = {
        {{}, std::nullopt},
        {ten, std::nullopt},
        {eleven, "invalid_release_task_count"},
        {eleven_bad, "invalid_release_uuid"},
        {{a, a_upper}, "invalid_release_task_count"},
        {{a_braced, a}, "invalid_release_task_count"},
        {{a, " " + a}, "invalid_release_uuid"},
    };
    for (const auto& c : cases) {
        auto result = torvi_tasks::releases::distinct(c.ids);
        if (c.code) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.code);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

}  // namespace
}  // namespace rules_test
