/*
 * Checks that the records of the review service read from sample JSON replies. Two tests read the
 * untouched samples and look at chosen fields. Two more go through expect_corruptions, which makes
 * one change at a time to a sample and states whether it still reads or which ReadFailure comes
 * back. The last test covers the positional array form and values that are neither object nor
 * array. The samples are loaded by reply, so a change to a sample file can affect several tests at
 * once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "golden.h"
#include "torvi_tasks/reviews/review_decision.h"
#include "torvi_tasks/reviews/review_request_view.h"
#include "torvi_tasks/reviews/shared_repository.h"
#include "torvi_tasks/reviews/thread_resolution.h"

namespace review_service_records_test {
namespace {

namespace json = torvi::json;
namespace reviews = torvi_tasks::reviews;
using F = json::ReadFailure;

// The name is relative to the replies folder. It is copied into a std::string because a
// string_view cannot be joined to a literal with +.
nlohmann::json reply(std::string_view name) {
    return nlohmann::json::parse(review_golden::read("replies/" + std::string(name)));
}

TEST(ReviewServiceRecords, FullRequestViewWithNestedListsAndANullSnapshot) {
    const auto view =
        json::read_value<reviews::ReviewRequestView>(reply("review_request_view.json"));
    // An ASSERT rather than an EXPECT, because the lines below dereference view.
    ASSERT_TRUE(view) << view.error().message();
    // The snapshot is present in the sample and null, and it stays a JSON null instead of causing
    // a failure.
    EXPECT_TRUE(view->request.task_snapshot.is_null());
    EXPECT_EQ(view->request.declared_repository_keys.size(), 3u);
    // The size is asserted because entries 0 and 1 are indexed below.
    ASSERT_EQ(view->request.repository_scope.size(), 2u);
    // std::get throws if the first entry holds another alternative, so this line also checks that
    // it was read as a checkpoint.
    const auto& checkpoint = std::get<reviews::ReviewScopeEntry::Checkpoint>(
        view->request.repository_scope[0].disposition);
    EXPECT_EQ(checkpoint.repository_key, "github.com/acme/app");
    EXPECT_TRUE(std::holds_alternative<reviews::ReviewScopeEntry::Missing>(
        view->request.repository_scope[1].disposition));
    // This index and the next rely on the sample holding at least two expected heads and one
    // unresolved key.
    EXPECT_EQ(view->request.expected_heads[1].checkpoint_id, std::nullopt);
    EXPECT_EQ(view->request.unresolved_repository_keys[0].repository_key, "github.com/acme/docs");
    EXPECT_EQ(view->coverage.affected_repository_ids.size(), 1u);
    EXPECT_EQ(view->outcome, "partial_review");
    EXPECT_EQ(view->effective_decisions.size(), 2u);
    EXPECT_EQ(view->effective_decision_counts, (reviews::ReviewDecisionCounts{2, 0}));
}

TEST(ReviewServiceRecords, SamplesOfEveryRecordRead) {
    const auto decision = json::read_value<reviews::ReviewDecision>(reply("review_decision.json"));
    ASSERT_TRUE(decision) << decision.error().message();
    EXPECT_EQ(decision->note, "Ship it");

    const auto event =
        json::read_value<reviews::ThreadResolutionEvent>(reply("thread_resolution_event.json"));
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->note, std::nullopt);
    EXPECT_EQ(event->feedback_snapshot["anchor"]["kind"], "code");

    const auto resolution =
        json::read_value<reviews::ThreadResolution>(reply("thread_resolution.json"));
    ASSERT_TRUE(resolution) << resolution.error().message();
    // The whole event is compared, so thread_resolution.json must embed the same event as
    // thread_resolution_event.json. Edit the two samples together.
    EXPECT_EQ(resolution->latest, *event);

    // In an object, a null latest and an absent latest give the same result. The array form is
    // stricter, as the last test shows.
    for (const auto* name :
         {"thread_resolution_latest_null.json", "thread_resolution_latest_missing.json"}) {
        const auto without = json::read_value<reviews::ThreadResolution>(reply(name));
        ASSERT_TRUE(without) << name << ": " << without.error().message();
        EXPECT_EQ(without->latest, std::nullopt) << name;
    }

    const auto repository =
        json::read_value<reviews::SharedRepository>(reply("shared_repository.json"));
    ASSERT_TRUE(repository) << repository.error().message();
    EXPECT_EQ(repository->key, "github.com/acme/app");
}

// One change to a sample reply: the value at `pointer` is replaced, or the
// member is removed when `value` is nullopt.
struct Corruption {
    // A JSON Pointer, in which a number selects an array element:
    // /request/repository_scope/0/reason is the reason member of the first scope entry.
    std::string pointer;
    std::optional<nlohmann::json> value;
    std::optional<F> failure;  // nullopt: still reads
};

// R is the record type that the sample should read as. It cannot be deduced from the arguments, so
// each call names it.
template <class R>
void expect_corruptions(std::string_view sample, const std::vector<Corruption>& corruptions) {
    for (const auto& c : corruptions) {
        // The sample is loaded afresh for each row, so one change does not carry over into the
        // next.
        nlohmann::json value = reply(sample);
        const nlohmann::json::json_pointer pointer(c.pointer);
        // J(nullptr) is a value and writes a JSON null; only std::nullopt removes the member.
        if (c.value) {
            // Indexing by pointer creates an absent last member. This is how rows such as
            // /unexpected and /owner add a field the sample lacks.
            value[pointer] = *c.value;
        } else {
            // Erasing by name works on objects only, so a removal row cannot point at an array
            // element. Erasing an absent member changes nothing, so a misspelt pointer in a row
            // that should still read would pass without testing anything.
            value[pointer.parent_pointer()].erase(pointer.back());
        }
        const auto read = json::read_value<R>(value);
        if (!c.failure) {
            EXPECT_TRUE(read) << sample << " " << c.pointer << ": " << read.error().message();
        } else {
            // A failed ASSERT returns from this helper only: the remaining rows of this sample are
            // skipped, but the calling test goes on to its next sample.
            ASSERT_FALSE(read) << sample << " " << c.pointer;
            EXPECT_EQ(read.error().failure, *c.failure)
                << sample << " " << c.pointer << ": " << read.error().message();
        }
    }
}

TEST(ReviewServiceRecords, SingleFieldCorruptionsOfARequestView) {
    using J = nlohmann::json;
    // Integers must be written as integers, so 7.0 is an invalid_type although it is whole. The
    // sequence is signed 64-bit: -1 reads, while 9223372036854775808, one above the maximum, is an
    // invalid_value. The counts are unsigned: -1 is an invalid_value and 18446744073709551615
    // still reads. Outcome and decision accept unknown words, but disposition does not. An
    // expected head's checkpoint_id may be null yet must be present. The counts also read from an
    // array of exactly two numbers.
    expect_corruptions<reviews::ReviewRequestView>(
        "review_request_view.json",
        {
            {"/unexpected", J("x"), F::unknown_field},
            {"/outcome", std::nullopt, F::missing_field},
            {"/outcome", J(1), F::invalid_type},
            {"/outcome", J("anything"), {}},
            {"/request/task_snapshot", std::nullopt, F::missing_field},
            {"/request/task_snapshot", J::parse(R"({"title":"t","tags":[1,2.5,null]})"), {}},
            {"/request/task_version", J(7.0), F::invalid_type},
            {"/request/task_version", J(-4), {}},
            {"/request/created_sequence", J(9223372036854775808u), F::invalid_value},
            {"/request/created_sequence", J(-1), {}},
            {"/request/declared_repository_keys", J(nullptr), F::invalid_type},
            {"/request/declared_repository_keys/1", J(3), F::invalid_type},
            {"/request/repository_scope/0/reason", J("x"), F::unknown_field},
            {"/request/repository_scope/1/disposition", J("Missing"), F::invalid_value},
            {"/request/repository_scope/0/content_hash", J(nullptr), F::invalid_type},
            {"/request/repository_scope/0/head_revision", J("ABC"), {}},
            {"/request/unresolved_repository_keys/0/reason", std::nullopt, F::missing_field},
            {"/request/expected_heads/0/checkpoint_id", std::nullopt, F::missing_field},
            {"/request/expected_heads/0/checkpoint_id", J(nullptr), {}},
            {"/request/expected_heads/0/checkpoint_id", J(1), F::invalid_type},
            {"/request/coverage_hash", J(nullptr), F::invalid_type},
            {"/coverage/task_version_changed", J("false"), F::invalid_type},
            {"/coverage/affected_repository_ids", J(nullptr), F::invalid_type},
            {"/coverage/affected_repository_ids", J::array(), {}},
            {"/coverage/affected_repository_ids/0", J(1), F::invalid_type},
            {"/effective_decisions/0/note", J("x"), F::unknown_field},
            {"/effective_decisions/1/decision", J("veto"), {}},
            {"/effective_decisions/1/created_sequence", std::nullopt, F::missing_field},
            {"/effective_decision_counts/approve", J(-1), F::invalid_value},
            {"/effective_decision_counts/approve", J(18446744073709551615u), {}},
            {"/effective_decision_counts/changes_requested", J(1.5), F::invalid_type},
            {"/effective_decision_counts", J::parse("[2,0]"), {}},
            {"/effective_decision_counts", J::parse("[2]"), F::invalid_length},
            {"/effective_decision_counts", J::parse("[2,0,0]"), F::invalid_length},
            {"/request", J(nullptr), F::invalid_type},
        });
}

TEST(ReviewServiceRecords, SingleFieldCorruptionsOfTheOtherRecords) {
    using J = nlohmann::json;
    // A decision's note may be absent or null, but not a number. An unknown member is refused even
    // when its value is null.
    expect_corruptions<reviews::ReviewDecision>("review_decision.json",
                                                {
                                                    {"/note", std::nullopt, {}},
                                                    {"/note", J(nullptr), {}},
                                                    {"/note", J(5), F::invalid_type},
                                                    {"/previous_decision_id", J(nullptr), {}},
                                                    {"/decision", J("maybe"), {}},
                                                    {"/request_id", std::nullopt, F::missing_field},
                                                    {"/created_at", J(0), F::invalid_type},
                                                    {"/extra", J(nullptr), F::unknown_field},
                                                });
    // The rows under /latest show that the nested event is checked as strictly as the outer
    // record. Its feedback_snapshot may be null but not absent. 1e3 is a floating-point literal,
    // so it is refused although it equals 1000.
    expect_corruptions<reviews::ThreadResolution>(
        "thread_resolution.json", {
                                      {"/latest/feedback_snapshot", std::nullopt, F::missing_field},
                                      {"/latest/feedback_snapshot", J(nullptr), {}},
                                      {"/latest/note", J("again"), {}},
                                      {"/latest/resolved", J(nullptr), F::invalid_type},
                                      {"/latest/extra", J(1), F::unknown_field},
                                      {"/latest", J("none"), F::invalid_type},
                                      {"/resolution_version", J(1e3), F::invalid_type},
                                      {"/resolved", J(0), F::invalid_type},
                                  });
    // An empty name reads, since reading checks the type of a string and not its content.
    expect_corruptions<reviews::SharedRepository>("shared_repository.json",
                                                  {
                                                      {"/owner", J("x"), F::unknown_field},
                                                      {"/name", std::nullopt, F::missing_field},
                                                      {"/key", J::array(), F::invalid_type},
                                                      {"/name", J(""), {}},
                                                  });
}

TEST(ReviewServiceRecords, ArrayFormsAndOtherValues) {
    using J = nlohmann::json;
    // In array form the values are matched by position, and one element too few is a failure.
    EXPECT_TRUE(json::read_value<reviews::SharedRepository>(J::parse(R"(["i","w","k","n"])")));
    EXPECT_FALSE(json::read_value<reviews::SharedRepository>(J::parse(R"(["i","w","k"])")));
    // The fifth place is latest. Null there means no event, but the place itself may not be left
    // out, so the four-element array below is refused.
    const auto resolution =
        json::read_value<reviews::ThreadResolution>(J::parse(R"(["f",2,0,false,null])"));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->latest, std::nullopt);
    EXPECT_FALSE(json::read_value<reviews::ThreadResolution>(J::parse(R"(["f",2,0,false])")));
    // Neither record can be read from a bare null, boolean, number or string.
    for (const auto& other : {J(nullptr), J(true), J(3), J("repository")}) {
        EXPECT_FALSE(json::read_value<reviews::SharedRepository>(other)) << other.dump();
        EXPECT_FALSE(json::read_value<reviews::ReviewRequestView>(other)) << other.dump();
    }
}

}  // namespace
}  // namespace review_service_records_test
