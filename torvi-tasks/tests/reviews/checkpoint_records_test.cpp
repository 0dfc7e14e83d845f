// The JSON forms of the diff and checkpoint records and their reading rules.
#include <gtest/gtest.h>

#include <string>

#include "json/reading_cases.h"
#include "reviews/checkpoint_builder.h"
#include "torvi_tasks/reviews/checkpoint_summary.h"

namespace checkpoint_records_test {
namespace {

using namespace checkpoint_testing;
namespace json = torvi::json;
using F = json::ReadFailure;

using json_testing::expect_reading_cases;

// Two written forms of the same record are compared here: to_text keeps the fields in declared
// order, while value_text sorts the keys, so `lines` moves from last place to first. Both must
// escape text alike, and both the object and the array form must read back to the same hunk.
TEST(CheckpointRecords, HunkAndLineForms) {
    const DiffHunk hunk{1, 2, 3, 4, {{DiffLineKind::addition, "a\t\"é\x1f"}}};
    EXPECT_EQ(json::to_text(hunk),
              "{\"old_start\":1,\"old_count\":2,\"new_start\":3,\"new_count\":4,"
              "\"lines\":[{\"kind\":\"addition\",\"text\":\"a\\t\\\"é\\u001f\"}]}");
    EXPECT_EQ(json::value_text(hunk),
              "{\"lines\":[{\"kind\":\"addition\",\"text\":\"a\\t\\\"é\\u001f\"}],"
              "\"new_count\":4,\"new_start\":3,\"old_count\":2,\"old_start\":1}");
    // A default hunk still writes every field: the zeros and the empty list are not left out,
    // which matters because reading treats none of these five as optional.
    EXPECT_EQ(json::to_text(DiffHunk{}),
              R"({"old_start":0,"old_count":0,"new_start":0,"new_count":0,"lines":[]})");
    EXPECT_EQ(json::read_text<DiffHunk>(json::to_text(hunk)), hunk);
    // The array form carries no names, so position alone decides the field, and the nested line is
    // an array as well. Reordering the fields of the record would change the meaning of such
    // input.
    EXPECT_EQ(json::read_text<DiffHunk>(R"([1,2,3,4,[["addition","a\t\"é\u001f"]]])"), hunk);
}

// Each row pairs an input with the failure it must give, and an empty second member means that the
// read succeeds. The rows separate a wrong JSON type, a value of the right type that does not fit,
// and a wrong set of fields.
TEST(CheckpointRecords, HunkAndLineReadingRules) {
    // 4294967295 is the largest 32-bit unsigned value, so one more is an invalid value, as is -1.
    // 3.0 and 1e2 are whole numbers in value, but their notation makes them floating point and
    // therefore a wrong type. An array must have exactly five elements: four and six both fail on
    // length.
    expect_reading_cases<DiffHunk>({
        {R"({"old_start":4294967295,"old_count":0,"new_start":0,"new_count":0,"lines":[]})", {}},
        {R"({"old_start":4294967296,"old_count":0,"new_start":0,"new_count":0,"lines":[]})",
         F::invalid_value},
        {R"({"old_start":-1,"old_count":0,"new_start":0,"new_count":0,"lines":[]})",
         F::invalid_value},
        {R"({"old_start":3.0,"old_count":0,"new_start":0,"new_count":0,"lines":[]})",
         F::invalid_type},
        {R"({"old_start":1e2,"old_count":0,"new_start":0,"new_count":0,"lines":[]})",
         F::invalid_type},
        {R"({"old_start":"3","old_count":0,"new_start":0,"new_count":0,"lines":[]})",
         F::invalid_type},
        {R"({"old_start":0,"old_count":0,"new_start":0,"new_count":0,"lines":null})",
         F::invalid_type},
        {R"({"old_start":0,"old_count":0,"new_start":0,"new_count":0})", F::missing_field},
        {R"([0,0,0,0])", F::invalid_length},
        {R"([0,0,0,0,[],1])", F::invalid_length},
        {R"({"old_start":0,"old_count":0,"new_start":0,"new_count":5,"lines":[]})",
         {}},  // no relation checked
    });
    // A kind may be written as a plain string or as an object with the kind as its one key and
    // null as its value. Names match exactly, including case. A string that names no kind is an
    // invalid value, while null is an invalid type. The line feed inside a text is accepted at
    // this stage; it is validation that refuses it, with invalid_diff_line.
    expect_reading_cases<DiffLine>({
        {R"({"kind":"addition","text":""})", {}},
        {R"({"text":"x","kind":{"deletion":null}})", {}},
        {R"({"kind":"Addition","text":""})", F::invalid_value},
        {R"({"kind":"added","text":""})", F::invalid_value},
        {R"({"kind":"","text":""})", F::invalid_value},
        {R"({"kind":null,"text":""})", F::invalid_type},
        {R"({"kind":"context","text":"a\nb"})", {}},
        {R"({"kind":"context","text":"","line":3})", F::unknown_field},
        {R"({"kind":"context"})", F::missing_field},
    });
    // The object form of a kind counts only where a kind is expected. At the level of the line its
    // key is just an unknown field, and that is reported ahead of the missing `kind` and `text`.
    EXPECT_EQ(json::read_text<DiffLine>(R"({"deletion":null})").error().failure, F::unknown_field);
    EXPECT_NE((DiffLine{DiffLineKind::addition, "x"}), (DiffLine{DiffLineKind::deletion, "x"}));
}

// The sample's added file has no old side, so it shows how absent values are written, along with
// the field order of both forms and a full round trip.
TEST(CheckpointRecords, FileDiffForms) {
    const auto added = sample_comparison().files[added_file];
    const std::string text = json::to_text(added);
    // Absent optionals are written as explicit nulls instead of being dropped, so the text form
    // has the same keys for each kind of file.
    EXPECT_TRUE(
        text.starts_with(R"({"old_path":null,"new_path":"src/new file.txt","old_oid":null,)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(]}],"old_no_newline":false,"new_no_newline":true})")) << text;
    EXPECT_EQ(json::read_text<FileDiff>(text), added);

    // Iterating the value yields its keys in sorted order, which is why `binary` comes first here
    // although the text form opens with `old_path`.
    const auto value = json::to_value(added);
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"binary", "hunks", "new_mode", "new_no_newline",
                                              "new_oid", "new_path", "old_mode", "old_no_newline",
                                              "old_oid", "old_path", "status"}));

    FileDiff tabbed = added;
    // In a path, too, only the quote and the tab gain a backslash; the slash and é go out
    // unchanged.
    tabbed.new_path = "a\"b\tc/é";
    EXPECT_NE(json::to_text(tabbed).find(R"("new_path":"a\"b\tc/é")"), std::string::npos);
}

// Covers which fields of a file may be left out, in object and in array form, and which failure is
// reported when an input has more than one fault.
TEST(CheckpointRecords, FileDiffReadingRules) {
    // These three fields are the whole required set. Paths, object ids and modes fall back to
    // absent, and the two newline flags fall back to false, so the rows can add a single field in
    // front of this text and test it alone.
    const std::string rest = R"("status":"added","binary":false,"hunks":[])";
    // Reading checks shape, not meaning: status `copied`, mode 100600 and object id ABC all pass
    // here, though validation has codes against such values. A flag may be missing but not null. A
    // repeated key fails even if its first value was null. Arrays may stop after `hunks`, so 9, 10
    // and 11 elements pass, while 8 and 12 do not.
    expect_reading_cases<FileDiff>({
        {"{" + rest + "}", {}},
        {R"({"new_path":null,)" + rest + "}", {}},
        {R"({"status":"copied","binary":false,"hunks":[],"old_mode":"100600","new_oid":"ABC"})",
         {}},
        {R"({"binary":false,"hunks":[]})", F::missing_field},
        {R"({"status":"added","hunks":[]})", F::missing_field},
        {R"({"status":"added","binary":false})", F::missing_field},
        {R"({"mode":"100644",)" + rest + "}", F::unknown_field},
        {R"({"old_path":null,"old_path":"a",)" + rest + "}", F::duplicate_field},
        {R"({"status":"added","binary":null,"hunks":[]})", F::invalid_type},
        {R"({"old_no_newline":null,)" + rest + "}", F::invalid_type},
        {R"({"status":"added","binary":"false","hunks":[]})", F::invalid_type},
        {R"({"status":"added","binary":false,"hunks":{}})", F::invalid_type},
        {R"({"old_path":1,)" + rest + "}", F::invalid_type},
        {R"([null,"a",null,null,null,null,"added",false,[]])", {}},
        {R"([null,"a",null,null,null,null,"added",false,[],true])", {}},
        {R"([null,"a",null,null,null,null,"added",false,[],true,false])", {}},
        {R"([null,"a",null,null,null,null,"added",false])", F::invalid_length},
        {R"([null,"a",null,null,null,null,"added",false,[],true,false,true])", F::invalid_length},
    });
    // This input has a wrong type and also lacks `status` and `hunks`. The type error wins,
    // because missing fields can only be known once the whole object has been read.
    const auto none = json::read_text<FileDiff>(R"({"binary":1})");
    EXPECT_EQ(none.error().failure, F::invalid_type);
    // With nothing given, the field named is `status`: the ones declared before it are optional,
    // so it is the first whose absence is an error.
    const auto missing_all = json::read_text<FileDiff>("{}");
    EXPECT_EQ(missing_all.error().message(), "missing field: `status`");
    // The message speaks of all 11 elements, even though an array of 9 is enough to be read.
    const auto short_array = json::read_text<FileDiff>("[]");
    EXPECT_NE(short_array.error().message().find("struct FileDiff with 11 elements"),
              std::string::npos);
    const auto not_object = json::read_text<FileDiff>("true");
    EXPECT_NE(not_object.error().message().find("struct FileDiff"), std::string::npos);

    const auto flags = json::read_text<FileDiff>("{" + rest + "}");
    // The assertion ends the test on a failed read, before the result is dereferenced below.
    ASSERT_TRUE(flags);
    EXPECT_FALSE(flags->old_no_newline);
    EXPECT_NE(json::to_text(*flags).find(R"("old_no_newline":false,"new_no_newline":false)"),
              std::string::npos);

    // An empty mode and an absent mode are different states and must not compare equal, since an
    // absent one says that the file has no such side.
    FileDiff empty_mode = *flags;
    empty_mode.new_mode = "";
    EXPECT_NE(empty_mode, *flags);
}

// Snapshots must survive both routes, through text and through a value. The first key tells the
// forms apart: `task` is declared first, but `previous` sorts before it.
TEST(CheckpointRecords, ComparisonAndSnapshotForms) {
    const auto snapshot = sample_snapshot();
    const std::string text = json::to_text(snapshot);
    EXPECT_TRUE(text.starts_with(R"({"task":{"base_revision":")"));
    EXPECT_EQ(json::read_text<CheckpointSnapshot>(text), snapshot);
    EXPECT_EQ(json::read_value<CheckpointSnapshot>(json::to_value(snapshot)), snapshot);
    const std::string value = json::value_text(snapshot);
    EXPECT_TRUE(value.starts_with(R"({"previous":{"base_revision":")"));
    // The sorted dump of the text form is the value form.
    EXPECT_EQ(json::dump(json::to_nlohmann(*json::parse(text))), value);

    // A snapshot without a previous comparison writes null for it. On reading, an object may carry
    // that null or omit the key, but an array needs the null in its place, as the length row in
    // the reading rules shows.
    CheckpointSnapshot first{sample_comparison(), std::nullopt};
    EXPECT_TRUE(json::to_text(first).ends_with(R"(,"previous":null})"));
    EXPECT_TRUE(json::value_text(first).starts_with(R"({"previous":null,"task":)"));
    const std::string task_text = json::to_text(first.task);
    EXPECT_EQ(json::read_text<CheckpointSnapshot>(R"({"task":)" + task_text + "}"), first);
    EXPECT_EQ(json::read_text<CheckpointSnapshot>("[" + task_text + ",null]"), first);
    EXPECT_NE(first, snapshot);

    // Equality depends on the order of the files: the same files in another order make a different
    // snapshot.
    auto reordered = snapshot;
    std::swap(reordered.task.files[0], reordered.task.files[1]);
    EXPECT_NE(reordered, snapshot);
}

// Failures inside nested records surface unchanged from the outer read: a file without `hunks`
// makes the whole comparison fail with missing_field.
TEST(CheckpointRecords, ComparisonAndSnapshotReadingRules) {
    const std::string comparison = R"({"base_revision":"a","head_revision":"b","files":[]})";
    expect_reading_cases<DiffComparison>({
        {comparison, {}},
        {R"(["a","b",[]])", {}},
        {R"(["a","b"])", F::invalid_length},
        {R"({"base_revision":"a","head_revision":"b"})", F::missing_field},
        {R"({"base_revision":"a","head_revision":"b","files":[{"status":"added","binary":false}]})",
         F::missing_field},
    });
    // Only `previous` may be left out. The array of three is a well-formed comparison, but a
    // snapshot has two elements, so it is refused on length before its contents matter.
    expect_reading_cases<CheckpointSnapshot>({
        {R"({"task":)" + comparison + "}", {}},
        {R"({"previous":null,"task":)" + comparison + "}", {}},
        {R"({"task":)" + comparison + R"(,"extra":1})", F::unknown_field},
        {R"({"task":)" + comparison + R"(,"task":)" + comparison + "}", F::duplicate_field},
        {R"({"previous":null})", F::missing_field},
        {R"(["a","b",[]])", F::invalid_length},
        {"[" + comparison + "]", F::invalid_length},
    });
}

// These two records are read from a parsed value instead of text. The test covers their optional
// fields, their integer ranges and the array form.
TEST(CheckpointRecords, SummaryAndContextLineFromAValue) {
    // Several values are odd on purpose of the rule: identifiers and hashes are read as plain
    // strings, the sequence is signed and may be -1, and file_count takes 18446744073709551615,
    // the largest unsigned 64-bit number.
    auto summary = nlohmann::json::parse(R"({"id":"i","workspace_id":"not a uuid","task_id":"t",
        "repository_id":"r","repository_key":"k","repository_name":"","base_revision":"b",
        "head_revision":"h","content_hash":"xyz","created_sequence":-1,"created_at":"2026",
        "publisher_user_id":"u","publisher_device_id":"d","file_count":18446744073709551615,
        "additions":0,"deletions":0})");
    auto read = json::read_value<CheckpointSummary>(summary);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->previous_id, std::nullopt);
    EXPECT_EQ(read->created_sequence, -1);
    summary["previous_id"] = nullptr;
    EXPECT_EQ(json::read_value<CheckpointSummary>(summary)->previous_id, std::nullopt);
    summary["previous_id"] = "p";
    EXPECT_EQ(json::read_value<CheckpointSummary>(summary)->previous_id, "p");

    // Each pair replaces or adds one field in an otherwise readable summary. 9223372036854775808
    // is one above the signed 64-bit maximum, 2.0 is a floating-point number despite its whole
    // value, `created_at` has no null form, and `snapshot` is a key the summary does not know.
    const std::vector<std::pair<std::string, nlohmann::json>> breaks = {
        {"created_sequence", nlohmann::json::parse("9223372036854775808")},
        {"file_count", -1},
        {"file_count", 2.0},
        {"additions", "1"},
        {"created_at", nullptr},
        {"snapshot", nlohmann::json::object()},
    };
    for (const auto& [key, bad] : breaks) {
        // A fresh copy for each pair keeps one break from hiding the effect of the next.
        auto broken = summary;
        broken[key] = bad;
        EXPECT_FALSE(json::read_value<CheckpointSummary>(broken)) << key << " " << bad.dump();
    }
    auto without = summary;
    without.erase("created_at");
    EXPECT_EQ(json::read_value<CheckpointSummary>(without).error().failure, F::missing_field);

    // A JSON object iterates in sorted order, so the elements are collected by the declared field
    // names, the order that the array form relies on. `previous_id` was set to "p" above, so each
    // name finds a value.
    std::vector<nlohmann::json> as_array;
    for (const auto name : CheckpointSummary::json_fields().names())
        as_array.push_back(summary[std::string(name)]);
    EXPECT_EQ(json::read_value<CheckpointSummary>(nlohmann::json(as_array)),
              json::read_value<CheckpointSummary>(summary));
    as_array.pop_back();
    EXPECT_EQ(json::read_value<CheckpointSummary>(nlohmann::json(as_array)).error().failure,
              F::invalid_length);

    const auto context = [](const char* text) {
        return json::read_value<ContextLine>(nlohmann::json::parse(text));
    };
    EXPECT_EQ(context(R"({"old_line":null,"new_line":7,"kind":"addition","text":"x"})"),
              (ContextLine{std::nullopt, 7u, DiffLineKind::addition, "x"}));
    // Line numbers left out read the same as null ones, whereas kind and text have to be present.
    EXPECT_EQ(context(R"({"kind":"context","text":""})"),
              (ContextLine{std::nullopt, std::nullopt, DiffLineKind::context, ""}));
    EXPECT_EQ(context(R"([null,3,"context","t"])"),
              (ContextLine{std::nullopt, 3u, DiffLineKind::context, "t"}));
    EXPECT_FALSE(context(R"({"old_line":4294967296,"kind":"context","text":""})"));
    EXPECT_FALSE(context(R"({"old_line":-1,"kind":"context","text":""})"));
    EXPECT_FALSE(context(R"({"kind":"context"})"));
    EXPECT_FALSE(context(R"({"kind":"context","text":"","extra":0})"));
    EXPECT_FALSE(context(R"([null,3,"context"])"));
}

}  // namespace
}  // namespace checkpoint_records_test
