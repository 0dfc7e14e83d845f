/*
 * Checks what validate() and canonicalized() of a ReviewMutation accept and which error code they
 * give. The tables start from a valid body, apply one change to a fresh copy and compare the
 * outcome of both calls through expect_rules; rows with two faults fix the order in which rules
 * are tried. Separate tests measure the size limit of a request to the byte. The last tests show
 * that canonical form rewrites identifiers to lower case with hyphens and leaves other fields, and
 * the order of lists, as they were. Reading JSON matters here just for loading golden files.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "golden.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace review_mutation_validation_test {
namespace {

namespace json = torvi::json;
using torvi_tasks::reviews::ReviewExpectedHead;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewScopeInput;
using torvi_tasks::reviews::UnresolvedReviewRepository;
using RequestReview = ReviewMutation::RequestReview;

// These identifiers are in canonical spelling, 36 characters in lower case with hyphens. Tests
// derive other spellings from them with upper(), digits(), braces or a URN prefix and compare the
// canonical result with the constant itself.
constexpr std::string_view kTask = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
constexpr std::string_view kRepo = "0b7e4f2a-91c3-4d5e-8f60-7a1b2c3d4e5f";
constexpr std::string_view kOtherRepo = "3c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr std::string_view kCheckpoint = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::string_view kRequest = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr std::string_view kHash =
    "3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a";

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char comes first because std::toupper is undefined for a negative char
    // value.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Gives the 32-digit spelling of an identifier by leaving out its four hyphens.
std::string digits(std::string_view canonical) {
    std::string out;
    for (const char c : canonical) {
        if (c != '-') out += c;
    }
    return out;
}

// A repository identifier of the form 00000000-0000-0000-0000-0000000000NN.
std::string repository(int n) {
    std::string id = "00000000-0000-0000-0000-000000000000";
    const std::string tail = std::to_string(n);
    // The decimal digits of n overwrite the end of the zeros: 7 gives an identifier ending in 07
    // and 32 one ending in 32. Different numbers give different identifiers; n must not be
    // negative, since a minus sign would be written in as well.
    id.replace(id.size() - tail.size(), tail.size(), tail);
    return id;
}

ReviewScopeInput checkpoint_input(std::string repository_id, std::string checkpoint_id) {
    return {ReviewScopeInput::Checkpoint{std::move(repository_id), std::move(checkpoint_id)}};
}

ReviewScopeInput missing_input(std::string repository_id, std::string reason) {
    return {ReviewScopeInput::Missing{std::move(repository_id), std::move(reason)}};
}

// The base that the request rows change by index. Scope entry 0 is the checkpoint of kRepo and
// entry 1 the missing kOtherRepo, but the heads stand in the opposite order: head 0 belongs to
// kOtherRepo and head 1 to kRepo. That the base is valid shows that heads are matched with the
// scope by repository and not by position.
RequestReview valid_request() {
    return RequestReview{
        std::string(kTask),
        3,
        {checkpoint_input(std::string(kRepo), std::string(kCheckpoint)),
         missing_input(std::string(kOtherRepo), "Not pushed yet")},
        {{"github.com/acme/docs", "No shared repository"}},
        {{std::string(kOtherRepo), std::nullopt}, {std::string(kRepo), std::string(kCheckpoint)}}};
}

// One row of a rule table: a name for failure messages, a change that is applied to a valid body,
// and the code expected afterwards.
template <class Body>
struct Rule {
    std::string name;
    // A std::function, because some rows capture a local of their test, such as `many` or `first`.
    std::function<void(Body&)> change;
    std::optional<std::string_view> code;  // nullopt: valid
};

// Runs the rows against validate() and canonicalized() and requires the same verdict and the same
// code from both. Rows do not affect one another, since the change is made to a new copy of
// `valid`.
template <class Body>
void expect_rules(const Body& valid, const std::vector<Rule<Body>>& rules) {
    // If the base itself were invalid, a row could get its expected code from the base's fault and
    // not from its own change.
    ASSERT_TRUE(ReviewMutation{valid}.validate()) << "the base case is valid";
    for (const auto& rule : rules) {
        Body body = valid;
        rule.change(body);
        const ReviewMutation mutation{body};
        const auto outcome = mutation.validate();
        // canonicalized() is called on a temporary copy, which leaves `mutation` untouched for the
        // comparison at the end of the loop.
        auto canonical = ReviewMutation(mutation).canonicalized();
        if (!rule.code) {
            EXPECT_TRUE(outcome) << rule.name << ": " << outcome.error();
            EXPECT_TRUE(canonical) << rule.name;
        } else {
            // Ends the helper on an unexpected success, because error() below needs a failed
            // outcome. The rows after it are then not run.
            ASSERT_FALSE(outcome) << rule.name;
            EXPECT_EQ(outcome.error(), *rule.code) << rule.name;
            ASSERT_FALSE(canonical) << rule.name;
            EXPECT_EQ(canonical.error(), *rule.code) << rule.name;
        }
        EXPECT_EQ(mutation, ReviewMutation{body}) << rule.name << ": validation changes nothing";
    }
}

// The rows fix this order: task identifier, task version, the counts of the lists, the scope
// entries, the unresolved entries, and the heads last. Within a scope entry, a repeated repository
// is reported before a bad reason. Where a row has two faults, the expected code belongs to the
// rule that comes first.
TEST(ReviewMutationValidation, RequestReviewRulesInOrder) {
    using R = RequestReview;
    // Replaces the three lists with `scope` missing entries, one matching head for each of them,
    // and `unresolved` entries with distinct keys. The limit of 32 covers scope and unresolved
    // entries together: 30 and 2 pass, 31 and 2 make 33 and are refused, though neither list is
    // too long by itself.
    const auto many = [](R& r, std::size_t scope, std::size_t unresolved) {
        r.repository_scope.clear();
        r.expected_heads.clear();
        r.unresolved_repository_keys.clear();
        for (std::size_t i = 0; i < scope; ++i) {
            r.repository_scope.push_back(missing_input(repository(static_cast<int>(i) + 1), "why"));
            r.expected_heads.push_back({repository(static_cast<int>(i) + 1), std::nullopt});
        }
        for (std::size_t i = 0; i < unresolved; ++i) {
            r.unresolved_repository_keys.push_back({"key-" + std::to_string(i), "why"});
        }
    };
    expect_rules<R>(
        valid_request(),
        {
            {"bad task id with an empty scope",
             [](R& r) {
                 // The empty scope alone would give invalid_review_scope; the identifier is
                 // checked before it.
                 r.task_id = "task";
                 r.repository_scope.clear();
             },
             "invalid_review_uuid"},
            {"task version 0 with an empty scope",
             [](R& r) {
                 r.task_version = 0;
                 r.repository_scope.clear();
             },
             "invalid_task_version"},
            {"negative task version", [](R& r) { r.task_version = -1; }, "invalid_task_version"},
            {"empty scope", [](R& r) { r.repository_scope.clear(); }, "invalid_review_scope"},
            {"32 scope entries and 32 heads", [&](R& r) { many(r, 32, 0); }, {}},
            {"31 scope entries and 2 unresolved", [&](R& r) { many(r, 31, 2); },
             "invalid_review_scope"},
            {"30 scope entries and 2 unresolved", [&](R& r) { many(r, 30, 2); }, {}},
            {"one scope entry without a head, before any head rule",
             [](R& r) {
                 // One scope entry with no head at all is a mismatch in number, and that has the
                 // scope's code rather than invalid_expected_heads.
                 r.repository_scope.resize(1);
                 r.expected_heads.clear();
             },
             "invalid_review_scope"},
            {"a head more than scope entries, although the extra head is unknown",
             [](R& r) {
                 // Three heads now face two scope entries. The malformed identifier would give
                 // invalid_review_uuid, but the numbers are compared before a head is looked at.
                 r.expected_heads.push_back({"not-a-repository", std::nullopt});
             },
             "invalid_review_scope"},
            {"bad scope repository id",
             [](R& r) { r.repository_scope[1] = missing_input("", "why"); }, "invalid_review_uuid"},
            {"scope repositories differing in letter case",
             [](R& r) { r.repository_scope[1] = missing_input(upper(kRepo), "why"); },
             "duplicate_review_repository"},
            {"scope repositories differing in form",
             [](R& r) { r.repository_scope[1] = missing_input(digits(kRepo), "why"); },
             "duplicate_review_repository"},
            {"duplicate before a bad reason of the same entry",
             [](R& r) { r.repository_scope[1] = missing_input(std::string(kRepo), " "); },
             "duplicate_review_repository"},
            {"missing reason of spaces",
             [](R& r) { r.repository_scope[1] = missing_input(std::string(kOtherRepo), "  "); },
             "invalid_review_text"},
            {"missing reason of 1024 bytes",
             [](R& r) {
                 // 1024 bytes is the longest reason accepted; the next row adds one byte and is
                 // refused.
                 r.repository_scope[1] =
                     missing_input(std::string(kOtherRepo), std::string(1024, 'r'));
             },
             {}},
            {"missing reason of 1025 bytes",
             [](R& r) {
                 r.repository_scope[1] =
                     missing_input(std::string(kOtherRepo), std::string(1025, 'r'));
             },
             "invalid_review_text"},
            {"missing reason holding U+0085",
             [](R& r) {
                 // U+0085 is a control character outside ASCII, written as the two bytes C2 85. A
                 // check that looked just for bytes below 0x20 would let it pass. The escape ends
                 // before the `z` because that is not a hex digit.
                 r.repository_scope[1] = missing_input(std::string(kOtherRepo), "a\xC2\x85z");
             },
             "invalid_review_text"},
            {"missing reason holding tab, line feed and carriage return",
             [](R& r) {
                 // Tab, line feed and carriage return are the control characters that a reason may
                 // hold.
                 r.repository_scope[1] = missing_input(std::string(kOtherRepo), "a\tb\nc\rd");
             },
             {}},
            {"bad scope checkpoint id",
             [](R& r) {
                 r.repository_scope[0] = checkpoint_input(std::string(kRepo), "checkpoint");
             },
             "invalid_review_uuid"},
            {"scope before unresolved: bad checkpoint and bad key",
             [](R& r) {
                 // Both the scope and the unresolved list are wrong here, and the scope's code is
                 // the one reported.
                 r.repository_scope[0] = checkpoint_input(std::string(kRepo), "");
                 r.unresolved_repository_keys[0].repository_key = "bad key";
             },
             "invalid_review_uuid"},
            {"unresolved key with a space",
             [](R& r) { r.unresolved_repository_keys[0].repository_key = "a b"; },
             "invalid_unresolved_repository"},
            {"unresolved key of 97 bytes",
             [](R& r) { r.unresolved_repository_keys[0].repository_key = std::string(97, 'k'); },
             "invalid_unresolved_repository"},
            {"unresolved key of 96 bytes",
             [](R& r) { r.unresolved_repository_keys[0].repository_key = std::string(96, 'k'); },
             {}},
            {"empty unresolved key",
             [](R& r) { r.unresolved_repository_keys[0].repository_key = ""; },
             "invalid_unresolved_repository"},
            {"unresolved keys differing in letter case",
             [](R& r) {
                 // Unresolved keys are compared as they are written, so another letter case makes
                 // another key. Scope repositories differ in this: they are identifiers, and two
                 // spellings of one identifier count as a duplicate.
                 r.unresolved_repository_keys.push_back({"GitHub.com/acme/docs", "why"});
             },
             {}},
            {"the same unresolved key twice",
             [](R& r) {
                 // The key alone decides; a different reason does not make the entry a new one.
                 r.unresolved_repository_keys.push_back({"github.com/acme/docs", "other"});
             },
             "invalid_unresolved_repository"},
            {"empty unresolved reason", [](R& r) { r.unresolved_repository_keys[0].reason = ""; },
             "invalid_review_text"},
            {"unresolved before heads: bad reason and unknown head",
             [](R& r) {
                 // repository(99) is a well-formed identifier outside the scope and would give
                 // invalid_expected_heads, but the unresolved entries come before the heads.
                 r.unresolved_repository_keys[0].reason = "";
                 r.expected_heads[0].repository_id = repository(99);
             },
             "invalid_review_text"},
            {"head naming a scope repository in upper case",
             [](R& r) { r.expected_heads[0].repository_id = upper(kOtherRepo); },
             {}},
            {"head naming a scope repository by 32 digits",
             [](R& r) { r.expected_heads[1].repository_id = digits(kRepo); },
             {}},
            {"bad head repository id", [](R& r) { r.expected_heads[0].repository_id = "x"; },
             "invalid_review_uuid"},
            {"two heads naming one scope repository",
             [](R& r) { r.expected_heads[0].repository_id = std::string(kRepo); },
             "invalid_expected_heads"},
            {"head naming a repository outside the scope",
             [](R& r) { r.expected_heads[0].repository_id = repository(7); },
             "invalid_expected_heads"},
            {"head checkpoint given as an empty text",
             [](R& r) { r.expected_heads[0].checkpoint_id = ""; }, "invalid_review_uuid"},
            {"head checkpoint in braces",
             [](R& r) { r.expected_heads[0].checkpoint_id = "{" + upper(kCheckpoint) + "}"; },
             {}},
        });
}

// A request whose text form, with the identifiers as given, is `target`
// bytes: one "missing" reason made of quotation marks (two bytes each when
// written) and letters fills what the rest leaves.
RequestReview request_of_size(std::uint64_t target) {
    RequestReview r{std::string(kTask),
                    1,
                    {missing_input(std::string(kRepo), "")},
                    {},
                    {{std::string(kRepo), {}}}};
    // With the one scope entry these 31 make 32, the largest number allowed. A quotation mark
    // takes two bytes when written, so the reasons alone fill 31 * 2048 = 63488 bytes while
    // staying at the limit of 1024 bytes as given. That brings the request close to the size limit
    // without breaking another rule.
    for (int i = 0; i < 31; ++i) {
        r.unresolved_repository_keys.push_back(
            {"key-" + std::to_string(i), std::string(1024, '"')});
    }
    const std::uint64_t rest = json::text_size(ReviewMutation{r});
    // The reason still to be filled needs at least one byte, as an empty one is refused, and it
    // can add at most 2048 written bytes, which is 1024 quotation marks. A target outside this
    // range cannot be met by a valid request.
    EXPECT_GE(target, rest + 1);
    EXPECT_LE(target, rest + 2048);
    const std::uint64_t needed = target - rest;
    // Quotation marks are used just for what 1024 letters cannot cover. If 1500 bytes are needed,
    // there are 476 marks, written as 952 bytes, and 548 letters: 1500 bytes written, and 476 +
    // 548 = 1024 bytes in the reason itself.
    const std::uint64_t quotes = needed > 1024 ? needed - 1024 : 0;
    auto& reason = std::get<ReviewScopeInput::Missing>(r.repository_scope[0].disposition).reason;
    reason = std::string(quotes, '"') + std::string(needed - 2 * quotes, 'x');
    // Confirms the arithmetic, as the limit tests mean nothing if the size is off by one.
    EXPECT_EQ(json::text_size(ReviewMutation{r}), target);
    return r;
}

TEST(ReviewMutationValidation, RequestTextLimitIsMeasuredOnTheCanonicalText) {
    // 65536 bytes is the largest request accepted, and one byte more is refused.
    EXPECT_TRUE(ReviewMutation{request_of_size(65536)}.validate());
    EXPECT_EQ(ReviewMutation{request_of_size(65537)}.validate(),
              std::unexpected(std::string_view("review_request_capacity_exceeded")));

    // 32 digits are four bytes shorter than the canonical text that is sent.
    RequestReview short_spelling = request_of_size(65537);
    // Dropping the four hyphens brings the text as given to 65533 bytes, which is under the limit.
    // The request must still be refused, because its canonical text has 65537 bytes.
    short_spelling.task_id = digits(kTask);
    ASSERT_EQ(json::text_size(ReviewMutation{short_spelling}), 65533u);
    EXPECT_EQ(ReviewMutation{short_spelling}.validate(),
              std::unexpected(std::string_view("review_request_capacity_exceeded")));

    // Braces are two bytes longer than the canonical text.
    RequestReview braced = request_of_size(65536);
    // The opposite case: 65538 bytes as given are over the limit, but without the braces the
    // canonical text is exactly 65536 bytes, so the request is accepted.
    braced.task_id = "{" + std::string(kTask) + "}";
    ASSERT_EQ(json::text_size(ReviewMutation{braced}), 65538u);
    auto canonical = ReviewMutation{braced}.canonicalized();
    ASSERT_TRUE(canonical) << canonical.error();
    EXPECT_EQ(json::text_size(*canonical), 65536u);
}

// The order is request identifier, coverage hash, decision, previous decision, note. A note is
// treated more freely than a reason in request_review: it may be empty or blank and may have up to
// 4096 bytes, but control characters such as the bell are refused there too.
TEST(ReviewMutationValidation, DecideReviewRulesInOrder) {
    using D = ReviewMutation::DecideReview;
    expect_rules<D>(
        D{std::string(kRequest), std::string(kHash), std::nullopt, "approve", std::nullopt},
        {
            {"bad request id and bad hash",
             [](D& d) {
                 d.request_id = "r";
                 d.coverage_hash = "";
             },
             "invalid_review_uuid"},
            {"hash with one upper-case digit", [](D& d) { d.coverage_hash[5] = 'A'; },
             "invalid_coverage_hash"},
            {"hash of 63 digits", [](D& d) { d.coverage_hash.pop_back(); },
             "invalid_coverage_hash"},
            {"hash of 65 digits", [](D& d) { d.coverage_hash += 'a'; }, "invalid_coverage_hash"},
            {"hash before decision",
             [](D& d) {
                 // The `g` replaces the first digit and keeps the length at 64, so the hash fails
                 // for a character that is not a hex digit and not for its length.
                 d.coverage_hash = "g" + d.coverage_hash.substr(1);
                 d.decision = "veto";
             },
             "invalid_coverage_hash"},
            {"changes_requested", [](D& d) { d.decision = "changes_requested"; }, {}},
            {"Approve", [](D& d) { d.decision = "Approve"; }, "invalid_review_decision"},
            {"approved", [](D& d) { d.decision = "approved"; }, "invalid_review_decision"},
            {"decision before the previous decision",
             [](D& d) {
                 d.decision = "";
                 d.expected_previous_decision = "x";
             },
             "invalid_review_decision"},
            {"bad previous decision", [](D& d) { d.expected_previous_decision = ""; },
             "invalid_review_uuid"},
            {"previous decision in upper case",
             [](D& d) { d.expected_previous_decision = upper(kRequest); },
             {}},
            {"note of spaces", [](D& d) { d.note = "   "; }, {}},
            {"empty note", [](D& d) { d.note = ""; }, {}},
            {"note holding a tab", [](D& d) { d.note = "a\tb"; }, {}},
            {"note of 4096 bytes", [](D& d) { d.note = std::string(4096, 'n'); }, {}},
            {"note of 4097 bytes", [](D& d) { d.note = std::string(4097, 'n'); },
             "invalid_review_text"},
            {"note holding a bell", [](D& d) { d.note = "a\x07"; }, "invalid_review_text"},
        });
}

TEST(ReviewMutationValidation, SetThreadResolutionRulesInOrder) {
    using T = ReviewMutation::SetThreadResolution;
    // The versions in the base are the smallest ones accepted: a feedback version starts at 1, an
    // expected resolution version at 0. One less in either of them is refused with the same code.
    expect_rules<T>(
        T{"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819", 1, 0, false, std::nullopt},
        {
            {"bad feedback id and version 0",
             [](T& t) {
                 t.feedback_id = "f";
                 t.feedback_version = 0;
             },
             "invalid_review_uuid"},
            {"feedback version 0", [](T& t) { t.feedback_version = 0; },
             "invalid_thread_resolution_version"},
            {"expected resolution version -1", [](T& t) { t.expected_resolution_version = -1; },
             "invalid_thread_resolution_version"},
            {"largest versions",
             [](T& t) {
                 // No limit is set below that of the type itself, so the largest signed 64-bit
                 // value passes in both fields.
                 t.feedback_version = INT64_MAX;
                 t.expected_resolution_version = INT64_MAX;
             },
             {}},
            {"resolved", [](T& t) { t.resolved = true; }, {}},
            {"empty note", [](T& t) { t.note = ""; }, {}},
            {"note holding U+0085", [](T& t) { t.note = "\xC2\x85"; }, "invalid_review_text"},
        });
}

// Faults in the key and in the name share one code, so these rows show what is refused but not
// which field is checked first. The base key shows that upper case, slash, dot, underscore and
// colon are allowed. Key and name are limited to 96 and 160 bytes, and a name may not hold a tab,
// unlike the free texts of the other kinds.
TEST(ReviewMutationValidation, RegisterRepositoryRulesInOrder) {
    using G = ReviewMutation::RegisterRepository;
    expect_rules<G>(
        G{"github.com/Acme/app_v2:main", "Acme App"},
        {
            {"key of 96 bytes", [](G& g) { g.key = std::string(96, 'k'); }, {}},
            {"key of 97 bytes", [](G& g) { g.key = std::string(97, 'k'); },
             "invalid_repository_registration"},
            {"empty key", [](G& g) { g.key = ""; }, "invalid_repository_registration"},
            {"key holding an at sign", [](G& g) { g.key = "git@host"; },
             "invalid_repository_registration"},
            {"key holding a non-ASCII letter", [](G& g) { g.key = "r\xC3\xA9po"; },
             "invalid_repository_registration"},
            {"name of 160 bytes", [](G& g) { g.name = std::string(160, 'n'); }, {}},
            {"name of 161 bytes", [](G& g) { g.name = std::string(161, 'n'); },
             "invalid_repository_registration"},
            {"name of spaces", [](G& g) { g.name = "  "; }, "invalid_repository_registration"},
            {"name holding a tab", [](G& g) { g.name = "a\tb"; },
             "invalid_repository_registration"},
            {"name with inner spaces and accents", [](G& g) { g.name = " Acme \xC3\xA9 "; }, {}},
        });
}

// The order is the two identifiers, then the anchor, then the body. The anchor takes in the task
// version, comparison, side and lines, so a task version of 0 gives invalid_code_anchor here and
// not invalid_task_version as in request_review. A body must hold more than white space, although
// a note need not.
TEST(ReviewMutationValidation, CommentRulesInOrder) {
    using C = ReviewMutation::Comment;
    // Both ends of the line range count, and 200 lines is the longest span: 10 to 209 passes, 10
    // to 210 is 201 lines and fails.
    expect_rules<C>(
        C{std::string(kTask), 1, std::string(kCheckpoint), "task", 0, "new", 10, 10, "Rename this"},
        {
            {"bad task id and empty body",
             [](C& c) {
                 c.task_id = "";
                 c.body = "";
             },
             "invalid_review_uuid"},
            {"bad checkpoint id", [](C& c) { c.checkpoint_id = "c"; }, "invalid_review_uuid"},
            {"task version 0", [](C& c) { c.task_version = 0; }, "invalid_code_anchor"},
            {"comparison previous", [](C& c) { c.comparison = "previous"; }, {}},
            {"comparison Task", [](C& c) { c.comparison = "Task"; }, "invalid_code_anchor"},
            {"side old", [](C& c) { c.side = "old"; }, {}},
            {"side NEW", [](C& c) { c.side = "NEW"; }, "invalid_code_anchor"},
            {"lines 10 to 209", [](C& c) { c.line_end = 209; }, {}},
            {"lines 10 to 210", [](C& c) { c.line_end = 210; }, "invalid_code_anchor"},
            {"line start 0",
             [](C& c) {
                 // Both lines are set to 0 so that the end is not before the start, and the zero
                 // is the one thing wrong.
                 c.line_start = 0;
                 c.line_end = 0;
             },
             "invalid_code_anchor"},
            {"line end before line start", [](C& c) { c.line_end = 9; }, "invalid_code_anchor"},
            {"a span that would wrap in 32 bits",
             [](C& c) {
                 // A span of 4294967295 lines must be refused, while the row after it accepts a
                 // single line at 4294967295. A check written as line_start + 199 in 32 bits would
                 // wrap to 198 on that last line and wrongly refuse it, so the arithmetic has to
                 // hold up to the end of the range.
                 c.line_start = 1;
                 c.line_end = 4294967295u;
             },
             "invalid_code_anchor"},
            {"the last possible line", [](C& c) { c.line_start = c.line_end = 4294967295u; }, {}},
            {"any file index", [](C& c) { c.file_index = 4294967295u; }, {}},
            {"anchor before body",
             [](C& c) {
                 c.side = "";
                 c.body = "";
             },
             "invalid_code_anchor"},
            {"empty body", [](C& c) { c.body = ""; }, "invalid_review_comment"},
            {"body of white space", [](C& c) { c.body = " \t\n"; }, "invalid_review_comment"},
            {"body of 4096 bytes", [](C& c) { c.body = std::string(4096, 'b'); }, {}},
            {"body of 4097 bytes", [](C& c) { c.body = std::string(4097, 'b'); },
             "invalid_review_comment"},
            {"body holding an escape", [](C& c) { c.body = "a\x1b[0m"; }, "invalid_review_comment"},
            {"body over lines", [](C& c) { c.body = "a\r\nb\tc"; }, {}},
        });
}

// Reads a golden mutation and returns a copy of its Publish body. The name has to be that of a
// publish file; for another kind std::get throws and the test fails.
ReviewMutation::Publish golden_publish(std::string_view name) {
    auto read = json::read_text<ReviewMutation>(
        review_golden::read("mutations/" + std::string(name) + ".text.json"));
    EXPECT_TRUE(read);
    return std::get<ReviewMutation::Publish>(read->kind);
}

// The order is the identifiers, then the pairing of expected_previous with the snapshot's previous
// comparison, then the snapshot's own rules. One of the pair without the other is refused with the
// same code in both directions. Codes from the snapshot are handed on unchanged.
TEST(ReviewMutationValidation, PublishRulesInOrder) {
    using P = ReviewMutation::Publish;
    const P first = golden_publish("publish_first");
    expect_rules<P>(
        golden_publish("publish"),
        {
            {"bad task id and no previous comparison",
             [](P& p) {
                 // Without the bad identifier, removing the previous comparison would give
                 // previous_comparison_required, as a later row shows.
                 p.task_id = "";
                 p.snapshot.previous.reset();
             },
             "invalid_review_uuid"},
            {"bad repository id", [](P& p) { p.repository_id = "r"; }, "invalid_review_uuid"},
            {"bad expected previous", [](P& p) { p.expected_previous = "{}"; },
             "invalid_review_uuid"},
            {"expected previous in upper case",
             [](P& p) { p.expected_previous = upper(kCheckpoint); },
             {}},
            {"expected previous without a previous comparison",
             [](P& p) { p.snapshot.previous.reset(); }, "previous_comparison_required"},
            {"a previous comparison without expected previous, before the snapshot's own rules",
             [](P& p) {
                 p.expected_previous.reset();
                 // This head revision alone gives comparison_head_mismatch, as the next row shows;
                 // the missing expected_previous is found before it.
                 p.snapshot.previous->head_revision = std::string(40, 'c');
             },
             "previous_comparison_required"},
            {"the snapshot's own code passes through",
             [](P& p) { p.snapshot.previous->head_revision = std::string(40, 'c'); },
             "comparison_head_mismatch"},
            {"a task comparison's code passes through",
             [](P& p) { p.snapshot.task.base_revision = "A"; }, "invalid_git_oid"},
            {"the first publication", [&](P& p) { p = first; }, {}},
        });
}

TEST(ReviewMutationValidation, EveryGoldenMutationIsValidAndCanonical) {
    for (const auto* name :
         {"request_review", "decide_review", "decide_review_without_note", "set_thread_resolution",
          "register_repository", "publish", "publish_first", "comment"}) {
        const auto read = json::read_text<ReviewMutation>(
            review_golden::read("mutations/" + std::string(name) + ".text.json"));
        ASSERT_TRUE(read) << name;
        // The second validate() call sits in the failure message, which GoogleTest evaluates just
        // when the check fails, so error() is not reached on a valid record.
        EXPECT_TRUE(read->validate()) << name << ": " << read->validate().error();
        // Equality with the record as read means that the golden files already hold canonical
        // identifiers; an upper-case one in a file would fail here.
        EXPECT_EQ(ReviewMutation(*read).canonicalized(), *read) << name;
    }
}

// Goes through the kinds with identifiers in unusual spellings. The other fields carry outer
// spaces and mixed case on purpose, to show that canonical form neither trims them nor changes
// their letters.
TEST(ReviewMutationCanonicalForm, OnlyTheIdentifierFieldsChange) {
    RequestReview request = valid_request();
    request.task_id = "urn:uuid:" + upper(kTask);
    request.repository_scope[0] =
        checkpoint_input(digits(kRepo), "{" + std::string(kCheckpoint) + "}");
    request.repository_scope[1] = missing_input(upper(kOtherRepo), " Not pushed yet ");
    request.unresolved_repository_keys = {{"GitHub.com/Acme/Docs", "  why  "}};
    // The heads are listed as kRepo, kOtherRepo, the reverse of valid_request(), and the expected
    // record keeps that order: canonicalizing does not sort lists.
    request.expected_heads = {{upper(kRepo), upper(kCheckpoint)},
                              {digits(kOtherRepo), std::nullopt}};
    auto canonical = ReviewMutation{request}.canonicalized();
    ASSERT_TRUE(canonical) << canonical.error();
    const RequestReview expected{
        std::string(kTask),
        3,
        {checkpoint_input(std::string(kRepo), std::string(kCheckpoint)),
         missing_input(std::string(kOtherRepo), " Not pushed yet ")},
        {{"GitHub.com/Acme/Docs", "  why  "}},
        {{std::string(kRepo), std::string(kCheckpoint)}, {std::string(kOtherRepo), std::nullopt}}};
    EXPECT_EQ(*canonical, ReviewMutation{expected});

    const ReviewMutation decide{ReviewMutation::DecideReview{
        upper(kRequest), std::string(kHash), digits(kRequest), "approve", " Note "}};
    auto decided = ReviewMutation(decide).canonicalized();
    ASSERT_TRUE(decided);
    EXPECT_EQ(
        *decided,
        (ReviewMutation{ReviewMutation::DecideReview{std::string(kRequest), std::string(kHash),
                                                     std::string(kRequest), "approve", " Note "}}));

    // A registration has no identifier field, so its canonical form is the record itself, with the
    // mixed-case key and the spaces around the name.
    const ReviewMutation registration{ReviewMutation::RegisterRepository{"Acme/App", " App "}};
    EXPECT_EQ(ReviewMutation(registration).canonicalized(), registration);

    const ReviewMutation thread{
        ReviewMutation::SetThreadResolution{upper(kTask), 2, 1, true, std::nullopt}};
    auto resolved = ReviewMutation(thread).canonicalized();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(std::get<ReviewMutation::SetThreadResolution>(resolved->kind).feedback_id, kTask);

    ReviewMutation::Publish publish = golden_publish("publish");
    // The copy is taken before the identifiers are respelled. The final comparison holds because
    // the golden file uses kTask, kRepo and kCheckpoint in these three fields.
    const ReviewMutation::Publish canonical_publish = publish;
    publish.task_id = upper(kTask);
    publish.repository_id = digits(kRepo);
    publish.expected_previous = "{" + upper(kCheckpoint) + "}";
    EXPECT_EQ(ReviewMutation{publish}.canonicalized(), ReviewMutation{canonical_publish});

    const ReviewMutation comment{ReviewMutation::Comment{digits(kTask), 1, upper(kCheckpoint),
                                                         "task", 0, "old", 1, 1, "Body"}};
    auto commented = ReviewMutation(comment).canonicalized();
    ASSERT_TRUE(commented);
    EXPECT_EQ(*commented, (ReviewMutation{ReviewMutation::Comment{std::string(kTask), 1,
                                                                  std::string(kCheckpoint), "task",
                                                                  0, "old", 1, 1, "Body"}}));
}

// The requests differ in spelling alone, so their canonical texts must match byte for byte in both
// forms. Canonicalizing the result again must change nothing.
TEST(ReviewMutationCanonicalForm, TwoSpellingsGiveOneTextAndCanonicalIsIdempotent) {
    RequestReview braced = valid_request();
    braced.task_id = "{" + upper(kTask) + "}";
    // The prefix is accepted in upper case too; the test above uses it in lower case.
    braced.expected_heads[1].checkpoint_id = "URN:UUID:" + std::string(kCheckpoint);
    RequestReview plain = valid_request();
    plain.task_id = digits(kTask);
    auto first = ReviewMutation{braced}.canonicalized();
    auto second = ReviewMutation{plain}.canonicalized();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::to_text(*first), json::to_text(*second));
    EXPECT_EQ(json::value_text(*first), json::value_text(*second));
    auto again = ReviewMutation(*first).canonicalized();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
}

TEST(ReviewMutationCanonicalForm, ACopyStaysAsItWasAndAFailureGivesOnlyTheCode) {
    const ReviewMutation original{ReviewMutation::DecideReview{
        upper(kRequest), std::string(kHash), std::nullopt, "approve", std::nullopt}};
    ReviewMutation copy = original;
    // The call is made on an rvalue, which may use up the copy's strings. The record it was copied
    // from must still hold its upper-case identifier afterwards.
    ASSERT_TRUE(std::move(copy).canonicalized());
    EXPECT_EQ(std::get<ReviewMutation::DecideReview>(original.kind).request_id, upper(kRequest));

    // The request identifier is valid and would be rewritten, but the empty hash fails. The result
    // then holds the error code and no partly rewritten record.
    ReviewMutation broken{
        ReviewMutation::DecideReview{upper(kRequest), "", std::nullopt, "approve", std::nullopt}};
    EXPECT_EQ(std::move(broken).canonicalized(),
              std::unexpected(std::string_view("invalid_coverage_hash")));
}

}  // namespace
}  // namespace review_mutation_validation_test
