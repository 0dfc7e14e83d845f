/*
 * Checks how a ReviewScopeEntry is read from JSON and written back to it. One test runs a table of
 * JSON texts through json::read_value and compares each outcome with the expected ReadFailure. The
 * other writes one entry of each kind with json::value_text and compares the exact text. Both use
 * the kCheckpoint sample.
 */
#include "torvi_tasks/reviews/review_scope_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace review_scope_entry_test {
namespace {

namespace json = torvi::json;
using torvi_tasks::reviews::ReviewScopeEntry;
using F = json::ReadFailure;

// The second test expects R and ABC back with their case unchanged, so a new value here needs the
// same change in the expected text there.
constexpr std::string_view kCheckpoint =
    R"({"disposition":"checkpoint","repository_id":"R","repository_key":"github.com/acme/app",)"
    R"("checkpoint_id":"c","base_revision":"111","head_revision":"222","content_hash":"ABC"})";

TEST(ReviewScopeEntry, ReadsOnlyTheShapeOfAParsedReply) {
    struct Case {
        std::string name;
        std::string value;
        // nullopt means the text must read; otherwise this exact failure is required.
        std::optional<F> failure;
    };
    // The disposition decides which fields are allowed, wherever it stands in the object:
    // checkpoint_id is required in a checkpoint entry but is an unknown_field in a missing one. A
    // bad disposition is reported ahead of absent fields, as the "Checkpoint" row, which also
    // lacks repository_key, shows. In array form the disposition comes first and sets the length:
    // four strings for missing, seven for checkpoint.
    const std::vector<Case> cases = {
        {"checkpoint entry, texts in any form", std::string(kCheckpoint), {}},
        {"missing entry",
         R"({"disposition":"missing","repository_id":"r","repository_key":"k","reason":""})",
         {}},
        {"disposition last",
         R"({"repository_id":"r","repository_key":"k","reason":"x","disposition":"missing"})",
         {}},
        {"missing array", R"(["missing","r","k","x"])", {}},
        {"checkpoint array", R"(["checkpoint","r","k","c","b","h","x"])", {}},
        {"no disposition", R"({"repository_id":"r","repository_key":"k","reason":"x"})",
         F::missing_field},
        {"Checkpoint", R"({"disposition":"Checkpoint","repository_id":"r"})", F::invalid_value},
        {"disposition as a number", R"({"disposition":1,"repository_id":"r"})", F::invalid_type},
        {"checkpoint_id in a missing entry",
         R"({"disposition":"missing","repository_id":"r","repository_key":"k","reason":"x","checkpoint_id":"c"})",
         F::unknown_field},
        {"reason in a checkpoint entry",
         R"({"disposition":"checkpoint","repository_id":"r","repository_key":"k","checkpoint_id":"c",)"
         R"("base_revision":"b","head_revision":"h","content_hash":"x","reason":"y"})",
         F::unknown_field},
        {"checkpoint without content_hash",
         R"({"disposition":"checkpoint","repository_id":"r","repository_key":"k","checkpoint_id":"c",)"
         R"("base_revision":"b","head_revision":"h"})",
         F::missing_field},
        {"checkpoint with a null content_hash",
         R"({"disposition":"checkpoint","repository_id":"r","repository_key":"k","checkpoint_id":"c",)"
         R"("base_revision":"b","head_revision":"h","content_hash":null})",
         F::invalid_type},
        {"empty array", "[]", F::invalid_length},
        {"checkpoint array with three strings", R"(["checkpoint","r","k","c"])", F::invalid_length},
        {"a string", R"("missing")", F::invalid_type},
    };
    for (const auto& c : cases) {
        // parse throws on malformed JSON, so every row must be well formed and wrong only in
        // shape.
        const auto read = json::read_value<ReviewScopeEntry>(nlohmann::json::parse(c.value));
        if (!c.failure) {
            // The streamed part runs only when the check fails, so error() is not called on a
            // successful read.
            EXPECT_TRUE(read) << c.name << ": " << read.error().message();
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().failure, *c.failure) << c.name << ": " << read.error().message();
        }
    }
}

TEST(ReviewScopeEntry, ValueFormHoldsEveryFieldAndTheDispositionByKey) {
    const auto checkpoint = json::read_value<ReviewScopeEntry>(nlohmann::json::parse(kCheckpoint));
    ASSERT_TRUE(checkpoint);
    // nlohmann's default object keeps its keys sorted, so disposition lands in the middle although
    // the sample starts with it.
    EXPECT_EQ(
        json::value_text(*checkpoint),
        R"({"base_revision":"111","checkpoint_id":"c","content_hash":"ABC","disposition":"checkpoint",)"
        R"("head_revision":"222","repository_id":"R","repository_key":"github.com/acme/app"})");
    const ReviewScopeEntry missing{ReviewScopeEntry::Missing{"r", "k", "not \"yet\""}};
    EXPECT_EQ(
        json::value_text(missing),
        R"({"disposition":"missing","reason":"not \"yet\"","repository_id":"r","repository_key":"k"})");
    // The disposition counts as a member: one plus three fields here, one plus six for the
    // checkpoint.
    EXPECT_EQ(json::to_value(missing).size(), 4u);
    EXPECT_EQ(json::to_value(*checkpoint).size(), 7u);
}

}  // namespace
}  // namespace review_scope_entry_test
