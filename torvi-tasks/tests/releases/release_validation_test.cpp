/*
 * Checks which release requests and queries are accepted, which error code comes back when several
 * rules are broken at once, and what canonicalize() rewrites. Builders start from a valid request
 * and let a callback change parts of it; tables pair the result with the expected code. Table
 * entries go through validate() and then canonicalize() on the same copy, and the two must agree.
 * Other tests pad requests to an exact JSON size around the 12288-byte limit, or compare rewritten
 * identifiers with their lower-case hyphenated form.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace release_validation_test {
namespace {

using namespace torvi_tasks::releases;
using Mutation = ReleaseMutation;

// The canonical spelling is lower case with hyphens, 36 characters. The Upper and Bare constants
// spell the same two ids differently, so mixing them tests that repeats are found after rewriting.
const std::string kRelease = "3c0f9a3e-8d4b-4c2a-9e1f-5a6b7c8d9e0f";
const std::string kReleaseUpper = "3C0F9A3E-8D4B-4C2A-9E1F-5A6B7C8D9E0F";
const std::string kTask = "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3";
const std::string kTaskBare = "0a1b2c3d4e5f4a7b8c9daebfc0d1e2f3";

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Gives a distinct, already canonical id for each n: 24 fixed characters plus 12 zero-padded
// digits make 36, and the buffer has one more for the terminator. A negative n would put a minus
// sign among the digits.
std::string numbered(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The ids run upwards without repeats, so a list can break the count rule by its length alone.
std::vector<std::string> ids(int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(numbered(i));
    return list;
}

std::vector<PlanChange> changes(int count) {
    std::vector<PlanChange> list;
    for (int i = 0; i < count; ++i) list.push_back({numbered(i), Disposition::planned, ""});
    return list;
}

struct Case {
    const char* name;
    Mutation request;
    std::optional<std::string_view> code;
};

// A failed ASSERT returns from this function, so the remaining cases of that table are then
// skipped.
void expect_codes(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Mutation request = c.request;
        auto validated = request.validate();
        auto canonicalized = request.canonicalize();
        EXPECT_EQ(validated.has_value(), canonicalized.has_value()) << c.name;
        if (c.code) {
            ASSERT_FALSE(validated.has_value()) << c.name;
            EXPECT_EQ(validated.error(), *c.code) << c.name;
            EXPECT_EQ(canonicalized.error(), *c.code) << c.name;
            // All or nothing: ids rewritten before the failing one was reached must not show up in
            // the request.
            EXPECT_EQ(request, c.request) << c.name << ": a failed canonicalize changed it";
        } else {
            // The streamed error() is evaluated only when the check fails, which is when there is
            // an error to read.
            EXPECT_TRUE(validated.has_value()) << c.name << ": " << validated.error();
        }
    }
}

// The defaults form a valid request, and change edits the plan before it is wrapped, so a case
// names just what it alters. An empty std::function tests false and leaves the defaults alone.
Mutation import_plan(std::function<void(Mutation::ImportPlan&)> change = {}) {
    Mutation::ImportPlan plan{"linear", "PLAN-1", "Spring release", "", {}};
    if (change) change(plan);
    return {plan};
}

Mutation update_plan(std::function<void(Mutation::UpdatePlan&)> change = {}) {
    Mutation::UpdatePlan plan{kRelease, 1, "Spring release", "", {}};
    if (change) change(plan);
    return {plan};
}

Mutation comment(std::function<void(Mutation::Comment&)> change = {}) {
    Mutation::Comment body{kRelease, 1, std::nullopt, std::nullopt, "Looks good"};
    if (change) change(body);
    return {body};
}

// The rules run in the order source, text, ids, as the cases breaking two at once show: an empty
// key wins over an empty name, and an empty name over a bad id. Within the ids, a malformed one is
// reported before the count, even when it is the eleventh.
TEST(ReleaseMutationValidation, ImportPlanOrder) {
    // Repeats share the error code of the count and are found on the canonical form, so braces or
    // letter case do not hide them. Line feeds are allowed in the purpose, even alone, but not in
    // the name. NEL is the control character U+0085, two bytes in UTF-8, so a check for low single
    // bytes would miss it.
    expect_codes({
        {"valid empty", import_plan(), std::nullopt},
        {"ten ids", import_plan([](auto& p) { p.task_ids = ids(10); }), std::nullopt},
        {"eleven ids", import_plan([](auto& p) { p.task_ids = ids(11); }),
         "invalid_release_task_count"},
        {"eleven ids, one bad",
         import_plan([](auto& p) { p.task_ids = ids(11), p.task_ids[10] = "x"; }),
         "invalid_release_uuid"},
        {"same id in two cases",
         import_plan([](auto& p) { p.task_ids = {kRelease, kReleaseUpper}; }),
         "invalid_release_task_count"},
        {"same id braced and plain",
         import_plan([](auto& p) { p.task_ids = {"{" + kTask + "}", kTask}; }),
         "invalid_release_task_count"},
        {"namespace 80 with colon and solidus",
         import_plan([](auto& p) { p.source_namespace = "a:/" + repeat("n", 77); }), std::nullopt},
        {"namespace 81", import_plan([](auto& p) { p.source_namespace = repeat("n", 81); }),
         "invalid_release_source"},
        {"namespace empty", import_plan([](auto& p) { p.source_namespace = ""; }),
         "invalid_release_source"},
        {"namespace space", import_plan([](auto& p) { p.source_namespace = "a b"; }),
         "invalid_release_source"},
        {"namespace non-ASCII", import_plan([](auto& p) { p.source_namespace = "\xC3\xA9"; }),
         "invalid_release_source"},
        {"key 96", import_plan([](auto& p) { p.source_key = repeat("k", 96); }), std::nullopt},
        {"key 97", import_plan([](auto& p) { p.source_key = repeat("k", 97); }),
         "invalid_release_source"},
        {"source before name",
         import_plan([](auto& p) { p.source_key = "", p.name = ""; }), "invalid_release_source"},
        {"name 160", import_plan([](auto& p) { p.name = repeat("n", 160); }), std::nullopt},
        {"name 161", import_plan([](auto& p) { p.name = repeat("n", 161); }),
         "invalid_release_text"},
        {"name spaces", import_plan([](auto& p) { p.name = "   "; }), "invalid_release_text"},
        {"name tab", import_plan([](auto& p) { p.name = "a\tb"; }), "invalid_release_text"},
        {"name line feed", import_plan([](auto& p) { p.name = "a\nb"; }), "invalid_release_text"},
        {"purpose line feeds", import_plan([](auto& p) { p.purpose = "\n\n"; }), std::nullopt},
        {"purpose 4097", import_plan([](auto& p) { p.purpose = repeat("p", 4097); }),
         "invalid_release_text"},
        {"purpose BEL", import_plan([](auto& p) { p.purpose = "\x07"; }), "invalid_release_text"},
        {"purpose NEL", import_plan([](auto& p) { p.purpose = "\xC2\x85"; }),
         "invalid_release_text"},
        {"text before ids",
         import_plan([](auto& p) { p.name = "", p.task_ids = {"x"}; }), "invalid_release_text"},
    });
}

// The order is release id, version, text, then changes. Versions must be at least 1.
TEST(ReleaseMutationValidation, UpdatePlanOrder) {
    expect_codes({
        {"valid empty", update_plan(), std::nullopt},
        {"bad id before version 0",
         update_plan([](auto& p) { p.release_id = "x", p.expected_version = 0; }),
         "invalid_release_uuid"},
        {"version 0", update_plan([](auto& p) { p.expected_version = 0; }), "invalid_plan_version"},
        {"version -1", update_plan([](auto& p) { p.expected_version = -1; }),
         "invalid_plan_version"},
        {"version before text",
         update_plan([](auto& p) { p.expected_version = 0, p.name = ""; }), "invalid_plan_version"},
        {"name spaces", update_plan([](auto& p) { p.name = " "; }), "invalid_release_text"},
        {"text before changes",
         update_plan([](auto& p) { p.name = "", p.changes = changes(11); }),
         "invalid_release_text"},
        {"ten changes", update_plan([](auto& p) { p.changes = changes(10); }), std::nullopt},
        {"eleven changes", update_plan([](auto& p) { p.changes = changes(11); }),
         "invalid_release_task_count"},
        {"bad change id", update_plan([](auto& p) { p.changes = {{"x", Disposition::removed, ""}}; }),
         "invalid_release_uuid"},
        {"one task, two dispositions",
         update_plan([](auto& p) {
             // The second id is the first without hyphens, so both changes name one task and count
             // as a repeat; the differing dispositions do not matter.
             p.changes = {{kTask, Disposition::planned, ""}, {kTaskBare, Disposition::deferred, ""}};
         }),
         "invalid_release_task_count"},
        {"reason 240",
         update_plan([](auto& p) { p.changes = {{kTask, Disposition::planned, repeat("r", 240)}}; }),
         std::nullopt},
        {"reason 241",
         update_plan([](auto& p) { p.changes = {{kTask, Disposition::planned, repeat("r", 241)}}; }),
         "invalid_release_reason"},
        {"reason ESC",
         update_plan([](auto& p) { p.changes = {{kTask, Disposition::planned, "\x1B"}}; }),
         "invalid_release_reason"},
        {"repeat before long reason",
         update_plan([](auto& p) {
             // The first change alone would fail for its reason of 241 characters. The repeat
             // comes later in the list yet wins, so ids are compared across the whole list before
             // reasons are looked at.
             p.changes = {{kTask, Disposition::planned, repeat("r", 241)},
                          {kTask, Disposition::planned, ""}};
         }),
         "invalid_release_task_count"},
    });
}

// task_id and task_version are both set or both unset, with the version at least 1. This is
// checked before the spelling of the id, so a bad id with version 0 gives the target error.
TEST(ReleaseMutationValidation, CommentOrder) {
    // The body limit counts CRLF as two: 1024 times 4 bytes is 4096, which passes, and one more x
    // fails. The NUL case gives the length 2 explicitly, since the bare literal would end at the
    // NUL and leave a valid body.
    expect_codes({
        {"whole release", comment(), std::nullopt},
        {"task and version 1",
         comment([](auto& c) { c.task_id = kTask, c.task_version = 1; }), std::nullopt},
        {"bad release", comment([](auto& c) { c.release_id = kRelease + " "; }),
         "invalid_release_uuid"},
        {"plan version 0", comment([](auto& c) { c.plan_version = 0; }), "invalid_plan_version"},
        {"plan version -1", comment([](auto& c) { c.plan_version = -1; }), "invalid_plan_version"},
        {"task without version", comment([](auto& c) { c.task_id = kTask; }),
         "invalid_release_task_target"},
        {"version without task", comment([](auto& c) { c.task_version = 1; }),
         "invalid_release_task_target"},
        {"task version 0", comment([](auto& c) { c.task_id = kTask, c.task_version = 0; }),
         "invalid_release_task_target"},
        {"bad task id", comment([](auto& c) { c.task_id = "task", c.task_version = 1; }),
         "invalid_release_uuid"},
        {"target before task id", comment([](auto& c) { c.task_id = "task", c.task_version = 0; }),
         "invalid_release_task_target"},
        {"body spaces", comment([](auto& c) { c.body = "   "; }), "invalid_release_comment"},
        {"body 4096 CRLF", comment([](auto& c) { c.body = repeat("ab\r\n", 1024); }), std::nullopt},
        {"body 4097", comment([](auto& c) { c.body = repeat("ab\r\n", 1024) + "x"; }),
         "invalid_release_comment"},
        {"body NUL", comment([](auto& c) { c.body = std::string("a\0", 2); }),
         "invalid_release_comment"},
    });
}

// The free text of a request: the purpose of a plan, the body of a comment.
std::string& filler(Mutation& request) {
    // The written return type keeps this a reference into the request, where a deduced one would
    // be a copy. The padding code overwrites the text through it.
    return std::visit(
        [](auto& shape) -> std::string& {
            if constexpr (requires { shape.body; }) {
                return shape.body;
            } else {
                return shape.purpose;
            }
        },
        request.kind);
}

// `request` with its free text padded so that its text form is exactly `size`
// bytes: line feeds (two bytes each once escaped) and one plain byte when odd.
Mutation of_text_size(std::size_t size, Mutation request) {
    std::string& text = filler(request);
    text.clear();
    // Measured with the free text empty, so size - base is what the padding must fill. With 101
    // bytes left, 50 line feeds take 100 and one x takes the last. size must be at least base, or
    // the unsigned subtraction wraps.
    const std::size_t base = torvi::json::text_size(request);
    text = repeat("\n", (size - base) / 2) + repeat("x", (size - base) % 2);
    EXPECT_EQ(torvi::json::to_text(request).size(), size);
    return request;
}

// Every identifier of the request written with `spell`.
void respell(Mutation& request, const std::function<std::string(const std::string&)>& spell) {
    // An import has only task_ids to respell. The other two kinds share release_id and then
    // differ: an update has ids in its changes, a comment an optional task id.
    std::visit(
        [&](auto& shape) {
            if constexpr (requires { shape.task_ids; }) {
                for (auto& task_id : shape.task_ids) task_id = spell(task_id);
            } else {
                shape.release_id = spell(shape.release_id);
                if constexpr (requires { shape.changes; }) {
                    for (auto& change : shape.changes) change.task_id = spell(change.task_id);
                } else if (shape.task_id) {
                    shape.task_id = spell(*shape.task_id);
                }
            }
        },
        request.kind);
}

// The default comment takes 132 bytes with an empty body, so 12156 remain, filled by 6078 line
// feeds. Counted unescaped the request would be only 6210 bytes, so reaching the limit depends on
// the escapes.
TEST(ReleaseMutationValidation, SizeComesFirstAndCountsEscapes) {
    // The body is far over its own limit: the size rule alone lets it through.
    EXPECT_EQ(of_text_size(12288, comment()).validate().error(), "invalid_release_comment");
    // One byte more, and the size error wins over a release id that is also bad.
    EXPECT_EQ(of_text_size(12289, comment([](auto& c) { c.release_id = "not a uuid"; }))
                  .validate()
                  .error(),
              "release_payload_too_large");
}

// The limit applies to the canonical text, not to the spelling that came in. Each request is
// padded in canonical form, its ids are then respelled, and the verdict must not change.
TEST(ReleaseMutationValidation, SizeIsMeasuredOnTheTextThatIsSent) {
    struct Spelling {
        const char* name;
        std::function<std::string(const std::string&)> spell;
        int bytes_over_canonical;  // per identifier
    };
    const Spelling spellings[] = {
        {"canonical", [](const std::string& id) { return id; }, 0},
        {"32 digits",
         [](const std::string& id) {
             std::string digits;
             for (char c : id)
                 if (c != '-') digits += c;
             return digits;
         },
         -4},
        {"braces", [](const std::string& id) { return "{" + id + "}"; }, 2},
        {"URN, upper case",
         [](const std::string& id) {
             std::string upper = "URN:UUID:";
             // toupper is undefined for negative values other than EOF, hence the cast to unsigned
             // char first.
             for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         },
         9},
    };
    struct Kind {
        const char* name;
        Mutation request;  // identifiers canonical
        int identifiers;
        std::optional<std::string_view> at_limit;  // the padding breaks a later rule
    };
    const Kind kinds[] = {
        {"update of ten changes", update_plan([](auto& p) {
             p.changes = changes(10);
             // Takes up space so that the purpose stays within its own limit. Ten reasons of 240
             // line feeds are 4800 escaped bytes, leaving 3237 line feeds for the purpose at
             // 12288. Without them it would need 5637, which is refused as too long, and this case
             // could not succeed.
             for (auto& change : p.changes) change.reason = repeat("\n", 240);
         }),
         11, std::nullopt},
        {"import of ten tasks", import_plan([](auto& p) { p.task_ids = ids(10); }), 10,
         "invalid_release_text"},
        {"comment on a task", comment([](auto& c) { c.task_id = kTask, c.task_version = 2; }), 2,
         "invalid_release_comment"},
    };
    for (const Kind& kind : kinds) {
        for (const Spelling& spelling : spellings) {
            for (const std::size_t sent : {std::size_t{12288}, std::size_t{12289}}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + spelling.name + ", sent as " +
                             std::to_string(sent));
                Mutation request = of_text_size(sent, kind.request);
                respell(request, spelling.spell);
                // Eleven URNs add 99 bytes, so 12387 arrive and are still accepted; eleven bare
                // ids take 44 off 12289, so 12245 arrive and are still refused. A negative product
                // wraps when converted to size_t, but the unsigned sum comes out right.
                ASSERT_EQ(torvi::json::text_size(request),
                          sent + kind.identifiers * spelling.bytes_over_canonical);
                if (sent > 12288) {
                    EXPECT_EQ(request.validate().error(), "release_payload_too_large");
                } else if (kind.at_limit) {
                    EXPECT_EQ(request.validate().error(), *kind.at_limit);
                } else {
                    ASSERT_TRUE(request.canonicalize().has_value());
                    // Rewriting brings the ids back to 36 characters, so the text returns to the
                    // padded size.
                    EXPECT_EQ(torvi::json::text_size(request), sent);
                }
            }
        }
    }
}

TEST(ReleaseMutationValidation, CanonicalizeRewritesOnlyIdentifiersAndIsIdempotent) {
    Mutation imported = import_plan([](auto& p) {
        p.task_ids = {kTaskBare, "{" + kReleaseUpper + "}"};
        // Surrounding spaces are accepted and kept: text is validated but not trimmed.
        p.name = " Name kept ";
    });
    ASSERT_TRUE(imported.canonicalize().has_value());
    EXPECT_EQ(imported, import_plan([](auto& p) {
                  p.task_ids = {kTask, kRelease};  // list order kept
                  p.name = " Name kept ";
              }));

    Mutation updated = update_plan([](auto& p) {
        p.release_id = "urn:uuid:" + kReleaseUpper;
        p.changes = {{kTaskBare, Disposition::removed, "Not now"}};
    });
    ASSERT_TRUE(updated.canonicalize().has_value());
    const Mutation expected_update = update_plan(
        [](auto& p) { p.changes = {{kTask, Disposition::removed, "Not now"}}; });
    EXPECT_EQ(updated, expected_update);

    Mutation commented = comment([](auto& c) {
        c.release_id = kReleaseUpper;
        c.task_id = "{" + kTask + "}";
        c.task_version = 4;
    });
    ASSERT_TRUE(commented.canonicalize().has_value());
    const Mutation expected_comment = comment([](auto& c) { c.task_id = kTask, c.task_version = 4; });
    EXPECT_EQ(commented, expected_comment);

    // Taken by value, because the elements of an initializer list are const and canonicalize()
    // writes to the request.
    for (Mutation request : {imported, updated, commented}) {
        const Mutation once = request;
        ASSERT_TRUE(request.canonicalize().has_value());
        EXPECT_EQ(request, once);
    }
}

// ------------------------------------------------------------------ queries

using Query = ReleaseQuery;

struct QueryCase {
    const char* name;
    Query query;
    std::optional<std::string_view> code;
};

TEST(ReleaseQueryValidation, OrderPerKind) {
    std::vector<std::string> hundred = ids(100);
    std::vector<std::string> hundred_one = ids(101);
    // Over the count of 100 and with its very last id malformed: the id error still wins, so the
    // ids are checked to the end before the count is judged.
    std::vector<std::string> many_one_bad = ids(150);
    many_one_bad[149] = "bad";
    // before and watermark come as a pair or not at all, with before at least 1 and watermark at
    // least 0. A detail query checks its id before its version, whereas comments check the
    // pagination before the id.
    const QueryCase cases[] = {
        {"memberships empty", {Query::Memberships{}}, "invalid_membership_task_count"},
        {"memberships 100", {Query::Memberships{hundred}}, std::nullopt},
        {"memberships 101", {Query::Memberships{hundred_one}}, "invalid_membership_task_count"},
        {"memberships 150, one bad", {Query::Memberships{many_one_bad}}, "invalid_release_uuid"},
        {"memberships same task twice",
         {Query::Memberships{{kReleaseUpper, "3c0f9a3e8d4b4c2a9e1f5a6b7c8d9e0f"}}},
         "invalid_membership_task_count"},
        {"list first page", {Query::List{}}, std::nullopt},
        {"list before 1 watermark 0", {Query::List{1, 0}}, std::nullopt},
        {"list before 0", {Query::List{0, 0}}, "invalid_release_pagination"},
        {"list watermark -1", {Query::List{5, -1}}, "invalid_release_pagination"},
        {"list before alone", {Query::List{5, std::nullopt}}, "invalid_release_pagination"},
        {"list watermark alone", {Query::List{std::nullopt, 5}}, "invalid_release_pagination"},
        {"detail", {Query::Detail{kRelease, std::nullopt}}, std::nullopt},
        {"detail version 1", {Query::Detail{kRelease, 1}}, std::nullopt},
        {"detail bad id before version 0", {Query::Detail{"x", 0}}, "invalid_release_uuid"},
        {"detail version 0", {Query::Detail{kRelease, 0}}, "invalid_plan_version"},
        {"comments", {Query::Comments{kRelease, 9, 12}}, std::nullopt},
        {"comments page before id",
         {Query::Comments{"x", 9, std::nullopt}}, "invalid_release_pagination"},
        {"comments bad id", {Query::Comments{"x", std::nullopt, std::nullopt}},
         "invalid_release_uuid"},
    };
    for (const auto& c : cases) {
        Query query = c.query;
        auto validated = query.validate();
        auto canonicalized = query.canonicalize();
        if (c.code) {
            ASSERT_FALSE(validated.has_value()) << c.name;
            EXPECT_EQ(validated.error(), *c.code) << c.name;
            EXPECT_EQ(canonicalized.error(), *c.code) << c.name;
            EXPECT_EQ(query, c.query) << c.name;
        } else {
            EXPECT_TRUE(validated.has_value()) << c.name << ": " << validated.error();
            EXPECT_TRUE(canonicalized.has_value()) << c.name;
        }
    }
}

TEST(ReleaseQueryValidation, CanonicalMembershipsAreSortedAndStable) {
    // Sorting goes by the canonical form. Ordered by the spellings given here, the URN would come
    // before the brace and put kRelease ahead of kTask; once rewritten, the ids start with 00, 0a
    // and 3c.
    Query query{Query::Memberships{
        {"URN:UUID:" + kReleaseUpper, "{" + kTask + "}", "00000000000040008000000000000009"}}};
    ASSERT_TRUE(query.canonicalize().has_value());
    const Query expected{Query::Memberships{{numbered(9), kTask, kRelease}}};
    EXPECT_EQ(query, expected);
    ASSERT_TRUE(query.canonicalize().has_value());
    EXPECT_EQ(query, expected);

    Query detail{Query::Detail{kReleaseUpper, 3}};
    ASSERT_TRUE(detail.canonicalize().has_value());
    EXPECT_EQ(detail, (Query{Query::Detail{kRelease, 3}}));
    // There are no ids to rewrite, so the query stays as it is. before may exceed watermark: 4
    // with 2 is accepted.
    Query list{Query::List{4, 2}};
    ASSERT_TRUE(list.canonicalize().has_value());
    EXPECT_EQ(list, (Query{Query::List{4, 2}}));
}

}  // namespace
}  // namespace release_validation_test
