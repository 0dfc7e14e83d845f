/*
 * Pins how a ReviewQuery is read from JSON, validated, put into canonical form and written back.
 * The golden tests take a stored text for each kind through reading, canonicalisation and both
 * written forms, then repeat the trip with other spellings of the identifier. The later tests use
 * inline JSON and keep two stages apart: reading settles shape and member types, while validation
 * judges the values. A malformed identifier or an out-of-range bound therefore reads without error
 * and fails only afterwards.
 */
#include "torvi_tasks/reviews/review_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "golden.h"
#include "json/reading_cases.h"

namespace review_query_test {
namespace {

namespace json = torvi::json;
using torvi_tasks::reviews::ReviewQuery;
using F = json::ReadFailure;

// Each entry serves as the stem of two golden files, so a name added here needs both
// queries/<name>.text.json and queries/<name>.value.json. Both golden tests walk this list.
constexpr const char* kKinds[] = {"requests",
                                  "request",
                                  "decision",
                                  "thread_resolution_event",
                                  "decisions",
                                  "thread_resolution",
                                  "thread_resolutions",
                                  "repositories",
                                  "task",
                                  "heads",
                                  "checkpoint",
                                  "context"};

// Other spellings of a canonical identifier that the identifier rule accepts.
std::vector<std::string> spellings(const std::string& canonical) {
    std::string upper = canonical;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string digits;
    for (const char c : canonical) {
        if (c != '-') digits += c;
    }
    // From a 36-character identifier these are 36, 32, 38 and 45 characters long, so replacing one
    // with another moves everything behind it. The last one puts the prefix in upper case as well
    // as the digits.
    return {upper, digits, "{" + canonical + "}", "URN:UUID:" + upper};
}

TEST(ReviewQueryGolden, CanonicalTextAndValueFormOfEveryKind) {
    // Copying each entry into a std::string lets the path expressions below join it to literals
    // with +.
    for (const std::string kind : kKinds) {
        const std::string text = review_golden::read("queries/" + kind + ".text.json");
        const std::string value_text = review_golden::read("queries/" + kind + ".value.json");
        auto read = json::read_text<ReviewQuery>(text);
        // An ASSERT leaves the whole test, so the kinds after a failing one are not tried. The
        // streamed message is evaluated only on failure, which is why error() may be named here.
        ASSERT_TRUE(read) << kind << ": " << read.error().message();
        // Canonicalisation runs on a temporary copy, so *read keeps the value as it was read for
        // the comparisons that follow.
        auto canonical = ReviewQuery(*read).canonicalized();
        ASSERT_TRUE(canonical) << kind << ": " << canonical.error();
        EXPECT_EQ(*canonical, *read) << kind << ": the golden text is canonical already";
        EXPECT_EQ(json::to_text(*canonical), text) << kind;
        EXPECT_EQ(json::value_text(*canonical), value_text) << kind;
        // Closes the loop for the value form: the stored text, parsed into a JSON value and read
        // from there, must give the same query as the text reader did.
        EXPECT_EQ(json::read_value<ReviewQuery>(nlohmann::json::parse(value_text)), *read) << kind;
    }
}

TEST(ReviewQueryGolden, EverySpellingOfTheIdentifierGivesTheGoldenText) {
    for (const std::string kind : kKinds) {
        // This kind has no identifier and its text has no comma. Without the skip, find would
        // return npos, adding 2 would wrap to 1, and the replacement would overwrite the tag.
        if (kind == "repositories") continue;
        const std::string text = review_golden::read("queries/" + kind + ".text.json");
        // The identifier member follows the tag in every golden text.
        const std::size_t start = text.find(":\"", text.find(',')) + 2;
        // 36 is the length of a hyphenated UUID, so the golden texts must hold their identifiers
        // in that form.
        const std::string identifier = text.substr(start, 36);
        for (const auto& spelling : spellings(identifier)) {
            std::string variant_text = text;
            // Each round edits a fresh copy of the golden text, so start and the length 36 stay
            // right whatever length the previous spelling had.
            variant_text.replace(start, 36, spelling);
            auto read = json::read_text<ReviewQuery>(variant_text);
            ASSERT_TRUE(read) << variant_text;
            // Validation runs before the query is written out, so the next check would also notice
            // a validate() that normalised the identifier in place.
            EXPECT_TRUE(read->validate()) << variant_text;
            EXPECT_EQ(json::to_text(*read), variant_text)
                << "validation and reading keep the spelling";
            auto canonical = std::move(*read).canonicalized();
            ASSERT_TRUE(canonical) << variant_text;
            EXPECT_EQ(json::to_text(*canonical), text) << spelling;
            // The second pass also gets a copy, leaving *canonical intact as the expected value.
            auto again = ReviewQuery(*canonical).canonicalized();
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *canonical) << "canonicalisation is idempotent";
        }
    }
}

// Both members are views that own nothing. The table fills them from string literals, which
// outlive the test; a temporary std::string would leave them dangling.
struct Rule {
    std::string_view text;
    std::optional<std::string_view> code;  // nullopt: valid
};

// Entries with two faults fix the precedence: a bad identifier is reported ahead of bad bounds or
// a bad feedback_version. The pagination bounds come together or not at all, so before 7 alone
// fails, as does watermark 0 alone. Given both, before must be at least 1 and watermark at least
// 0, but before may exceed watermark, as 100 and 10 show. A feedback_version starts at 1.
TEST(ReviewQueryValidation, RulesInTheirOrder) {
    // The identifier entries show that the check concerns form only: the all-zero UUID and upper
    // case pass, while a leading space, a missing digit, the letter g or a misplaced hyphen fails.
    // The heads entry has 36 characters and four hyphens, yet one of them stands at the end.
    const Rule rules[] = {
        {R"({"kind":"requests","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":1,"watermark":0})",
         {}},
        {R"({"kind":"requests","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14"})", {}},
        {R"({"kind":"requests","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":0,"watermark":0})",
         "invalid_review_pagination"},
        {R"({"kind":"requests","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":5,"watermark":-1})",
         "invalid_review_pagination"},
        {R"({"kind":"task","task_id":"6f1c2b9e4d3a4b8e9c712a5d8e3f0b14","before":7})",
         "invalid_review_pagination"},
        {R"({"kind":"task","task_id":"6f1c2b9e4d3a4b8e9c712a5d8e3f0b14","watermark":0})",
         "invalid_review_pagination"},
        {R"({"kind":"decisions","request_id":"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a","before":100,"watermark":10})",
         {}},
        {R"({"kind":"thread_resolutions","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819",)"
         R"("before":-9223372036854775808,"watermark":9223372036854775807})",
         "invalid_review_pagination"},
        {R"({"kind":"decisions","request_id":"not-a-uuid","before":7})", "invalid_review_uuid"},
        {R"({"kind":"requests","task_id":" 6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":0,"watermark":-1})",
         "invalid_review_uuid"},
        {R"({"kind":"context","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","feedback_version":1})",
         {}},
        {R"({"kind":"context","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819",)"
         R"("feedback_version":9223372036854775807})",
         {}},
        {R"({"kind":"context","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","feedback_version":0})",
         "invalid_feedback_version"},
        {R"({"kind":"context","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","feedback_version":-1})",
         "invalid_feedback_version"},
        {R"({"kind":"context","feedback_id":"2b3c4d5e","feedback_version":0})",
         "invalid_review_uuid"},
        {R"({"kind":"request","request_id":""})", "invalid_review_uuid"},
        {R"({"kind":"decision","decision_id":"00000000-0000-0000-0000-000000000000"})", {}},
        {R"({"kind":"thread_resolution_event","resolution_id":"c4d5e6f7-0819-4a2b-b3c4-d5e6f708192g"})",
         "invalid_review_uuid"},
        {R"({"kind":"thread_resolution","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f7081"})",
         "invalid_review_uuid"},
        {R"({"kind":"heads","task_id":"6f1c2b9e-4d3a4b8e-9c71-2a5d8e3f0b14-"})",
         "invalid_review_uuid"},
        {R"({"kind":"checkpoint","checkpoint_id":"9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D"})", {}},
        {R"({"kind":"repositories"})", {}},
    };
    for (const auto& rule : rules) {
        const auto read = json::read_text<ReviewQuery>(rule.text);
        // Even the entries that break a rule must read successfully, since the codes in the table
        // come from validation and not from the reader.
        ASSERT_TRUE(read) << rule.text << ": " << read.error().message();
        const auto validated = read->validate();
        // Canonicalisation is called without relying on the earlier validate(): it has to accept
        // the same queries and report the same code by itself.
        auto canonical = ReviewQuery(*read).canonicalized();
        if (!rule.code) {
            EXPECT_TRUE(validated) << rule.text << ": " << validated.error();
            EXPECT_TRUE(canonical) << rule.text;
        } else {
            // This has to stop the test on an unexpected success, because the next line takes
            // error() from the result.
            ASSERT_FALSE(validated) << rule.text;
            EXPECT_EQ(validated.error(), *rule.code) << rule.text;
            ASSERT_FALSE(canonical) << rule.text;
            EXPECT_EQ(canonical.error(), *rule.code) << rule.text;
        }
    }
}

// Starts from the array form, whose elements are the tag, the identifier, before and watermark.
// The braces and upper case disappear, 12 and 40 come through unchanged, and the output is an
// object although the input was an array.
TEST(ReviewQueryValidation, CanonicalFormChangesOnlyTheIdentifier) {
    auto read = json::read_text<ReviewQuery>(
        R"(["thread_resolutions","{2B3C4D5E-6F70-4819-A2B3-C4D5E6F70819}",12,40])");
    ASSERT_TRUE(read);
    // The copy is taken before validate() so that a change made to the query by validation would
    // show up in the comparison.
    const ReviewQuery before = *read;
    ASSERT_TRUE(read->validate());
    EXPECT_EQ(*read, before);
    auto canonical = std::move(*read).canonicalized();
    ASSERT_TRUE(canonical);
    EXPECT_EQ(
        json::to_text(*canonical),
        R"({"kind":"thread_resolutions","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819",)"
        R"("before":12,"watermark":40})");
}

using Reading = json_testing::NamedReadingCase;

// Identifiers such as "t" are enough here because reading accepts any string for them. Absent
// bounds and null bounds both come out as null, but an array must spell out its nulls:
// ["task","t",null] is one element short. A repeated member fails even when both values agree. For
// before, 5.0 is a wrong type, whereas 9223372036854775808 is a wrong value, being one above the
// signed 64-bit maximum.
TEST(ReviewQueryReading, ObjectAndArrayForms) {
    // An entry holds a name, the input and the expected failure, which is left empty for input
    // that must be read. The successful entries can add the text expected when the query is
    // written again.
    const std::vector<Reading> cases = {
        {"kind last",
         R"({"task_id":"t","kind":"requests"})",
         {},
         R"({"kind":"requests","task_id":"t","before":null,"watermark":null})"},
        {"bounds as null",
         R"({"kind":"requests","task_id":"t","before":null,"watermark":null})",
         {},
         R"({"kind":"requests","task_id":"t","before":null,"watermark":null})"},
        {"repositories", R"({"kind":"repositories"})", {}, R"({"kind":"repositories"})"},
        {"repositories with a member", R"({"kind":"repositories","task_id":"t"})",
         F::unknown_field},
        {"repositories as a bare string", R"("repositories")", F::invalid_type},
        {"before in a request query", R"({"kind":"request","request_id":"r","before":1})",
         F::unknown_field},
        {"request_id in a requests query", R"({"kind":"requests","request_id":"r"})",
         F::unknown_field},
        {"request_id in a task query", R"({"kind":"task","task_id":"t","request_id":"r"})",
         F::unknown_field},
        {"task_id in a thread_resolutions query", R"({"kind":"thread_resolutions","task_id":"t"})",
         F::unknown_field},
        {"request_id in a decision query", R"({"kind":"decision","request_id":"r"})",
         F::unknown_field},
        {"kind twice", R"({"kind":"heads","task_id":"t","kind":"heads"})", F::duplicate_field},
        {"no kind", R"({"task_id":"t"})", F::missing_field},
        {"kind in another letter case", R"({"kind":"Heads","task_id":"t"})", F::invalid_value},
        {"before twice with one value",
         R"({"kind":"task","task_id":"t","before":1,"before":1,"watermark":0})",
         F::duplicate_field},
        {"task_id twice", R"({"kind":"heads","task_id":"t","task_id":"t"})", F::duplicate_field},
        {"before as 5.0", R"({"kind":"task","task_id":"t","before":5.0,"watermark":0})",
         F::invalid_type},
        {"before as text", R"({"kind":"task","task_id":"t","before":"5","watermark":0})",
         F::invalid_type},
        {"before as true", R"({"kind":"task","task_id":"t","before":true,"watermark":0})",
         F::invalid_type},
        {"before above the range",
         R"({"kind":"task","task_id":"t","before":9223372036854775808,"watermark":0})",
         F::invalid_value},
        {"largest bounds",
         R"({"kind":"task","task_id":"t","before":9223372036854775807,"watermark":0})",
         {}},
        {"identifier as null", R"({"kind":"heads","task_id":null})", F::invalid_type},
        {"identifier as a number", R"({"kind":"checkpoint","checkpoint_id":7})", F::invalid_type},
        {"missing identifier", R"({"kind":"heads"})", F::missing_field},
        {"feedback_version as 3.0",
         R"({"kind":"context","feedback_id":"f","feedback_version":3.0})", F::invalid_type},
        {"feedback_version as text",
         R"({"kind":"context","feedback_id":"f","feedback_version":"3"})", F::invalid_type},
        {"feedback_version as null",
         R"({"kind":"context","feedback_id":"f","feedback_version":null})", F::invalid_type},
        {"feedback_version missing", R"({"kind":"context","feedback_id":"f"})", F::missing_field},
        {"task array",
         R"(["task","t",null,null])",
         {},
         R"({"kind":"task","task_id":"t","before":null,"watermark":null})"},
        {"task array without its last element", R"(["task","t",null])", F::invalid_length},
        {"thread_resolutions array",
         R"(["thread_resolutions","f",12,40])",
         {},
         R"({"kind":"thread_resolutions","feedback_id":"f","before":12,"watermark":40})"},
        {"context array",
         R"(["context","f",3])",
         {},
         R"({"kind":"context","feedback_id":"f","feedback_version":3})"},
        {"context array without the version", R"(["context","f"])", F::invalid_length},
        {"repositories array", R"(["repositories"])", {}, R"({"kind":"repositories"})"},
        {"repositories array with one more", R"(["repositories",null])", F::invalid_length},
        {"empty array", "[]", F::invalid_length},
        {"null", "null", F::invalid_type},
    };
    json_testing::expect_named_reading_cases<ReviewQuery>(cases);
}

// The two queries hold the same task_id and no bounds, so the inequality can come only from the
// kind; a comparison of members alone would call them equal.
TEST(ReviewQueryReading, KindsWithTheSameMembersDifferOnlyInTheirTag) {
    const auto requests = json::read_text<ReviewQuery>(R"({"kind":"requests","task_id":"t"})");
    const auto task = json::read_text<ReviewQuery>(R"({"kind":"task","task_id":"t"})");
    ASSERT_TRUE(requests && task);
    EXPECT_NE(*requests, *task);
    std::string text = json::to_text(*requests);
    // 8 is the length of "requests", which occurs first in the tag. Once the tag is swapped, the
    // remaining text must match the task query exactly, including member order and the null
    // bounds.
    text.replace(text.find("requests"), 8, "task");
    EXPECT_EQ(json::to_text(*task), text);
}

}  // namespace
}  // namespace review_query_test
