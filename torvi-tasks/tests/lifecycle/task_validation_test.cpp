/*
 * Checks the rules that task edits, creation requests and queries must meet, and which error code
 * comes back when several are broken at once. For edits and creation requests, expect_codes starts
 * from a valid record, applies one case's change to a fresh copy and compares the outcome of
 * validate with the expected code. Queries are tested apart, since canonicalize may rewrite them:
 * it must leave a refused query untouched and bring accepted identifier forms to one spelling.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace task_validation_test {
namespace {

using namespace torvi_tasks::lifecycle;

// Already in canonical form, lower case with hyphens and 36 characters long, so the tests can use
// it both as input and as the expected result.
const std::string kUser = "6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b";
// One character in three bytes, which shows that title limits count bytes: 80 of them fill the 240
// bytes allowed, and one more "x" is too long.
const std::string kEuro = "\xE2\x82\xAC";
// The no-break space, U+00A0. It is not an ASCII space, so a check for blank text that looks only
// at ASCII would let it through as a title.
const std::string kNbsp = "\xC2\xA0";
// The control character U+0085, encoded in two bytes. A test for bytes below 0x20 or equal to 0x7F
// does not find it.
const std::string kNel = "\xC2\x85";

// The length of the result is the piece's size in bytes times the count, so repeat("a\n", 512) is
// 1024 bytes long.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

template <typename Record>
struct Case {
    const char* name;
    // Gets a copy of the valid record and alters it in place. The cases pass generic lambdas,
    // whose auto& becomes Record& here.
    std::function<void(Record&)> change;
    // The code validate must return, or nullopt when the changed record is still valid. The view
    // does not own its text, so it has to point at something that outlives the case, as the string
    // literals below do.
    std::optional<std::string_view> code;
};

template <typename Record>
void expect_codes(const Record& valid, const std::vector<Case<Record>>& cases) {
    // If the starting record were itself invalid, its own fault could hide the one a case
    // introduces, so nothing else is tried.
    ASSERT_TRUE(valid.validate().has_value());
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        Record record = valid;
        c.change(record);
        const Record before = record;
        auto result = record.validate();
        // Validation only judges: it may not trim or normalise the record on the way.
        EXPECT_EQ(record, before) << c.name;
        if (c.code) {
            // This must stop on a mismatch, because error() on the next line is meaningful only
            // for a failed result. The return also skips the cases that remain.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.code) << c.name;
        } else {
            // The streamed part is evaluated only when the check fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        }
    }
}

// The cases named "wins over" break two rules at once and fix the order in which they are
// reported: the version comes before the title, and the title before the assignee. Moving a check
// in validate would change the code a caller receives.
TEST(TaskEditValidation, FirstBrokenRuleInOrder) {
    const TaskEdit valid{1, "Title", "", "", kUser, TaskStatus::todo, std::nullopt};
    using C = Case<TaskEdit>;
    // Limits are tested on both sides: 240 bytes for the title, 4096 for description and criteria,
    // 1024 for the blocked reason. Titles may not contain tabs or line feeds, while the longer
    // texts may contain tab, CR and LF but not NUL, ESC, DEL or U+0085. The NUL case passes a
    // length of 2, since the string would otherwise end before the NUL. A blocked task needs a
    // reason that is not blank, and a done task must have none at all: even an empty one is
    // refused.
    expect_codes<TaskEdit>(
        valid,
        {
            C{"version 0", [](auto& e) { e.expected_version = 0; }, "invalid_task_version"},
            C{"version -1", [](auto& e) { e.expected_version = -1; }, "invalid_task_version"},
            C{"version max", [](auto& e) { e.expected_version = INT64_MAX; }, std::nullopt},
            C{"version 0 wins over blank title",
              [](auto& e) { e.expected_version = 0, e.title = " "; }, "invalid_task_version"},
            C{"title 240", [](auto& e) { e.title = repeat(kEuro, 80); }, std::nullopt},
            C{"title 241", [](auto& e) { e.title = repeat(kEuro, 80) + "x"; }, "invalid_task_title"},
            C{"title spaces", [](auto& e) { e.title = "   "; }, "invalid_task_title"},
            C{"title no-break spaces", [](auto& e) { e.title = kNbsp + kNbsp; },
              "invalid_task_title"},
            C{"title tab", [](auto& e) { e.title = "a\tb"; }, "invalid_task_title"},
            C{"title line feed", [](auto& e) { e.title = "a\nb"; }, "invalid_task_title"},
            C{"title leading space", [](auto& e) { e.title = " a"; }, std::nullopt},
            C{"blank title wins over bad assignee",
              [](auto& e) { e.title = "", e.assignee_user_id = "x"; }, "invalid_task_title"},
            C{"description blank", [](auto& e) { e.description = " \t\r\n"; }, std::nullopt},
            C{"description 4096", [](auto& e) { e.description = repeat("a", 4096); },
              std::nullopt},
            C{"description 4097", [](auto& e) { e.description = repeat("a", 4097); },
              "invalid_task_description"},
            C{"description NUL", [](auto& e) { e.description = std::string("a\0", 2); },
              "invalid_task_description"},
            C{"description ESC", [](auto& e) { e.description = "\x1B"; },
              "invalid_task_description"},
            C{"description DEL", [](auto& e) { e.description = "\x7F"; },
              "invalid_task_description"},
            C{"description NEL", [](auto& e) { e.description = kNel; },
              "invalid_task_description"},
            C{"criteria 4097", [](auto& e) { e.acceptance_criteria = repeat("a", 4097); },
              "invalid_acceptance_criteria"},
            C{"criteria NEL", [](auto& e) { e.acceptance_criteria = kNel; },
              "invalid_acceptance_criteria"},
            C{"criteria lines", [](auto& e) { e.acceptance_criteria = "a\r\nb\tc"; },
              std::nullopt},
            C{"assignee upper", [](auto& e) { e.assignee_user_id = "6F1C2B9E3D4A4E5F8A7B9C0D1E2F3A4B"; },
              std::nullopt},
            C{"assignee urn",
              [](auto& e) { e.assignee_user_id = "URN:UUID:6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b"; },
              std::nullopt},
            C{"assignee empty", [](auto& e) { e.assignee_user_id = ""; }, "invalid_assignee"},
            C{"assignee trailing space", [](auto& e) { e.assignee_user_id = kUser + " "; },
              "invalid_assignee"},
            C{"assignee letter g",
              [](auto& e) { e.assignee_user_id = "6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4g"; },
              "invalid_assignee"},
            C{"blocked without reason", [](auto& e) { e.status = TaskStatus::blocked; },
              "invalid_blocked_reason"},
            C{"blocked empty reason",
              [](auto& e) { e.status = TaskStatus::blocked, e.blocked_reason = ""; },
              "invalid_blocked_reason"},
            C{"blocked spaces",
              [](auto& e) { e.status = TaskStatus::blocked, e.blocked_reason = "  "; },
              "invalid_blocked_reason"},
            C{"blocked 1024",
              [](auto& e) { e.status = TaskStatus::blocked, e.blocked_reason = repeat("a\n", 512); },
              std::nullopt},
            C{"blocked 1025",
              [](auto& e) { e.status = TaskStatus::blocked, e.blocked_reason = repeat("a", 1025); },
              "invalid_blocked_reason"},
            C{"blocked ESC",
              [](auto& e) { e.status = TaskStatus::blocked, e.blocked_reason = "a\x1B"; },
              "invalid_blocked_reason"},
            C{"done with empty reason",
              [](auto& e) { e.status = TaskStatus::done, e.blocked_reason = ""; },
              "invalid_blocked_reason"},
            C{"done with reason", [](auto& e) { e.status = TaskStatus::done, e.blocked_reason = "x"; },
              "invalid_blocked_reason"},
            C{"in review", [](auto& e) { e.status = TaskStatus::in_review; }, std::nullopt},
        });
}

TEST(TaskCreateValidation, FirstBrokenRuleInOrder) {
    const TaskCreate valid{"Title", kUser, "", std::nullopt};
    using C = Case<TaskCreate>;
    // The same title and description limits apply as for an edit. Here the title is reported
    // before the description, and the assignee before the group. "title 241 of spaces" is 240
    // spaces and an "a", so it is not blank and fails on length alone. Dropping the first
    // character of the user id leaves 35. A group has a single code for both of its faults, a
    // version below 1 and an identifier that is no UUID.
    expect_codes<TaskCreate>(
        valid,
        {
            C{"title 240", [](auto& t) { t.title = repeat(kEuro, 80); }, std::nullopt},
            C{"title 241", [](auto& t) { t.title = repeat(kEuro, 80) + "x"; }, "invalid_task_title"},
            C{"title 241 of spaces", [](auto& t) { t.title = repeat(" ", 240) + "a"; },
              "invalid_task_title"},
            C{"title empty", [](auto& t) { t.title = ""; }, "invalid_task_title"},
            C{"title no-break spaces", [](auto& t) { t.title = kNbsp; }, "invalid_task_title"},
            C{"title tab", [](auto& t) { t.title = "a\tb"; }, "invalid_task_title"},
            C{"blank title wins over long description",
              [](auto& t) { t.title = " ", t.description = repeat("a", 5000); },
              "invalid_task_title"},
            C{"description lines", [](auto& t) { t.description = " \t\r\n"; }, std::nullopt},
            C{"description 4097", [](auto& t) { t.description = repeat("a", 4097); },
              "invalid_task_description"},
            C{"description DEL", [](auto& t) { t.description = "\x7F"; },
              "invalid_task_description"},
            C{"assignee braces", [](auto& t) { t.assignee_user_id = "{" + kUser + "}"; },
              std::nullopt},
            C{"assignee 35", [](auto& t) { t.assignee_user_id = kUser.substr(1); },
              "invalid_assignee"},
            C{"group valid",
              [](auto& t) { t.group = TaskCreateGroup{kUser, 1}; }, std::nullopt},
            C{"group version 0", [](auto& t) { t.group = TaskCreateGroup{kUser, 0}; },
              "invalid_task_group"},
            C{"group version -1", [](auto& t) { t.group = TaskCreateGroup{kUser, -1}; },
              "invalid_task_group"},
            C{"group id", [](auto& t) { t.group = TaskCreateGroup{"release", 1}; },
              "invalid_task_group"},
            C{"bad assignee wins over bad group",
              [](auto& t) { t.assignee_user_id = "", t.group = TaskCreateGroup{"", 0}; },
              "invalid_assignee"},
        });
}

TEST(TaskQueryValidation, RevisionRulesAndCanonicalForm) {
    struct QueryCase {
        TaskQuery query;
        std::optional<std::string_view> code;
    };
    // Versions run from 1 to INT64_MAX. A bad version and a bad identifier share one code, and the
    // members query has nothing to check.
    const QueryCase cases[] = {
        {TaskQuery{TaskQuery::Members{}}, std::nullopt},
        {TaskQuery{TaskQuery::Revision{kUser, 1}}, std::nullopt},
        {TaskQuery{TaskQuery::Revision{kUser, INT64_MAX}}, std::nullopt},
        {TaskQuery{TaskQuery::Revision{kUser, 0}}, "invalid_task_revision"},
        {TaskQuery{TaskQuery::Revision{kUser, -5}}, "invalid_task_revision"},
        {TaskQuery{TaskQuery::Revision{"x", 3}}, "invalid_task_revision"},
    };
    for (const auto& c : cases) {
        TaskQuery query = c.query;
        // Works on a copy, so that c.query stays available for the comparison below.
        auto result = query.canonicalize();
        // Both functions must agree: a query is valid exactly when no code is expected, whether or
        // not canonicalize has already run on it.
        EXPECT_EQ(query.validate().has_value(), !c.code);
        if (c.code) {
            EXPECT_EQ(result.error(), *c.code);
            // A refused query must come back as it was, with no field partly rewritten.
            EXPECT_EQ(query, c.query);
        }
    }
}

TEST(TaskQueryValidation, EveryIdentifierFormCanonicalises) {
    for (const std::string& form :
         {kUser, std::string("6F1C2B9E-3D4A-4E5F-8A7B-9C0D1E2F3A4B"),
          std::string("6f1c2b9e3d4a4e5f8a7b9c0d1e2f3a4b"), "{" + kUser + "}",
          std::string("URN:UUID:6F1C2B9E-3D4A-4E5F-8A7B-9C0D1E2F3A4B")}) {
        TaskQuery query{TaskQuery::Revision{form, 7}};
        ASSERT_TRUE(query.canonicalize().has_value()) << form;
        // The version 7 has to survive while the identifier is rewritten to lower case with
        // hyphens.
        EXPECT_EQ(query, (TaskQuery{TaskQuery::Revision{kUser, 7}})) << form;
        // A second run must succeed and change nothing, so callers may canonicalize a query that
        // already has the canonical form.
        ASSERT_TRUE(query.canonicalize().has_value());
        EXPECT_EQ(query, (TaskQuery{TaskQuery::Revision{kUser, 7}}));
    }
}

}  // namespace
}  // namespace task_validation_test
