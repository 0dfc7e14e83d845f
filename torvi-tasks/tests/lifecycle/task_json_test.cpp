/*
 * Checks how the task edit, create and query records are written as JSON and read back. Records go
 * out through to_text or value_text, which are compared with exact text, and come back through
 * read_text or, from an already parsed value, read_value. Reading settles the shape: key names,
 * duplicates, number kinds and whether an integer fits in 64 bits. Ranges and identifier forms are
 * left to validate and canonicalize, so a version of -5 or an identifier "x" is read without an
 * error.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace task_json_test {
namespace {

namespace json = torvi::json;
using namespace torvi_tasks::lifecycle;

const std::string kUser = "6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kRelease = "3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f";

// Record does not appear in the parameter, so it cannot be deduced and callers have to name it.
// The failing text is printed, because one call covers many texts.
template <typename Record>
void expect_unreadable(std::initializer_list<std::string> texts) {
    for (const auto& text : texts) {
        EXPECT_FALSE(json::read_text<Record>(text).has_value()) << text;
    }
}

TEST(TaskEditJson, BothFormsAndReadingBack) {
    // The values are picked to be easy to lose: a quote and a line feed that need escapes, an
    // empty text, an absent reason, and an identifier in upper case without hyphens, which has to
    // come back exactly as given and not in canonical form.
    const TaskEdit edit{3,      "Ship \"it\"", "line\nnext", "", "6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B",
                        TaskStatus::in_review, std::nullopt};
    const std::string text =
        R"({"expected_version":3,"title":"Ship \"it\"","description":"line\nnext",)"
        R"("acceptance_criteria":"","assignee_user_id":"6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B",)"
        R"("status":"in_review","blocked_reason":null})";
    EXPECT_EQ(json::to_text(edit), text);
    // The text form follows its own key order, starting with "expected_version", while the value
    // form comes out sorted by key, as nlohmann's default object stores it. The absent reason is
    // written as null in both.
    EXPECT_EQ(json::value_text(edit),
              R"({"acceptance_criteria":"","assignee_user_id":"6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B",)"
              R"("blocked_reason":null,"description":"line\nnext","expected_version":3,)"
              R"("status":"in_review","title":"Ship \"it\""})");
    EXPECT_EQ(json::read_text<TaskEdit>(text), edit);
    EXPECT_EQ(json::read_value<TaskEdit>(json::to_value(edit)), edit);

    // The same edit without "blocked_reason", in another key order, with the
    // status in its object form, and as a seven-element array.
    const std::string equivalents[] = {
        R"({"blocked_reason":null,"status":{"in_review":null},"assignee_user_id":"6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B",)"
        R"("acceptance_criteria":"","description":"line\nnext","title":"Ship \"it\"","expected_version":3})",
        R"({"expected_version":3,"title":"Ship \"it\"","description":"line\nnext",)"
        R"("acceptance_criteria":"","assignee_user_id":"6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B","status":"in_review"})",
        R"([3,"Ship \"it\"","line\nnext","","6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B","in_review",null])",
    };
    for (const auto& equivalent : equivalents) {
        EXPECT_EQ(json::read_text<TaskEdit>(equivalent), edit) << equivalent;
    }
    // An empty reason and an absent one are different values, and the round trip must keep them
    // apart: "" is written as a string and must not come back as nullopt.
    TaskEdit blocked = edit;
    blocked.status = TaskStatus::blocked;
    blocked.blocked_reason = "";
    EXPECT_EQ(json::read_text<TaskEdit>(json::to_text(blocked)), blocked);
}

TEST(TaskEditJson, ReadingRejects) {
    // The head ends in a comma with the object still open, so each case supplies
    // "expected_version" and the closing brace. A case that adds another "title" therefore repeats
    // a key.
    const std::string head = R"({"title":"t","description":"","acceptance_criteria":"",)"
                             R"("assignee_user_id":"u","status":"todo",)";
    // The version must be an integer token that fits in a signed 64-bit number: 2^63, 1.0, 1e0 and
    // "1" all fail. Unknown keys, repeated keys, a missing status and a null title fail too. The
    // array form needs exactly seven elements, so six are refused even though the object form may
    // leave out "blocked_reason".
    expect_unreadable<TaskEdit>({
        head + R"("expected_version":9223372036854775808})",
        head + R"("expected_version":1.0})",
        head + R"("expected_version":1e0})",
        head + R"("expected_version":"1"})",
        head + R"("expected_version":1,"group":null})",
        head + R"("expected_version":1,"blocked_reason":null,"blocked_reason":null})",
        head + R"("expected_version":1,"title":"again"})",
        R"({"expected_version":1,"title":"t","description":"","acceptance_criteria":"","assignee_user_id":"u"})",
        R"({"expected_version":1,"title":null,"description":"","acceptance_criteria":"","assignee_user_id":"u","status":"todo"})",
        R"([1,"t","","","u","todo"])",
        R"([1,"t","","","u","todo",null,null])",
    });
    // Status names are matched exactly, including case and the underscore. The object form takes
    // one name with null as its value, so a value of 1 or a second name is refused.
    for (const char* status : {"\"Todo\"", "\"in-review\"", "\"archived\"", "{\"in_review\":1}",
                               "{\"todo\":null,\"done\":null}", "null"}) {
        const std::string text = R"({"expected_version":1,"title":"t","description":"",)"
                                 R"("acceptance_criteria":"","assignee_user_id":"u","status":)" +
                                 std::string(status) + "}";
        EXPECT_FALSE(json::read_text<TaskEdit>(text).has_value()) << status;
    }
    // The same head with a valid integer is readable, which shows that the refusals above come
    // from what was added to it. The negative number passes here because its range is checked in
    // validate.
    EXPECT_TRUE(json::read_text<TaskEdit>(head + R"("expected_version":-1})").has_value());
}

TEST(TaskCreateJson, ValueFormLeavesOutEmptyDescriptionAndAbsentGroup) {
    const TaskCreate plain{"Write the brief", kUser, "", std::nullopt};
    // Both forms of this record have sorted keys, so "assignee_user_id" precedes "title" although
    // the title is the first field. The empty description and the absent group leave no key
    // behind.
    EXPECT_EQ(json::to_text(plain),
              R"({"assignee_user_id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","title":"Write the brief"})");
    EXPECT_EQ(json::value_text(plain), json::to_text(plain));

    const TaskCreate grouped{"Write the brief", kUser, "Two\tparts", TaskCreateGroup{kRelease, 4}};
    EXPECT_EQ(json::to_text(grouped),
              R"({"assignee_user_id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","description":"Two\tparts",)"
              R"("group":{"expected_version":4,"release_id":"3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f"},)"
              R"("title":"Write the brief"})");
    // Written on its own, a group starts with "release_id"; inside a task, as above, the sorted
    // order puts "expected_version" first. Code that compares stored text has to keep the two
    // apart.
    EXPECT_EQ(json::to_text(TaskCreateGroup{kRelease, 4}),
              R"({"release_id":"3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f","expected_version":4})");
}

TEST(TaskCreateJson, StoredTextReadsBackEqualAfterARestart) {
    // The second request would not pass validation, with its group id "x" and version -1. Storage
    // must still return it unchanged, along with the leading space, the braces and the CR LF pair.
    for (const TaskCreate& request :
         {TaskCreate{"Plain", kUser, "", std::nullopt},
          TaskCreate{" Lead \"space\"", "{" + kUser + "}", "a\r\nb", TaskCreateGroup{"x", -1}}}) {
        // Written once, kept as text, parsed into a value and read back.
        const std::string stored = json::to_text(request);
        auto restored = json::read_value<TaskCreate>(nlohmann::json::parse(stored));
        // Ends the test before the result is dereferenced below.
        ASSERT_TRUE(restored.has_value()) << restored.error().message();
        EXPECT_EQ(*restored, request);
        // Writing the restored request again gives the same bytes, so the stored text can be
        // compared as text.
        EXPECT_EQ(json::to_text(*restored), stored);
        EXPECT_EQ(json::read_text<TaskCreate>(stored), request);
    }
}

TEST(TaskCreateJson, ReadingRules) {
    const TaskCreate expected{"t", "u", "", std::nullopt};
    // The optional fields may be missing, and in the array form they may be cut from the end, so
    // two, three and four elements all work. An edit is stricter and needs its full array.
    for (const char* text : {R"({"title":"t","assignee_user_id":"u"})",
                             R"({"title":"t","assignee_user_id":"u","group":null})",
                             R"({"title":"t","assignee_user_id":"u","description":""})",
                             R"(["t","u"])", R"(["t","u",""])", R"(["t","u","",null])"}) {
        EXPECT_EQ(json::read_text<TaskCreate>(text), expected) << text;
    }
    // The nested group may be an array too: ["r",2] gives release "r" and version 2.
    EXPECT_EQ(json::read_text<TaskCreate>(R"(["t","u","d",["r",2]])"),
              (TaskCreate{"t", "u", "d", TaskCreateGroup{"r", 2}}));
    // A null description is refused although a null group is accepted, because the description is
    // a plain text whose absent form is a missing key. A fault inside the group, such as a missing
    // version, 1.5 or an extra key, makes the whole task unreadable. Arrays of one or five
    // elements are too short or too long.
    expect_unreadable<TaskCreate>({
        R"({"title":"t","assignee_user_id":"u","description":null})",
        R"({"title":"t","assignee_user_id":"u","status":"todo"})",
        R"({"title":"t"})",
        R"({"assignee_user_id":"u"})",
        R"({"title":"t","assignee_user_id":7})",
        R"({"title":"t","assignee_user_id":"u","group":{"release_id":"r"}})",
        R"({"title":"t","assignee_user_id":"u","group":{"release_id":"r","expected_version":1.5}})",
        R"({"title":"t","assignee_user_id":"u","group":{"release_id":"r","expected_version":1,"x":1}})",
        R"(["t"])",
        R"(["t","u","",null,null])",
        R"("t")",
    });
    EXPECT_FALSE(json::read_text<TaskCreateGroup>(
                     R"({"release_id":"r","expected_version":1,"expected_version":2})")
                     .has_value());
    EXPECT_FALSE(json::read_text<TaskCreateGroup>(R"({"release_id":"r","expected_version":9223372036854775808})")
                     .has_value());
    EXPECT_EQ(json::read_text<TaskCreateGroup>(R"({"expected_version":0,"release_id":"r"})"),
              (TaskCreateGroup{"r", 0}));
}

TEST(TaskQueryJson, FormsAndReadingRules) {
    const TaskQuery revision{TaskQuery::Revision{kUser, 7}};
    // "kind" tells the two alternatives apart, and the other keys are written for a revision
    // alone.
    EXPECT_EQ(json::to_text(revision),
              R"({"kind":"revision","task_id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","version":7})");
    EXPECT_EQ(json::value_text(revision), json::to_text(revision));
    EXPECT_EQ(json::to_text(TaskQuery{TaskQuery::Members{}}), R"({"kind":"members"})");

    // The members form tolerates a "task_id" it has no use for, while the revision form below
    // refuses the unknown key "note".
    EXPECT_EQ(json::read_text<TaskQuery>(R"({"kind":"members","task_id":"x"})"),
              TaskQuery{TaskQuery::Members{}});
    // "kind" comes last here, so a reader must not depend on seeing it before the fields it
    // governs.
    EXPECT_EQ(json::read_text<TaskQuery>(
                  R"({"version":7,"task_id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","kind":"revision"})"),
              revision);
    EXPECT_EQ(json::read_text<TaskQuery>(R"({"kind":"revision","task_id":"x","version":-5})"),
              (TaskQuery{TaskQuery::Revision{"x", -5}}));
    // The kind is matched with its exact case, must be present and may not be repeated. A revision
    // needs both of its fields, with an integer that fits in 64 bits.
    expect_unreadable<TaskQuery>({
        R"({"kind":"revision","task_id":"x","version":3,"note":"x"})",
        R"({"kind":"Members"})",
        R"({"task_id":"x","version":3})",
        R"({"kind":"members","kind":"members"})",
        R"({"kind":"revision","task_id":"x"})",
        R"({"kind":"revision","task_id":"x","version":1.0})",
        R"({"kind":"revision","task_id":"x","version":9223372036854775808})",
        R"({"kind":"revision","task_id":null,"version":1})",
    });
    // 2^63 - 1 is the largest version that can be read, so reading succeeds, and the error then
    // comes from validate, which refuses the identifier "x".
    EXPECT_EQ(json::read_text<TaskQuery>(
                  R"({"kind":"revision","task_id":"x","version":9223372036854775807})")
                  ->validate()
                  .error(),
              "invalid_task_revision");
}

TEST(TaskQueryJson, CanonicalTextIsTheSameForEveryIdentifierForm) {
    const std::string canonical =
        R"({"kind":"revision","task_id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","version":2})";
    for (const char* form : {"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b",
                             "6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B",
                             "{6F1C2B9E-3D4A-4E5F-8A7B-9C0D1E2F3A4B}",
                             "urn:uuid:6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b"}) {
        // The query is not const because canonicalize rewrites the identifier in place. Writing it
        // without that step would keep the form that was given, and equal queries would then
        // differ as text.
        TaskQuery query{TaskQuery::Revision{form, 2}};
        ASSERT_TRUE(query.canonicalize().has_value()) << form;
        EXPECT_EQ(json::to_text(query), canonical) << form;
    }
}

}  // namespace
}  // namespace task_json_test
