/*
 * Pins down how release plan changes, requests, queries and service replies are written to and
 * read from JSON. to_text keeps the declared field order while value_text sorts the keys, so both
 * are compared as exact strings. Reading is checked with texts that must give a known value and
 * texts that must be refused. Reading settles shape and type but leaves ranges and pairings to
 * validate(), which is why a few texts read successfully and are then expected to fail validation.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/releases/release_records.h"

namespace release_json_test {
namespace {

namespace json = torvi::json;
using namespace torvi_tasks::releases;
using Mutation = ReleaseMutation;
using Query = ReleaseQuery;

// A disposition is written as a bare name, but reading also takes an object whose single key is
// the name and whose payload is null or empty. A whole record may likewise come as an array of its
// values in declared order.
TEST(PlanChangeJson, FormsAndDispositionReading) {
    const PlanChange change{"t", Disposition::deferred, "Later"};
    EXPECT_EQ(json::to_text(change), R"({"task_id":"t","disposition":"deferred","reason":"Later"})");
    EXPECT_EQ(json::value_text(change), R"({"disposition":"deferred","reason":"Later","task_id":"t"})");
    for (const char* text : {R"({"task_id":"t","disposition":{"removed":null},"reason":""})",
                             R"({"task_id":"t","disposition":{"removed":{}},"reason":""})",
                             R"(["t",{"removed":{}},""])", R"({"reason":"","disposition":"removed","task_id":"t"})"}) {
        EXPECT_EQ(json::read_text<PlanChange>(text), (PlanChange{"t", Disposition::removed, ""})) << text;
    }
    // The reason may be empty but not left out, disposition names are case-sensitive, a payload
    // under the name must carry nothing, and unknown or repeated keys are refused rather than
    // ignored.
    for (const char* text : {
             R"({"task_id":"t","disposition":"deferred"})",
             R"({"task_id":"t","disposition":"archived","reason":""})",
             R"({"task_id":"t","disposition":null,"reason":""})",
             R"({"task_id":"t","disposition":"Planned","reason":""})",
             R"({"task_id":"t","disposition":{"removed":1},"reason":""})",
             R"({"task_id":"t","disposition":{"removed":{"x":null}},"reason":""})",
             R"({"task_id":"t","disposition":"planned","reason":"","extra":1})",
             R"({"task_id":"t","disposition":"planned","reason":"","reason":""})",
         }) {
        EXPECT_FALSE(json::read_text<PlanChange>(text).has_value()) << text;
    }
    // Only a plan change takes the empty-object form.
    EXPECT_FALSE(json::read_text<PlanLink>(R"({"task_id":"t","task_version":1,"disposition":{"removed":{}},"reason":""})")
                     .has_value());
}

TEST(ReleaseMutationJson, TextAndValueForms) {
    // Unset optional fields are written as null, not dropped. The raw strings below hold a
    // backslash and an n, the escaped form of the line feed in this body.
    const Mutation whole_release{Mutation::Comment{"r", 2, std::nullopt, std::nullopt, "Hi\n"}};
    EXPECT_EQ(json::to_text(whole_release),
              R"({"kind":"comment","release_id":"r","plan_version":2,"task_id":null,"task_version":null,"body":"Hi\n"})");
    EXPECT_EQ(json::value_text(whole_release),
              R"({"body":"Hi\n","kind":"comment","plan_version":2,"release_id":"r","task_id":null,"task_version":null})");
    const Mutation update{Mutation::UpdatePlan{"r", 3, "N", "", {{"t", Disposition::planned, ""}}}};
    EXPECT_EQ(json::to_text(update),
              R"({"kind":"update_plan","release_id":"r","expected_version":3,"name":"N","purpose":"",)"
              R"("changes":[{"task_id":"t","disposition":"planned","reason":""}]})");
    // Sorting reaches into nested records too: inside changes, disposition now comes before
    // task_id.
    EXPECT_EQ(json::value_text(update),
              R"({"changes":[{"disposition":"planned","reason":"","task_id":"t"}],"expected_version":3,)"
              R"("kind":"update_plan","name":"N","purpose":"","release_id":"r"})");
    const Mutation imported{Mutation::ImportPlan{"ns", "key", "N", "P", {"a", "b"}}};
    EXPECT_EQ(json::value_text(imported),
              R"({"kind":"import_plan","name":"N","purpose":"P","source_key":"key","source_namespace":"ns","task_ids":["a","b"]})");
    // Both round trips must give back an equal request, so a field lost or mixed up in only one
    // direction shows here.
    for (const Mutation& request : {whole_release, update, imported}) {
        EXPECT_EQ(json::read_text<Mutation>(json::to_text(request)), request);
        EXPECT_EQ(json::read_value<Mutation>(json::to_value(request)), request);
    }
}

TEST(ReleaseMutationJson, ReadingRules) {
    // The kind may come last, so the reader cannot count on seeing it before the other fields. The
    // missing task_id and task_version read as unset.
    EXPECT_EQ(json::read_text<Mutation>(R"({"body":"b","plan_version":1,"release_id":"r","kind":"comment"})"),
              (Mutation{Mutation::Comment{"r", 1, std::nullopt, std::nullopt, "b"}}));
    EXPECT_EQ(json::read_text<Mutation>(R"(["comment","r",1,"t",2,"b"])"),
              (Mutation{Mutation::Comment{"r", 1, "t", 2, "b"}}));
    // Version -1 and an empty name read without error; validate() is what refuses them.
    EXPECT_EQ(json::read_text<Mutation>(R"({"kind":"update_plan","release_id":"r","expected_version":-1,)"
                                        R"("name":"","purpose":"","changes":[{"task_id":"x","disposition":{"removed":{}},"reason":""}]})"),
              (Mutation{Mutation::UpdatePlan{"r", -1, "", "", {{"x", Disposition::removed, ""}}}}));
    // A field of another kind counts as unknown, so task_id spoils an update_plan. 1.0 is refused
    // for an integer although its value is whole. The last text leaves out the two optional
    // entries: an array has no names to tell which are missing, so their places must be filled.
    for (const char* text : {
             R"({"kind":"comment","release_id":"r","plan_version":1})",
             R"({"kind":"update_plan","release_id":"r","expected_version":1,"name":"","purpose":"","changes":[],"task_id":"t"})",
             R"({"release_id":"r","plan_version":1,"body":"b"})",
             R"({"kind":"note","release_id":"r","plan_version":1,"body":"b"})",
             R"({"kind":"comment","release_id":"r","plan_version":1.0,"body":"b"})",
             R"({"kind":"comment","kind":"comment","release_id":"r","plan_version":1,"body":"b"})",
             R"({"kind":"comment","release_id":null,"plan_version":1,"body":"b"})",
             R"({"kind":"import_plan","source_namespace":"n","source_key":"k","name":"","purpose":"","task_ids":[1]})",
             R"(["comment","r",1,"b"])",
         }) {
        EXPECT_FALSE(json::read_text<Mutation>(text).has_value()) << text;
    }
}

TEST(ReleaseQueryJson, FormsAreTheServiceBodyAndCacheKey) {
    EXPECT_EQ(json::to_text(Query{Query::List{}}), R"({"kind":"list","before":null,"watermark":null})");
    EXPECT_EQ(json::value_text(Query{Query::List{}}), R"({"before":null,"kind":"list","watermark":null})");
    EXPECT_EQ(json::to_text(Query{Query::Comments{"r", 5, 9}}),
              R"({"kind":"comments","release_id":"r","before":5,"watermark":9})");
    EXPECT_EQ(json::value_text(Query{Query::Comments{"r", 5, 9}}),
              R"({"before":5,"kind":"comments","release_id":"r","watermark":9})");
    EXPECT_EQ(json::value_text(Query{Query::Detail{"r", std::nullopt}}),
              R"({"kind":"detail","plan_version":null,"release_id":"r"})");
    // The ids stay as given, b before a. Sorting them is the work of canonicalize(), not of the
    // writer.
    EXPECT_EQ(json::to_text(Query{Query::Memberships{{"b", "a"}}}),
              R"({"kind":"memberships","task_ids":["b","a"]})");

    EXPECT_EQ(json::read_text<Query>(R"({"release_id":"r","before":null,"kind":"comments"})"),
              (Query{Query::Comments{"r", std::nullopt, std::nullopt}}));
    EXPECT_EQ(json::read_text<Query>(R"(["detail","r",null])"), (Query{Query::Detail{"r", std::nullopt}}));
    // An empty list has the right shape for this query, so it reads; the count rule refuses it
    // only in validate().
    EXPECT_EQ(json::read_text<Query>(R"({"kind":"memberships","task_ids":[]})")->validate().error(),
              "invalid_membership_task_count");
    for (const char* text : {
             R"({"kind":"list","before":1,"watermark":0,"page":1})",
             R"({"kind":"List"})",
             R"({"kind":"detail"})",
             R"({"kind":"memberships","task_ids":null})",
             R"({"kind":"detail","release_id":"r","plan_version":1.5})",
             R"({"kind":"list","kind":"list"})",
             R"({"kind":"comments","release_id":"r","before":1})",
         }) {
        // The last one reads (a missing watermark is absent): checked below.
        if (std::string_view(text).find("\"before\":1}") != std::string_view::npos) {
            // A before without its watermark is half a pair, which validate() refuses. The search
            // matches this text alone, since the first one has a comma after its before value.
            EXPECT_EQ(json::read_text<Query>(text)->validate().error(), "invalid_release_pagination");
            continue;
        }
        EXPECT_FALSE(json::read_text<Query>(text).has_value()) << text;
    }
}

TEST(ReleaseRecordsJson, ServiceReplies) {
    // The reply is pasted together from pieces: head ends with a comma and stays open, source has
    // no comma at either end, and each use supplies the rest and the closing brace.
    const std::string source = R"("import_source":{"namespace":"linear","key":"PLAN-1"})";
    // The plan_version of -1 and the updated_at text x both read, so a reply is checked for types,
    // not for sensible values or time formats.
    const std::string head = R"({"id":"r","workspace_id":"w","name":"N","purpose":"","creator_user_id":"u",)"
                             R"("plan_version":-1,"created_sequence":4,"created_at":"2024-01-01T00:00:00Z",)"
                             R"("updated_at":"x",)";
    auto release = json::read_text<Release>(head + source + R"(,"task_count":3})");
    ASSERT_TRUE(release.has_value()) << release.error().message();
    EXPECT_EQ(release->plan_version, -1);
    EXPECT_EQ(release->import_source, (ImportSource{"linear", "PLAN-1"}));
    EXPECT_EQ(release->progress, std::nullopt);
    // A null progress must read the same as a missing one.
    EXPECT_EQ(json::read_text<Release>(head + source + R"(,"task_count":3,"progress":null})"), release);

    // 18446744073709551615 is the largest unsigned 64-bit value. Going through a signed integer or
    // a double would overflow or round it, so this pins an exact unsigned read.
    auto with_progress = json::read_text<Release>(
        head + source +
        R"(,"task_count":18446744073709551615,"progress":{"planned":5,"todo":1,"in_progress":1,"in_review":1,"blocked":1,"done":1}})");
    ASSERT_TRUE(with_progress.has_value()) << with_progress.error().message();
    EXPECT_EQ(with_progress->task_count, UINT64_MAX);
    EXPECT_EQ(with_progress->progress, (ReleaseProgress{5, 1, 1, 1, 1, 1}));

    // Unlike progress, import_source may be neither missing nor null. A negative task_count is
    // refused, and a progress object must have all its counts: here blocked is left out.
    for (const std::string& text : {
             head + R"("task_count":3})",
             head + R"("import_source":null,"task_count":3})",
             head + source + R"(,"task_count":-1})",
             head + source + R"(,"task_count":3,"extra":1})",
             head + source + R"(,"task_count":3,"progress":{"planned":1,"todo":1,"in_progress":0,"in_review":0,"done":0}})",
             head + R"("import_source":{"namespace":"linear"},"task_count":3})",
         }) {
        EXPECT_FALSE(json::read_text<Release>(text).has_value()) << text;
    }

    EXPECT_EQ(json::read_text<ReleasePlan>(R"({"version":2,"name":"N","purpose":"P","links":[]})"),
              (ReleasePlan{2, "N", "P", {}}));
    EXPECT_EQ(json::read_text<ReleasePlan>(
                  R"({"version":2,"name":"N","purpose":"P","links":[["t",3,"removed","gone"]]})"),
              (ReleasePlan{2, "N", "P", {{"t", 3, Disposition::removed, "gone"}}}));
    // A reason may be empty but neither null nor missing, and a link given as an array needs its
    // fourth entry as well.
    for (const char* text : {R"({"version":2,"name":"N","purpose":"P","links":null})",
                             R"({"version":2,"name":"N","purpose":"P","links":[{"task_id":"t","task_version":1,"disposition":"removed","reason":null}]})",
                             R"({"version":2,"name":"N","purpose":"P","links":[{"task_id":"t","task_version":1,"disposition":"removed"}]})",
                             R"({"version":2,"name":"N","purpose":"P","links":[["t",3,"removed"]]})"}) {
        EXPECT_FALSE(json::read_text<ReleasePlan>(text).has_value()) << text;
    }

    // Left without its closing brace so that each check can add the fields it is about.
    const std::string comment = R"({"id":"c","release_id":"r","plan_version":1,"author_user_id":"u",)"
                                R"("body":"b","created_at":"t")";
    EXPECT_EQ(json::read_text<ReleaseComment>(comment + R"(,"sequence":9})"),
              (ReleaseComment{"c", "r", 1, std::nullopt, std::nullopt, std::nullopt, "u", "b", "t", 9}));
    EXPECT_EQ(json::read_text<ReleaseComment>(comment + R"(,"task_id":null,"feedback_id":"f","sequence":9})")
                  ->feedback_id,
              "f");
    EXPECT_FALSE(json::read_text<ReleaseComment>(comment + "}").has_value());
    EXPECT_EQ(json::read_text<ReleaseComment>(R"(["c","r",1,null,null,null,"u","b","t",9])")->sequence, 9);
    // One null short: nine entries where the record has ten, so it is refused instead of shifting
    // the later values.
    EXPECT_FALSE(json::read_text<ReleaseComment>(R"(["c","r",1,null,null,"u","b","t",9])").has_value());
}

}  // namespace
}  // namespace release_json_test
