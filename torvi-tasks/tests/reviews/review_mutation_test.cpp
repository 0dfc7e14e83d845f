#include "torvi_tasks/reviews/review_mutation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "golden.h"
#include "json/reading_cases.h"

namespace review_mutation_test {
namespace {

namespace json = torvi::json;
using torvi_tasks::reviews::ReviewExpectedHead;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewScopeInput;
using torvi_tasks::reviews::UnresolvedReviewRepository;
using F = json::ReadFailure;

// Stems of golden file names, not tags: `decide_review_without_note` and `publish_first` are
// second examples of a kind. A stem added here needs both a `.text.json` and a `.value.json` file,
// because the two golden loops below build the paths from these endings.
constexpr const char* kGoldenKinds[] = {"request_review",
                                        "decide_review",
                                        "decide_review_without_note",
                                        "set_thread_resolution",
                                        "register_repository",
                                        "publish",
                                        "publish_first",
                                        "comment"};

TEST(ReviewMutationGolden, TextFormRoundTripsToTheSameBytes) {
    // The loop variable is a std::string and not the array's const char*, because `"mutations/" +
    // kind` would otherwise try to add two pointers and not compile.
    for (const std::string kind : kGoldenKinds) {
        const std::string text = review_golden::read("mutations/" + kind + ".text.json");
        // review_golden::read does not report a file that fails to open; it gives an empty text.
        // This check tells a missing golden file apart from a parsing failure.
        ASSERT_FALSE(text.empty()) << kind;
        const auto read = json::read_text<ReviewMutation>(text);
        ASSERT_TRUE(read) << kind << ": " << read.error().message();
        // The comparison is by bytes, so a change in member order, spacing or escaping fails here
        // even when the JSON still means the same.
        EXPECT_EQ(json::to_text(*read), text) << kind;
        // text_size has to agree with the length of to_text, since the validation tests measure
        // the request limit with it.
        EXPECT_EQ(json::text_size(*read), text.size()) << kind;
    }
}

// Three readings must give one record: from the text form, from a parsed nlohmann value, and from
// the value form's own text. Comparing records alone would miss a fault in writing, so the record
// that came from the value is also written in both forms and matched with both files.
TEST(ReviewMutationGolden, ValueFormRoundTripsToTheSameBytesAndTheSameRecord) {
    for (const std::string kind : kGoldenKinds) {
        const std::string text = review_golden::read("mutations/" + kind + ".text.json");
        const std::string value_text = review_golden::read("mutations/" + kind + ".value.json");
        const auto from_text = json::read_text<ReviewMutation>(text);
        const auto from_value = json::read_value<ReviewMutation>(nlohmann::json::parse(value_text));
        // The value form's text is also JSON text with the tag in the middle.
        const auto from_value_text = json::read_text<ReviewMutation>(value_text);
        // The three results are dereferenced below, so a failed read has to end the test here.
        ASSERT_TRUE(from_text && from_value && from_value_text) << kind;
        EXPECT_EQ(*from_value, *from_text) << kind;
        EXPECT_EQ(*from_value_text, *from_text) << kind;
        EXPECT_EQ(json::value_text(*from_value), value_text) << kind;
        EXPECT_EQ(json::to_text(*from_value), text) << kind;
    }
}

// A round trip cannot show a fault that reading and writing share, such as two swapped members.
// This test therefore compares single fields of the record with values written out by hand.
TEST(ReviewMutationGolden, GoldenRequestHoldsWhatItsFilesSay) {
    const auto read =
        json::read_text<ReviewMutation>(review_golden::read("mutations/request_review.text.json"));
    ASSERT_TRUE(read);
    const auto& request = std::get<ReviewMutation::RequestReview>(read->kind);
    EXPECT_EQ(request.task_version, 3);
    ASSERT_EQ(request.repository_scope.size(), 2u);
    const auto& missing =
        std::get<ReviewScopeInput::Missing>(request.repository_scope[1].disposition);
    // The literal is split after the two-byte letters because a hex escape takes in as many hex
    // digits as follow it. Without the break after \x9C, the letters `be` would become part of the
    // escape, and so would the `f` after \xBC.
    EXPECT_EQ(missing.reason,
              "Changes are \"local\" only\nsee C:\\notes/\xC3\x9C"
              "berpr\xC3\xBC"
              "fung");
    // The outer parentheses keep the expected value one macro argument; the preprocessor does not
    // treat commas inside braces as nested.
    EXPECT_EQ(request.unresolved_repository_keys,
              (std::vector<UnresolvedReviewRepository>{
                  {"github.com/acme/docs", "Not shared with the workspace yet"}}));
    // The head of the repository without a checkpoint holds null in the file, which must read as
    // nullopt and not as an empty string.
    EXPECT_EQ(request.expected_heads[0],
              (ReviewExpectedHead{"3c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f", std::nullopt}));
}

// Members of a valid decide_review, to be arranged by each case.
constexpr std::string_view kRequestId = R"("request_id":"5D4C3B2A1F0E4D9C8B7A6F5E4D3C2B1A")";
constexpr std::string_view kHash =
    R"("coverage_hash":"3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a")";

// Joins ready-made `"name":value` texts into an object and keeps their order, which lets a case
// put the tag last or repeat a member. Nothing is checked or escaped, so a case can build an
// object that must fail.
std::string object(std::initializer_list<std::string_view> members) {
    std::string text = "{";
    for (const auto member : members) {
        // A size above 1 means that a member already follows the opening brace. Members a and b
        // give `{a,b}`, and an empty list gives `{}`.
        if (text.size() > 1) text += ',';
        text += member;
    }
    return text + "}";
}

// Fixes the record type so that the tables hold just a name, an input and an outcome. The outcome
// is a ReadFailure, or `{}` for an input that must read, which may be followed by the expected
// written text.
void expect_cases(const std::vector<json_testing::NamedReadingCase>& cases) {
    json_testing::expect_named_reading_cases<ReviewMutation>(cases);
}

// The written form of the decide_review that several cases spell differently. Its two optional
// members appear as null although those inputs leave them out, and the request identifier keeps
// its upper case and missing hyphens, because reading does not bring identifiers into canonical
// form.
const std::string kDecideText =
    R"({"kind":"decide_review","request_id":"5D4C3B2A1F0E4D9C8B7A6F5E4D3C2B1A",)"
    R"("coverage_hash":"3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a",)"
    R"("expected_previous_decision":null,"decision":"Approved","note":null})";

// The tag may stand anywhere in the object but must match its snake-case name exactly. A wrong
// string is an invalid value, a number or null is an invalid type, and a missing tag is a missing
// field. `Kind` does not count as the tag, and its input is reported as lacking one, not as having
// an unknown member. A second tag is a duplicate whether or not it repeats the value, even when
// required members are missing too, as in the row with two tags of two values.
TEST(ReviewMutationReading, TheKindTag) {
    expect_cases({
        {"tag first",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"Approved")"}),
         {},
         kDecideText},
        {"tag last",
         object({kHash, R"("decision":"Approved")", kRequestId, R"("kind":"decide_review")"}),
         {},
         kDecideText},
        {"two tags of one value",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"approve")",
                 R"("kind":"decide_review")"}),
         F::duplicate_field},
        {"two tags of two values",
         object({R"("kind":"decide_review")", kRequestId, R"("kind":"register_repository")"}),
         F::duplicate_field},
        {"tag in another letter case",
         object({R"("kind":"Decide_review")", kRequestId, kHash, R"("decision":"approve")"}),
         F::invalid_value},
        {"tag in camel case",
         object({R"("kind":"decideReview")", kRequestId, kHash, R"("decision":"approve")"}),
         F::invalid_value},
        {"tag with hyphens",
         object({R"("kind":"decide-review")", kRequestId, kHash, R"("decision":"approve")"}),
         F::invalid_value},
        {"tag naming the variant type", object({R"("kind":"RequestReview")"}), F::invalid_value},
        {"tag given as a number",
         object({R"("kind":1)", kRequestId, kHash, R"("decision":"approve")"}), F::invalid_type},
        {"tag given as null", object({R"("kind":null)"}), F::invalid_type},
        {"the tag key in another letter case",
         object({R"("Kind":"decide_review")", kRequestId, kHash, R"("decision":"approve")"}),
         F::missing_field},
        {"no tag although the members fit one kind",
         object({kRequestId, kHash, R"("decision":"approve")"}), F::missing_field},
        {"null", "null", F::invalid_type},
        {"a bare tag string", R"("register_repository")", F::invalid_type},
        {"a number", "4", F::invalid_type},
    });
}

// Members that the kind does not declare are refused, not skipped, and this is reported before
// missing ones: decide_review with just `key` lacks its required members, yet the result is
// unknown_field. A null counts as an occurrence, so `note` given as null and then as text is a
// duplicate.
TEST(ReviewMutationReading, BodyMembers) {
    // For the empty note, the last five characters of kDecideText, `null}`, are cut off and
    // replaced by `""}`. The expected text thus shows that an empty note stays distinct from an
    // absent one. The rows on `resolved` allow no conversion: a string, the number 1 and null are
    // all wrong types.
    expect_cases({
        {"members of another kind: task_id in decide_review",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"approve")",
                 R"("task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14")"}),
         F::unknown_field},
        {"key in decide_review", object({R"("kind":"decide_review")", R"("key":"k")"}),
         F::unknown_field},
        {"repository_id in comment", object({R"("kind":"comment")", R"("repository_id":"r")"}),
         F::unknown_field},
        {"a declared key in another letter case",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"approve")",
                 R"("Note":"x")"}),
         F::unknown_field},
        {"null then value",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"approve")",
                 R"("note":null)", R"("note":"x")"}),
         F::duplicate_field},
        {"an empty note is present",
         object({R"("kind":"decide_review")", kRequestId, kHash, R"("decision":"Approved")",
                 R"("note":"")"}),
         {},
         kDecideText.substr(0, kDecideText.size() - 5) + R"("")" + "}"},
        {"only the tag: decide_review", object({R"("kind":"decide_review")"}), F::missing_field},
        {"only the tag: request_review", object({R"("kind":"request_review")"}), F::missing_field},
        {"only the tag: register_repository", object({R"("kind":"register_repository")"}),
         F::missing_field},
        {"only the tag: comment", object({R"("kind":"comment")"}), F::missing_field},
        {"expected_resolution_version is required",
         R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":1,"resolved":true})",
         F::missing_field},
        {"resolved as a string",
         R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":1,)"
         R"("expected_resolution_version":0,"resolved":"true"})",
         F::invalid_type},
        {"resolved as 1",
         R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":1,)"
         R"("expected_resolution_version":0,"resolved":1})",
         F::invalid_type},
        {"resolved as null",
         R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":1,)"
         R"("expected_resolution_version":0,"resolved":null})",
         F::invalid_type},
        {"a register_repository name as null",
         R"({"kind":"register_repository","key":"k","name":null})", F::invalid_type},
    });
}

// Puts the version into the JSON as raw text, so a case can choose the spelling, such as 3e0 or a
// quoted "3". The other members stand in declaration order with `note` as null, which makes the
// result usable both as input and as the expected written text.
std::string thread(std::string_view feedback_version) {
    return R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":)" +
           std::string(feedback_version) +
           R"(,"expected_resolution_version":0,"resolved":false,"note":null})";
}

// Does the same for an unsigned field. The line numbers of 0 and the empty body would fail
// validation, but they do not get in the way of reading.
std::string comment(std::string_view file_index) {
    return R"({"kind":"comment","task_id":"t","task_version":1,"checkpoint_id":"c","comparison":"Task",)"
           R"("file_index":)" +
           std::string(file_index) + R"(,"side":"left","line_start":0,"line_end":0,"body":""})";
}

// feedback_version is a signed 64-bit field and file_index an unsigned 32-bit one; the rows sit on
// both sides of their limits. An integer that fits 64 bits but not the field is an invalid value:
// 9223372036854775808 still fits an unsigned 64-bit number, and 4294967296 is one above the
// largest u32. By contrast, -9223372036854775809 and 18446744073709551616 fit no 64-bit integer
// and are expected to fail as a wrong type, just as 3.0 does.
TEST(ReviewMutationReading, NumberClasses) {
    expect_cases({
        {"i64 largest", thread("9223372036854775807"), {}, thread("9223372036854775807")},
        {"i64 smallest", thread("-9223372036854775808"), {}, thread("-9223372036854775808")},
        {"i64 zero and negative are read", thread("-1"), {}, thread("-1")},
        {"i64 one beyond", thread("9223372036854775808"), F::invalid_value},
        {"i64 below the range", thread("-9223372036854775809"), F::invalid_type},
        {"i64 written with a fraction", thread("3.0"), F::invalid_type},
        {"i64 written with an exponent", thread("3e0"), F::invalid_type},
        {"i64 as a string", thread(R"("3")"), F::invalid_type},
        {"u32 zero", comment("0"), {}, comment("0")},
        {"u32 largest", comment("4294967295"), {}, comment("4294967295")},
        {"u32 one beyond", comment("4294967296"), F::invalid_value},
        {"u32 negative", comment("-1"), F::invalid_value},
        {"u32 written with a fraction", comment("2.0"), F::invalid_type},
        {"u32 beyond 64 bits", comment("18446744073709551616"), F::invalid_type},
    });
}

// A mutation can also be read from an array that holds the tag first and then the fields in
// declaration order. Position is what names a field here, so optional fields cannot be left out,
// and a null has to hold their place. The expected texts are objects: the array is a form for
// reading, and writing does not give it back.
TEST(ReviewMutationReading, ArrayForm) {
    const std::string decide_array =
        R"(["decide_review","5D4C3B2A1F0E4D9C8B7A6F5E4D3C2B1A",)"
        R"("3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a",null,"Approved",null])";
    // The row with four fields lacks `note`, which an object may omit, and still fails on length.
    // Scope inputs, unresolved entries and heads inside request_review take array forms as well:
    // `["missing","s","why"]` becomes a `missing` input with repository_id s. An unknown tag is
    // reported as such before the length is looked at, while an empty array has no tag to judge
    // and fails on length.
    expect_cases({
        {"decide_review, five fields", decide_array, {}, kDecideText},
        {"decide_review, four fields",
         R"(["decide_review","r","3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a",null,"x"])",
         F::invalid_length},
        {"register_repository, two fields",
         R"(["register_repository","k","n"])",
         {},
         R"({"kind":"register_repository","key":"k","name":"n"})"},
        {"register_repository, three fields", R"(["register_repository","k","n","x"])",
         F::invalid_length},
        {"set_thread_resolution",
         R"(["set_thread_resolution","f",2,1,true,"done"])",
         {},
         R"({"kind":"set_thread_resolution","feedback_id":"f","feedback_version":2,)"
         R"("expected_resolution_version":1,"resolved":true,"note":"done"})"},
        {"request_review with nested array forms",
         R"(["request_review","t",1,[["checkpoint","r","c"],["missing","s","why"]],[["k","why"]],)"
         R"([["r","c"],["s",null]]])",
         {},
         R"({"kind":"request_review","task_id":"t","task_version":1,"repository_scope":[)"
         R"({"disposition":"checkpoint","repository_id":"r","checkpoint_id":"c"},)"
         R"({"disposition":"missing","repository_id":"s","reason":"why"}],)"
         R"("unresolved_repository_keys":[{"repository_key":"k","reason":"why"}],)"
         R"("expected_heads":[{"repository_id":"r","checkpoint_id":"c"},)"
         R"({"repository_id":"s","checkpoint_id":null}]})"},
        {"comment, nine fields", R"(["comment","t",1,"c","task",0,"new",1,1,"b"])", {}},
        {"comment, ten fields", R"(["comment","t",1,"c","task",0,"new",1,1,"b","x"])",
         F::invalid_length},
        {"only the tag", R"(["decide_review"])", F::invalid_length},
        {"no tag", "[]", F::invalid_length},
        {"an unknown tag", R"(["decide"])", F::invalid_value},
    });
}

// An object left open after a comma; request() adds the three lists and the closing brace.
const std::string kRequestHead = R"({"kind":"request_review","task_id":"t","task_version":1,)";

// Takes the three lists as raw JSON, so a case can pass null or an object where a list belongs. As
// the members follow declaration order, a request made of lists in their written form serves as
// its own expected text.
std::string request(std::string_view scope, std::string_view unresolved, std::string_view heads) {
    return kRequestHead + R"("repository_scope":)" + std::string(scope) +
           R"(,"unresolved_repository_keys":)" + std::string(unresolved) + R"(,"expected_heads":)" +
           std::string(heads) + "}";
}

// The nested records follow the rules of the outer one: `disposition` acts as a tag that may come
// last, and unknown, repeated and missing members are refused. A head's checkpoint_id differs from
// the optional members of decide_review: it may be null, but leaving it out is a missing field.
TEST(ReviewMutationReading, ScopeInputsUnresolvedEntriesAndExpectedHeads) {
    const std::string checkpoint =
        R"({"disposition":"checkpoint","repository_id":"r","checkpoint_id":"c"})";
    // One row cuts off the closing brace of this text and appends `,"x":1}` to get a head with one
    // member too many.
    const std::string head = R"({"repository_id":"r","checkpoint_id":"c"})";
    // A scope input array needs exactly three strings, the tag included. `["checkpoint","r"]` is
    // too short and `["checkpoint","r","c","d"]` too long, and both fail on length. Unresolved
    // entries and heads need exactly two elements, and the second one of a head may be null.
    expect_cases({
        {"empty lists read (validation refuses the empty scope)",
         request("[]", "[]", "[]"),
         {},
         request("[]", "[]", "[]")},
        {"disposition last",
         request(R"([{"checkpoint_id":"c","repository_id":"r","disposition":"checkpoint"}])", "[]",
                 "[]"),
         {},
         request("[" + checkpoint + "]", "[]", "[]")},
        {"scope as null", request("null", "[]", "[]"), F::invalid_type},
        {"scope as an object", request(checkpoint, "[]", "[]"), F::invalid_type},
        {"scope input without disposition",
         request(R"([{"repository_id":"r","checkpoint_id":"c"}])", "[]", "[]"), F::missing_field},
        {"disposition twice",
         request(
             R"([{"disposition":"missing","repository_id":"r","reason":"x","disposition":"missing"}])",
             "[]", "[]"),
         F::duplicate_field},
        {"disposition in another letter case",
         request(R"([{"disposition":"Checkpoint","repository_id":"r","checkpoint_id":"c"}])", "[]",
                 "[]"),
         F::invalid_value},
        {"disposition as a number (a tag of buffered content is still a string here)",
         request(R"([{"disposition":0,"repository_id":"r","checkpoint_id":"c"}])", "[]", "[]"),
         F::invalid_type},
        {"reason in a checkpoint input",
         request(
             R"([{"disposition":"checkpoint","repository_id":"r","checkpoint_id":"c","reason":"x"}])",
             "[]", "[]"),
         F::unknown_field},
        {"checkpoint_id in a missing input",
         request(
             R"([{"disposition":"missing","repository_id":"r","reason":"x","checkpoint_id":"c"}])",
             "[]", "[]"),
         F::unknown_field},
        {"repository_key in a scope input",
         request(
             R"([{"disposition":"checkpoint","repository_id":"r","checkpoint_id":"c","repository_key":"k"}])",
             "[]", "[]"),
         F::unknown_field},
        {"checkpoint input without checkpoint_id",
         request(R"([{"disposition":"checkpoint","repository_id":"r"}])", "[]", "[]"),
         F::missing_field},
        {"missing input with a null reason",
         request(R"([{"disposition":"missing","repository_id":"r","reason":null}])", "[]", "[]"),
         F::invalid_type},
        {"repository_id twice with one value",
         request(
             R"([{"disposition":"missing","repository_id":"r","repository_id":"r","reason":"x"}])",
             "[]", "[]"),
         F::duplicate_field},
        {"scope input arrays",
         request(R"([["missing","r","x"],["checkpoint","s","c"]])", "[]", "[]"),
         {}},
        {"scope input array, tag only", request(R"([[]])", "[]", "[]"), F::invalid_length},
        {"scope input array, one string", request(R"([["checkpoint","r"]])", "[]", "[]"),
         F::invalid_length},
        {"scope input array, three strings", request(R"([["checkpoint","r","c","d"]])", "[]", "[]"),
         F::invalid_length},
        {"unresolved reason first",
         request("[]", R"([{"reason":"why","repository_key":"k"}])", "[]"),
         {},
         request("[]", R"([{"repository_key":"k","reason":"why"}])", "[]")},
        {"unresolved without reason", request("[]", R"([{"repository_key":"k"}])", "[]"),
         F::missing_field},
        {"unresolved empty object", request("[]", R"([{}])", "[]"), F::missing_field},
        {"unresolved null reason", request("[]", R"([{"repository_key":"k","reason":null}])", "[]"),
         F::invalid_type},
        {"unresolved with repository_id",
         request("[]", R"([{"repository_key":"k","reason":"x","repository_id":"r"}])", "[]"),
         F::unknown_field},
        {"unresolved Repository_key",
         request("[]", R"([{"Repository_key":"k","reason":"x"}])", "[]"), F::unknown_field},
        {"unresolved arrays of one and three", request("[]", R"([["k"]])", "[]"),
         F::invalid_length},
        {"unresolved array of three", request("[]", R"([["k","x","y"]])", "[]"), F::invalid_length},
        {"head with a null checkpoint",
         request("[]", "[]", R"([{"repository_id":"r","checkpoint_id":null}])"),
         {},
         request("[]", "[]", R"([{"repository_id":"r","checkpoint_id":null}])")},
        {"head without checkpoint_id, which is required although nullable",
         request("[]", "[]", R"([{"repository_id":"r"}])"), F::missing_field},
        {"head with a numeric checkpoint",
         request("[]", "[]", R"([{"repository_id":"r","checkpoint_id":1}])"), F::invalid_type},
        {"head with a null repository",
         request("[]", "[]", R"([{"repository_id":null,"checkpoint_id":null}])"), F::invalid_type},
        {"head array with null",
         request("[]", "[]", R"([["r",null]])"),
         {},
         request("[]", "[]", R"([{"repository_id":"r","checkpoint_id":null}])")},
        {"head array of one", request("[]", "[]", R"([["r"]])"), F::invalid_length},
        {"head with another member",
         request("[]", "[]", "[" + head.substr(0, head.size() - 1) + R"(,"x":1}])"),
         F::unknown_field},
    });
}

// Both arguments are either empty or start with a comma of their own. That way a case can leave a
// member out without a stray comma in the JSON.
std::string publish(std::string_view expected_previous_members, std::string_view snapshot_member) {
    return R"({"kind":"publish","task_id":"t","repository_id":"r")" +
           std::string(expected_previous_members) + std::string(snapshot_member) + "}";
}

// expected_previous may be missing or null, and both spellings give the same record. The snapshot
// is required and may not be null, and within it `task` is required while `previous` may be left
// out.
TEST(ReviewMutationReading, PublishBody) {
    const std::string snapshot =
        R"(,"snapshot":{"task":{"base_revision":"a","head_revision":"b","files":[]}})";
    // The common result of the valid rows. The snapshot above leaves `previous` out, and the
    // writer adds it as null, as it does for expected_previous.
    const std::string written =
        R"({"kind":"publish","task_id":"t","repository_id":"r","expected_previous":null,)"
        R"("snapshot":{"task":{"base_revision":"a","head_revision":"b","files":[]},)"
        R"("previous":null}})";
    // In array form a snapshot is `[task, previous]` and a task is `[base_revision, head_revision,
    // files]`. The optional parts need their null here too: a snapshot array of one element and a
    // publish array without the expected_previous place both fail on length.
    expect_cases({
        {"expected_previous left out", publish("", snapshot), {}, written},
        {"expected_previous null", publish(R"(,"expected_previous":null)", snapshot), {}, written},
        {"expected_previous null then text",
         publish(R"(,"expected_previous":null,"expected_previous":"p")", snapshot),
         F::duplicate_field},
        {"no snapshot", publish(R"(,"expected_previous":null)", ""), F::missing_field},
        {"snapshot null", publish("", R"(,"snapshot":null)"), F::invalid_type},
        {"snapshot without task", publish("", R"(,"snapshot":{"previous":null})"),
         F::missing_field},
        {"snapshot with another member", publish("", R"(,"snapshot":{"extra":1,"task":{"base_revision":"a","head_revision":"b","files":[]}})"),
         F::unknown_field},
        {"snapshot array", publish("", R"(,"snapshot":[["a","b",[]],null])"), {}, written},
        {"snapshot array of one", publish("", R"(,"snapshot":[["a","b",[]]])"), F::invalid_length},
        {"publish array, four fields",
         R"(["publish","t","r",null,[["a","b",[]],null]])",
         {},
         written},
        {"publish array, three fields", R"(["publish","t","r",[["a","b",[]],null]])",
         F::invalid_length},
        {"only the tag: publish", R"({"kind":"publish"})", F::missing_field},
    });
}

// Repeated members can be reported just by the text reader. Once nlohmann has parsed the text, its
// object holds one entry for the key, so read_value has nothing left to refuse and reads a normal
// record.
TEST(ReviewMutationReading, InMemoryValueHoldsEachKeyOnce) {
    // A value built from text keeps the later of two members.
    const auto value = nlohmann::json::parse(
        R"({"kind":"register_repository","key":"first","key":"second","name":"n"})");
    const auto read = json::read_value<ReviewMutation>(value);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<ReviewMutation::RegisterRepository>(read->kind).key, "second");
}

// When several fields are missing, the message names the first one in the order of declaration,
// not in the order of the input. The publish body that has just repository_id lacks both task_id
// and snapshot, and task_id is named. With task_id added, the next name is snapshot and not
// expected_previous, since that one is optional.
TEST(ReviewMutationReading, FailuresNameTheFirstMissingFieldInDeclarationOrder) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"kind":"decide_review","decision":"approve"})", "missing field: `request_id` "},
        {R"({"kind":"set_thread_resolution","resolved":true})", "missing field: `feedback_id` "},
        {R"({"kind":"register_repository","name":"n"})", "missing field: `key` "},
        {R"({"kind":"request_review","expected_heads":[]})", "missing field: `task_id` "},
        {R"({"kind":"comment","body":"b"})", "missing field: `task_id` "},
        {R"({"kind":"publish","repository_id":"r"})", "missing field: `task_id` "},
        {R"({"kind":"publish","task_id":"t","repository_id":"r"})", "missing field: `snapshot` "},
        {R"({"kind":"request_review","task_id":"t","task_version":1,"repository_scope":[],)"
         R"("unresolved_repository_keys":[]})",
         "missing field: `expected_heads` "},
        {R"({"kind":"request_review","task_id":"t","task_version":1,"repository_scope":[],)"
         R"("unresolved_repository_keys":[],"expected_heads":[{"repository_id":"r"}]})",
         "missing field: `checkpoint_id` at expected_heads[0]"},
    };
    for (const auto& [text, message] : cases) {
        const auto read = json::read_text<ReviewMutation>(text);
        ASSERT_FALSE(read) << text;
        // The expected texts are prefixes, so that a message may go on with a position. The added
        // space lets a message that ends right after the field name match the same prefix, which
        // ends in a space to show that nothing else is attached to the name.
        EXPECT_TRUE((read.error().message() + " ").starts_with(message)) << read.error().message();
    }
}

TEST(ReviewMutationWriting, AbsentOptionalsAreWrittenAsNullInBothForms) {
    const ReviewMutation mutation{
        ReviewMutation::DecideReview{"r", "h", std::nullopt, "approve", std::nullopt}};
    EXPECT_EQ(json::to_text(mutation),
              R"({"kind":"decide_review","request_id":"r","coverage_hash":"h",)"
              R"("expected_previous_decision":null,"decision":"approve","note":null})");
    // The value form sorts the keys by name, which moves `kind` between
    // `expected_previous_decision` and `note`.
    EXPECT_EQ(json::value_text(mutation),
              R"({"coverage_hash":"h","decision":"approve","expected_previous_decision":null,)"
              R"("kind":"decide_review","note":null,"request_id":"r"})");
    // The whole result of the read is compared with the record, so a failed read fails the check
    // as well as a different record does.
    EXPECT_EQ(json::read_text<ReviewMutation>(json::to_text(mutation)), mutation);
}

TEST(ReviewMutationWriting, CommentRoundTripsInBothForms) {
    // The values probe the writer: a negative version, the largest u32 in two fields, and a body
    // with a quotation mark, a non-ASCII letter and the control character U+001F.
    const ReviewMutation mutation{ReviewMutation::Comment{
        "t", -2, "c", "previous", 4294967295u, "old", 1, 4294967295u, "Line \"one\"\u00e9\x1f"}};
    const std::string text = json::to_text(mutation);
    EXPECT_EQ(
        text,
        R"({"kind":"comment","task_id":"t","task_version":-2,"checkpoint_id":"c","comparison":"previous",)"
        R"("file_index":4294967295,"side":"old","line_start":1,"line_end":4294967295,)"
        R"("body":"Line \"one\")"
        "\u00e9"
        R"(\u001f"})");
    EXPECT_EQ(
        json::value_text(mutation),
        R"({"body":"Line \"one\")"
        "\u00e9"
        R"(\u001f","checkpoint_id":"c","comparison":"previous",)"
        R"("file_index":4294967295,"kind":"comment","line_end":4294967295,"line_start":1,"side":"old",)"
        R"("task_id":"t","task_version":-2})");
    EXPECT_EQ(json::read_text<ReviewMutation>(text), mutation);
    // The value is built by to_value and read directly, without going through text, so this covers
    // the in-memory path on its own.
    EXPECT_EQ(json::read_value<ReviewMutation>(json::to_value(mutation)), mutation);
}

// The pairs differ in one place each, so an unequal result can be traced to that member. The first
// two pairs guard the line between an absent optional and an empty text, which the written forms
// keep apart as null and "".
TEST(ReviewMutationEquality, ComparesEveryMemberAndTheKind) {
    const ReviewMutation decide{
        ReviewMutation::DecideReview{"r", "h", std::nullopt, "approve", std::nullopt}};
    ReviewMutation with_note = decide;
    std::get<ReviewMutation::DecideReview>(with_note.kind).note = "";
    EXPECT_NE(decide, with_note);  // an empty note is present
    const ReviewMutation head_absent{
        ReviewMutation::RequestReview{"t", 1, {}, {}, {{"r", std::nullopt}}}};
    const ReviewMutation head_empty{ReviewMutation::RequestReview{"t", 1, {}, {}, {{"r", ""}}}};
    EXPECT_NE(head_absent, head_empty);
    // Names are compared by letter case as well: n and N make two different registrations.
    EXPECT_NE((ReviewMutation{ReviewMutation::RegisterRepository{"k", "n"}}),
              (ReviewMutation{ReviewMutation::RegisterRepository{"k", "N"}}));
}

}  // namespace
}  // namespace review_mutation_test
