// Every rule of the release reply checks, one row each over the fixtures of
// tests/data/releases/replies.json: a valid reply of each kind passes, the row
// breaks it one way, and the check must give the row's answer (a failure is
// always the one sentence, and the reply is never changed).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi_client/releases/checks.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/sentences.h"

namespace torvi_client::releases::releases_checks_test {
namespace {

using nlohmann::json;
using torvi_tasks::releases::ReleaseMutation;
using torvi_tasks::releases::ReleaseQuery;

// Reads and parses the file on the first call and hands out the same constant value afterwards. If
// loading throws, the static stays uninitialised and the next call tries again. Rows must work on
// copies, since all tests share this value.
const json& fixtures() {
    static const json loaded = [] {
        std::ifstream in(std::string(TORVI_TEST_DATA_DIR) + "/releases/replies.json");
        std::ostringstream text;
        text << in.rdbuf();
        auto parsed = reviews::parse_json(text.str());
        if (!parsed) throw std::runtime_error("unreadable release fixtures");
        return *parsed;
    }();
    return loaded;
}

std::string workspace() { return fixtures().at("workspace_id").get<std::string>(); }

// Turns the JSON of a request into its typed form. It throws when the JSON does not fit, so a row
// that edits the request must leave it readable; a row cannot test a malformed request this way.
template <class Request>
Request read(const json& value) {
    auto request = torvi::json::read_value<Request>(value);
    if (!request) throw std::runtime_error(request.error().message());
    return std::move(*request);
}

// Builds a distinct, well-formed UUID from a small non-negative number: rid(11) ends in
// 000000000011. The 24 fixed characters and 12 digits make 36, and the 37th place in the buffer
// holds the terminating NUL.
std::string rid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A fixture's query (or request) and reply, as one JSON object to break.
struct Case {
    // Kept as JSON and converted only when the check is called, so a row can edit a single member
    // by name.
    json request;
    json reply;
    json extra;  // the receipt of a canonical check
};
using Change = std::function<void(Case&)>;

struct Row {
    std::string name;
    // The key of the fixture that the row starts from.
    std::string kind;
    Change change;
    bool passes;
};

json::json_pointer at(const std::string& pointer) { return json::json_pointer(pointer); }
// The closure captures by value because it runs long after the arguments are gone. Indexing by
// pointer creates a missing object member, which is how rows such as "an undeclared key in a
// release" add a key rather than replace one.
Change set(std::string pointer, json value) {
    return [=](Case& c) { c.reply[at(pointer)] = value; };
}
// Removes the member altogether, which a row needs to tell "missing" from "null". For
// /items/0/progress the parent is /items/0 and the erased key is progress. The last part must name
// an object member, since erasing by key throws on an array.
Change drop(std::string pointer) {
    return [=](Case& c) {
        const auto p = at(pointer);
        c.reply[p.parent_pointer()].erase(p.back());
    };
}
// Edits a top-level member of the request and leaves the reply alone, for rules that compare the
// two.
Change ask(std::string member, json value) {
    return [=](Case& c) { c.request[member] = value; };
}
// Joins two changes, run in the order given. Calls can be nested for three, as in the row that
// asks for plan version 4 and gets 5.
Change both(Change first, Change second) {
    return [=](Case& c) {
        first(c);
        second(c);
    };
}
// For changes that a single pointer cannot express, such as swapping two items, erasing one from
// an array or appending a copy.
Change edit(std::function<void(json&)> change) {
    return [=](Case& c) { change(c.reply); };
}
const Change same = [](Case&) {};

// The fixture values are copied into the case, so breaking one row cannot leak into the next.
// Query checks have no receipt, hence the null.
Case query_case(const std::string& kind) {
    const auto& fixture = fixtures().at(kind);
    return {fixture.at("query"), fixture.at("reply"), nullptr};
}

// Checks the verdict, the sentence of a refusal and that the reply is untouched. The caller must
// take `before` after the row's change, or the change itself would count as a modification. Plain
// == on these JSON values holds 7 and 7.0 equal and would miss a number that changed its kind.
void expect_row(const Row& row, const Case& c, const Checked& checked, const json& before) {
    EXPECT_EQ(checked.has_value(), row.passes) << row.kind << ": " << row.name;
    // The error may only be read when there is one; a row that wrongly passes has already been
    // reported above.
    if (!checked) {
        EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data) << row.name;
    }
    EXPECT_TRUE(torvi::json::strict_equal(before, c.reply)) << row.name << ": reply changed";
}

void check_queries(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        auto c = query_case(row.kind);
        // The unbroken fixture must pass first, otherwise a row that expects a refusal would
        // succeed for the wrong reason. A failed ASSERT returns from this helper, so the remaining
        // rows are skipped.
        ASSERT_TRUE(validate_query(read<ReleaseQuery>(c.request), c.reply, workspace()))
            << row.kind << " fixture fails";
        row.change(c);
        const auto before = c.reply;
        // The request is read again because the row may have changed it through ask.
        expect_row(row, c, validate_query(read<ReleaseQuery>(c.request), c.reply, workspace()), before);
    }
}

// `count` releases with falling sequences from 99, on a page of watermark 100.
json releases(int count) {
    // A fixture item serves as the template, so every field not overwritten below keeps a valid
    // value.
    const auto& one = fixtures().at("list").at("reply").at("items").at(0);
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        auto item = one;
        // Distinct ids keep the rule against one id twice out of the size tests.
        item["id"] = rid(100 + i);
        item["created_sequence"] = 99 - i;
        items.push_back(item);
    }
    return items;
}

// Works like releases, with sequences 99 down to 75 for 25 comments. Item 1 is the template
// because it carries no task or feedback: the row "feedback without a task" breaks that same item
// by adding a feedback id.
json comments(int count) {
    const auto& one = fixtures().at("comments").at("reply").at("items").at(1);
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        auto item = one;
        item["id"] = rid(200 + i);
        item["sequence"] = 99 - i;
        items.push_back(item);
    }
    return items;
}

// Swaps in a whole array and adjusts what depends on it. The watermark rises to 100 because the
// generated sequences start at 99, and the fixture's cursor must be replaced because it names the
// last sequence of the old items. The default null cursor is valid for a page of any length used
// here.
Change with_items(std::string key, json items, json cursor = nullptr) {
    return [=](Case& c) {
        c.reply[key] = items;
        c.reply["watermark"] = 100;
        // The cursor has a different name in each reply: next_before goes with items, and
        // next_comments_before with the comments of a detail reply.
        c.reply[key == "items" ? "next_before" : "next_comments_before"] = cursor;
    };
}

// Overwrites the order member of the first items, by position. The list should be no longer than
// the array, because indexing past the end grows a JSON array and would add items that hold
// nothing but this member.
Change sequences(std::string key, std::string order, std::vector<std::int64_t> values) {
    return [=](Case& c) {
        for (std::size_t i = 0; i < values.size(); ++i) c.reply[key][i][order] = values[i];
    };
}

TEST(ReleaseChecks, UuidAndPositive) {
    // The same UUID in its hyphenated, upper-case, braced, bare and URN spellings; uuid accepts
    // all five.
    for (const char* text : {"3f1e2d3c-4b5a-4968-8776-655443322110", "3F1E2D3C-4B5A-4968-8776-655443322110",
                             "{3f1e2d3c-4b5a-4968-8776-655443322110}", "3f1e2d3c4b5a49688776655443322110",
                             "urn:uuid:3f1e2d3c-4b5a-4968-8776-655443322110"})
        EXPECT_TRUE(uuid(json(text))) << text;
    // The second value is one digit short. A null and a number must give a plain false, not an
    // exception.
    for (const json& value : {json(""), json("3f1e2d3c-4b5a-4968-8776-65544332211"), json(nullptr), json(1)})
        EXPECT_FALSE(uuid(value)) << value.dump();
    EXPECT_EQ(positive(json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(positive(json(1)), 1);
    // Parsing from text keeps the kind of each number: 1.0 and 1e3 become floating point and are
    // refused although their values are whole. 9223372036854775808 is one above the largest signed
    // 64-bit integer, so it must be refused rather than wrapped to a negative value.
    for (const char* text : {"0", "-1", "1.0", "1e3", "9223372036854775808", "\"1\"", "null"})
        EXPECT_FALSE(positive(json::parse(text))) << text;
}

// Covers the paging rules and the fields of a release on the list reply, whose sequences are 9, 7
// and 4 with watermark 12. Most limits appear as a pair of rows, one on the last accepted value
// and one just past it.
TEST(ReleaseChecks, PagesOrderAndReleases) {
    // Sequences must fall strictly, stay at or below the watermark and start below the query's
    // before: with a first value of 9, a watermark of 9 passes and 8 fails, while a before of 10
    // passes and 9 fails. A cursor may be null or missing, but otherwise must equal the last
    // sequence. In the overflow row, adding 3 to the largest unsigned 64-bit value would wrap to
    // 2, so an unguarded sum could match the planned 2. The workspace id is compared as exact
    // text, while a release id may take any UUID spelling.
    const std::vector<Row> rows = {
        {"as built", "list", same, true},
        {"25 releases", "list", with_items("items", releases(25)), true},
        {"26 releases", "list", with_items("items", releases(26)), false},
        {"items not an array", "list", set("/items", json::object()), false},
        {"watermark 7.0", "list", set("/watermark", 7.0), false},
        {"watermark -1", "list", both(set("/items", json::array()), set("/watermark", -1)), false},
        {"watermark as text", "list", set("/watermark", "12"), false},
        {"watermark missing", "list", drop("/watermark"), false},
        {"9, 7, 4 with next 4", "list", same, true},
        {"9, 7, 4 with next null", "list", set("/next_before", nullptr), true},
        {"9, 7, 4 with next missing", "list", drop("/next_before"), true},
        {"9, 7, 4 with next 5", "list", set("/next_before", 5), false},
        {"next 4.0", "list", set("/next_before", 4.0), false},
        {"next 0", "list", set("/next_before", 0), false},
        {"empty page with next null", "list", both(set("/items", json::array()), set("/next_before", nullptr)),
         true},
        {"empty page with next 3", "list", both(set("/items", json::array()), set("/next_before", 3)), false},
        {"9, 9", "list", sequences("items", "created_sequence", {9, 9, 4}), false},
        {"4, 7", "list", sequences("items", "created_sequence", {9, 4, 7}), false},
        {"a value above the watermark", "list", set("/watermark", 8), false},
        {"a value at the watermark", "list", set("/watermark", 9), true},
        {"a first value at the query's before", "list", ask("before", 9), false},
        {"a first value below the query's before", "list", ask("before", 10), true},
        {"order value 0", "list", sequences("items", "created_sequence", {9, 7, 0}), false},
        {"order values at the largest integer", "list",
         both(sequences("items", "created_sequence",
                        {std::numeric_limits<std::int64_t>::max(), 7, 4}),
              set("/watermark", std::numeric_limits<std::int64_t>::max())),
         true},
        {"an id twice", "list", set("/items/2/id", "3f1e2d3c-4b5a-4968-8776-655443322110"), false},
        {"the query's watermark", "list", ask("watermark", 12), true},
        {"another watermark than the query's", "list", ask("watermark", 13), false},
        {"no watermark asked", "list", set("/watermark", 13), true},
        {"task count 100", "list", set("/items/0/task_count", 100), true},
        {"task count 101", "list", set("/items/0/task_count", 101), false},
        {"progress short of planned", "list", set("/items/0/progress/done", 0), false},
        {"progress of three within a count of 3", "list", same, true},
        {"planned above the task count", "list", set("/items/0/task_count", 2), false},
        {"progress null", "list", set("/items/0/progress", nullptr), true},
        {"progress missing", "list", drop("/items/0/progress"), true},
        {"progress that overflows", "list",
         both(set("/items/0/progress/todo", std::numeric_limits<std::uint64_t>::max()),
              set("/items/0/progress/planned", 2)),
         false},
        {"workspace in upper case", "list", set("/items/0/workspace_id", "8E1F2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B"),
         false},
        {"id in upper case", "list", set("/items/0/id", "3F1E2D3C-4B5A-4968-8776-655443322110"), true},
        {"id braced", "list", set("/items/0/id", "{3f1e2d3c-4b5a-4968-8776-655443322110}"), true},
        {"id as a URN", "list", set("/items/0/id", "URN:uuid:3f1e2d3c-4b5a-4968-8776-655443322110"), true},
        {"id of 32 digits", "list", set("/items/0/id", "3f1e2d3c4b5a49688776655443322110"), true},
        {"id not a UUID", "list", set("/items/0/id", "release-1"), false},
        {"creator not a UUID", "list", set("/items/0/creator_user_id", ""), false},
        {"plan version 0", "list", set("/items/0/plan_version", 0), false},
        {"an undeclared key in a release", "list", set("/items/0/archived", false), false},
        {"import source null", "list", set("/items/0/import_source", nullptr), false},
        {"task count negative", "list", set("/items/0/task_count", -1), false},
        {"an extra top-level member", "list", set("/served_by", "edge"), true},
    };
    check_queries(rows);
}

TEST(ReleaseChecks, CommentPages) {
    // Item 0 carries a task id, task version and feedback id, and item 1 carries none of them. The
    // three go together, so a row that removes or adds just one must fail. A comment's release id
    // is compared as text, which is why the same UUID in upper case is refused. The cursor and
    // before rules are those of the release list, here applied to sequence.
    const std::vector<Row> rows = {
        {"as built", "comments", same, true},
        {"25 comments", "comments", with_items("items", comments(25)), true},
        {"26 comments", "comments", with_items("items", comments(26)), false},
        {"watermark 7.0", "comments", set("/watermark", 7.0), false},
        {"watermark -1", "comments", both(set("/items", json::array()), set("/watermark", -1)), false},
        {"watermark as text", "comments", set("/watermark", "7"), false},
        {"two comments of one id", "comments", set("/items/2/id", rid(22)), false},
        {"the comment triple", "comments", same, true},
        {"task and version without feedback", "comments", set("/items/0/feedback_id", nullptr), false},
        {"feedback without a task", "comments", set("/items/1/feedback_id", rid(5)), false},
        {"task version 0", "comments", set("/items/0/task_version", 0), false},
        {"task not a UUID", "comments", set("/items/0/task_id", "t"), false},
        {"feedback not a UUID", "comments", set("/items/0/feedback_id", "f"), false},
        {"a comment of another release", "comments", set("/items/1/release_id", rid(11)), false},
        {"a comment of the release in upper case", "comments",
         set("/items/1/release_id", "3F1E2D3C-4B5A-4968-8776-655443322110"), false},
        {"sequence 0", "comments", sequences("items", "sequence", {9, 7, 0}), false},
        {"plan version 0", "comments", set("/items/1/plan_version", 0), false},
        {"author not a UUID", "comments", set("/items/1/author_user_id", "me"), false},
        {"an undeclared key in a comment", "comments", set("/items/1/edited", true), false},
        {"next cursor the last sequence", "comments", set("/next_before", 4), true},
        {"the query's before above the first", "comments", ask("before", 10), true},
        {"the query's before at the first", "comments", ask("before", 9), false},
    };
    check_queries(rows);
}

TEST(ReleaseChecks, Detail) {
    // One set of 101 links and one of 101 tasks, paired by id through the same rid(300 + i).
    // Cutting both at 100 or at 101 gives the accepted and the refused size.
    json hundred_links = json::array();
    json hundred_tasks = json::array();
    const auto& task = fixtures().at("detail").at("reply").at("tasks").at(0);
    for (int i = 0; i < 101; ++i) {
        hundred_links.push_back({{"task_id", rid(300 + i)}, {"task_version", 1}, {"disposition", "planned"}, {"reason", ""}});
        // Copying a fixture task keeps its workspace id, which the check compares, so only the id
        // has to change.
        auto copy = task;
        copy["id"] = rid(300 + i);
        hundred_tasks.push_back(copy);
    }
    // Replaces links and tasks together, because changing one alone would fail the rule that they
    // match instead of testing the size limit. The inner closure holds its own copies of the
    // arrays. The count may not exceed 101, the number built above.
    const auto links = [&](int count) {
        return edit([=](json& r) {
            r["plan"]["links"] = json(std::vector<json>(hundred_links.begin(), hundred_links.begin() + count));
            r["tasks"] = json(std::vector<json>(hundred_tasks.begin(), hundred_tasks.begin() + count));
        });
    };
    // Without a plan version in the query, the plan must be the release's current one; with one,
    // it must be the version asked, so an older plan 3 passes when 3 was asked. The row that
    // answers 5 for 4 also moves the release to 5, which leaves the query as the only thing in
    // disagreement. Links and tasks must pair up by id with no repeats. Undeclared keys are
    // refused in the plan and its links but accepted in a task.
    const std::vector<Row> rows = {
        {"as built", "detail", same, true},
        {"100 links and tasks", "detail", links(100), true},
        {"101 links and tasks", "detail", links(101), false},
        {"25 comments", "detail", with_items("comments", comments(25)), true},
        {"26 comments", "detail", with_items("comments", comments(26)), false},
        {"watermark 7.0", "detail", set("/watermark", 7.0), false},
        {"watermark -1", "detail", both(set("/comments", json::array()), set("/watermark", -1)), false},
        {"watermark as text", "detail", set("/watermark", "7"), false},
        {"comment cursor the last sequence", "detail", set("/next_comments_before", 3), true},
        {"comment cursor on no comments", "detail",
         both(set("/comments", json::array()), set("/next_comments_before", 3)), false},
        {"comments out of order", "detail", sequences("comments", "sequence", {3, 8}), false},
        {"a comment of another release", "detail", set("/comments/0/release_id", rid(11)), false},
        {"release fails its rules", "detail", set("/release/task_count", 101), false},
        {"plan missing", "detail", drop("/plan"), false},
        {"an undeclared key in the plan", "detail", set("/plan/state", "open"), false},
        {"an undeclared key in a link", "detail", set("/plan/links/0/note", ""), false},
        {"another release than asked", "detail", ask("release_id", rid(11)), false},
        {"asked in upper case", "detail", ask("release_id", "3F1E2D3C-4B5A-4968-8776-655443322110"), false},
        {"without a plan version, the release's plan", "detail", same, true},
        {"without a plan version, another plan", "detail", set("/plan/version", 3), false},
        {"plan version 4 asked and 5 answered", "detail",
         both(ask("plan_version", 4), both(set("/plan/version", 5), set("/release/plan_version", 5))), false},
        {"plan version 3 asked and answered", "detail", both(ask("plan_version", 3), set("/plan/version", 3)),
         true},
        {"tasks not an array", "detail", set("/tasks", json::object()), false},
        {"3 links and 2 tasks", "detail", edit([](json& r) { r["tasks"].erase(2); }), false},
        {"3 links and 4 tasks", "detail",
         edit([](json& r) {
             // A copy, so giving it another id leaves task 0 as it was and its workspace still
             // matches.
             auto extra = r["tasks"][0];
             // With the id of task 0 the row would also break the rule against one task twice; a
             // new id leaves only the unmatched fourth task.
             extra["id"] = "9c4f5e2b-7a6d-4ebc-8fa4-5d8a016c3e47";
             r["tasks"].push_back(extra);
         }),
         false},
        {"3 tasks with one twice", "detail", set("/tasks/2/id", "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14"), false},
        {"a task of another workspace", "detail", set("/tasks/1/workspace_id", rid(9)), false},
        {"a task id not a UUID", "detail", set("/tasks/1/id", "t"), false},
        {"extra keys in a task", "detail", set("/tasks/1/labels", json::array({"ui"})), true},
        {"a link to a task not listed", "detail", set("/tasks/2/id", rid(7)), false},
        {"a link twice", "detail", set("/plan/links/2/task_id", "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14"), false},
        {"a link not a UUID", "detail", set("/plan/links/2/task_id", "t"), false},
        {"a link of task version 0", "detail", set("/plan/links/2/task_version", 0), false},
        {"a removed link", "detail", set("/plan/links/2/disposition", "removed"), true},
    };
    check_queries(rows);
}

TEST(ReleaseChecks, Memberships) {
    // 101 groups with distinct release ids, since one release may appear just once in an item.
    json groups = json::array();
    for (int i = 0; i < 101; ++i)
        groups.push_back({{"release_id", rid(400 + i)}, {"plan_version", 1}, {"name", "G"}, {"disposition", "planned"}});
    // Puts the first groups into item 1, so 100 tests the largest accepted number and 101 the
    // first refused one.
    const auto with_groups = [&](int count) {
        return set("/items/1/groups", json(std::vector<json>(groups.begin(), groups.begin() + count)));
    };
    // The items must cover exactly the tasks asked, each once, but in any order. The ban on a
    // repeated release holds within one item; two items may share a release, because two tasks can
    // belong to it. A name takes 1 to 160 bytes, and of the dispositions tried here planned and
    // deferred pass while removed does not.
    const std::vector<Row> rows = {
        {"as built", "memberships", same, true},
        {"items in any order", "memberships", edit([](json& r) { std::swap(r["items"][0], r["items"][1]); }), true},
        {"the first task twice", "memberships", set("/items/0/task_id", "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14"),
         false},
        {"a task not asked", "memberships", set("/items/0/task_id", rid(1)), false},
        {"one item short", "memberships", edit([](json& r) { r["items"].erase(0); }), false},
        {"watermark 7.0", "memberships", set("/watermark", 7.0), false},
        {"watermark -1", "memberships", set("/watermark", -1), false},
        {"watermark as text", "memberships", set("/watermark", "5"), false},
        {"groups not an array", "memberships", set("/items/0/groups", nullptr), false},
        {"100 groups", "memberships", with_groups(100), true},
        {"101 groups", "memberships", with_groups(101), false},
        {"release not a UUID", "memberships", set("/items/1/groups/0/release_id", "r"), false},
        {"plan version 0", "memberships", set("/items/1/groups/0/plan_version", 0), false},
        {"one release twice in an item", "memberships",
         set("/items/1/groups/1/release_id", "3f1e2d3c-4b5a-4968-8776-655443322110"), false},
        {"one release in two items", "memberships",
         set("/items/0/groups", json::array({{{"release_id", "3f1e2d3c-4b5a-4968-8776-655443322110"},
                                              {"plan_version", 4},
                                              {"name", "Spring pilot"},
                                              {"disposition", "planned"}}})),
         true},
        {"name empty", "memberships", set("/items/1/groups/0/name", ""), false},
        {"name of 160 bytes", "memberships", set("/items/1/groups/0/name", std::string(160, 'n')), true},
        {"name of 161 bytes", "memberships", set("/items/1/groups/0/name", std::string(161, 'n')), false},
        {"disposition removed", "memberships", set("/items/1/groups/0/disposition", "removed"), false},
        {"disposition deferred", "memberships", set("/items/1/groups/0/disposition", "deferred"), true},
    };
    check_queries(rows);
}

// Places the receipt where the row changes apply and keeps the re-read state in extra. The receipt
// test leaves extra alone; the canonical test swaps the two.
Case command_case(const std::string& kind) {
    const auto& fixture = fixtures().at(kind);
    return {fixture.at("request"), fixture.at("receipt"), fixture.at("state")};
}

TEST(ReleaseChecks, Receipts) {
    // An update may answer with the expected version or the next one: for 3, versions 3 and 4 pass
    // with either updated or existing, and 5 fails. The row with the largest integer has no next
    // version to compute, yet the equal version must still pass. An import may answer created or
    // existing, but not updated. A comment's receipt must carry a feedback id exactly when the
    // request names a task, so removing the task from the request alone also makes the receipt
    // invalid.
    const std::vector<Row> rows = {
        {"as built", "import_plan", same, true},
        {"existing", "import_plan", set("/action", "existing"), true},
        {"updated", "import_plan", set("/action", "updated"), false},
        {"release not a UUID", "import_plan", set("/release_id", "r"), false},
        {"plan version 0", "import_plan", set("/plan_version", 0), false},
        {"plan version 1.0", "import_plan", set("/plan_version", 1.0), false},
        {"extra keys", "import_plan", set("/created_sequence", 3), true},
        {"version 4 for 3, updated", "update_plan", same, true},
        {"version 3 for 3, updated", "update_plan", set("/plan_version", 3), true},
        {"version 4 for 3, existing", "update_plan", set("/action", "existing"), true},
        {"version 3 for 3, existing", "update_plan", both(set("/action", "existing"), set("/plan_version", 3)),
         true},
        {"version 5 for 3", "update_plan", set("/plan_version", 5), false},
        {"created", "update_plan", set("/action", "created"), false},
        {"another release", "update_plan", set("/release_id", rid(11)), false},
        {"the largest expected version", "update_plan",
         both(ask("expected_version", std::numeric_limits<std::int64_t>::max()),
              set("/plan_version", std::numeric_limits<std::int64_t>::max())),
         true},
        {"as built", "comment", same, true},
        {"another action", "comment", set("/action", "created"), false},
        {"another release", "comment", set("/release_id", rid(11)), false},
        {"another plan version", "comment", set("/plan_version", 5), false},
        {"comment not a UUID", "comment", set("/comment_id", nullptr), false},
        {"with a task and no feedback", "comment", set("/feedback_id", nullptr), false},
        {"with a task and the feedback missing", "comment", drop("/feedback_id"), false},
        {"without a task and a feedback", "comment",
         both(ask("task_id", nullptr), ask("task_version", nullptr)), false},
        {"without a task or feedback", "comment",
         both(both(ask("task_id", nullptr), ask("task_version", nullptr)), drop("/feedback_id")), true},
    };
    for (const auto& row : rows) {
        auto c = command_case(row.kind);
        // Same guard as in check_queries: the pair must be valid before the row breaks it. Here
        // the ASSERT ends the whole test.
        ASSERT_TRUE(validate_receipt(read<ReleaseMutation>(c.request), c.reply)) << row.kind;
        row.change(c);
        // Copied between the change and the check, so that only what validate_receipt does could
        // make it differ.
        const auto before = c.reply;
        expect_row(row, c, validate_receipt(read<ReleaseMutation>(c.request), c.reply), before);
    }
}

// Canonical rows change the re-read state; `receipt` rows the receipt.
TEST(ReleaseChecks, Canonical) {
    // Edits the receipt, which sits in extra once the loop below has swapped the two. The state in
    // the reply stays as it was, so the row sets up a disagreement between them.
    const auto receipt = [](std::string member, json value) -> Change {
        return [=](Case& c) { c.extra[member] = value; };
    };
    // The state must agree with the receipt on release and plan version, where 4.0 does not count
    // as 4. After an update, the name, the purpose and the disposition and reason of each changed
    // link must be those asked. After an import, the source must match, and a receipt of created
    // also demands the asked name and the full set of links. Changing the receipt to existing lets
    // another name pass, since the release was there before the request. The row without changes
    // empties the links too and still passes.
    const std::vector<Row> rows = {
        {"as built", "update_plan", same, true},
        {"another release than the receipt's", "update_plan", receipt("release_id", rid(11)), false},
        {"another version than the receipt's", "update_plan", receipt("plan_version", 5), false},
        {"a version of another kind", "update_plan", set("/plan/version", 4.0), false},
        {"another name", "update_plan", set("/plan/name", "Autumn"), false},
        {"another purpose", "update_plan", set("/plan/purpose", ""), false},
        {"links not an array", "update_plan", set("/plan/links", nullptr), false},
        {"the same disposition with another reason", "update_plan", set("/plan/links/1/reason", "Soon"), false},
        {"the change's task with another disposition", "update_plan", set("/plan/links/1/disposition", "planned"),
         false},
        {"no changes", "update_plan",
         both(ask("changes", json::array()), set("/plan/links", json::array())), true},
        {"as built", "import_plan", same, true},
        {"another source namespace", "import_plan", set("/release/import_source/namespace", "jira"), false},
        {"another source key", "import_plan", set("/release/import_source/key", "REL-2"), false},
        {"existing with another name", "import_plan",
         both(receipt("action", "existing"), set("/plan/name", "Autumn")), true},
        {"created with another name", "import_plan", set("/plan/name", "Autumn"), false},
        {"created with a task deferred", "import_plan", set("/plan/links/1/disposition", "deferred"), false},
        {"created with a link short", "import_plan", edit([](json& s) { s["plan"]["links"].erase(1); }), false},
        {"created with a task not asked", "import_plan", set("/plan/links/1/task_id", rid(3)), false},
        {"as built", "comment", same, true},
        {"another plan for a comment", "comment", receipt("plan_version", 5), false},
    };
    // No separate check of the unbroken fixture is made here; the "as built" row of each of the
    // three kinds does that work.
    for (const auto& row : rows) {
        auto c = command_case(row.kind);
        std::swap(c.reply, c.extra);  // the state is what a row breaks
        // Must follow the swap: set and edit write to reply and receipt writes to extra, so in the
        // other order each would break the wrong document.
        row.change(c);
        const auto before = c.reply;
        // The receipt goes first and the re-read state second, the reverse of their places in the
        // case as command_case built it.
        expect_row(row, c, validate_canonical(read<ReleaseMutation>(c.request), c.extra, c.reply), before);
    }
}

TEST(ReleaseChecks, Preview) {
    const auto release = json("3f1e2d3c-4b5a-4968-8776-655443322110");
    // These rows need neither a fixture nor a name: the whole reply is written out, and a failure
    // prints it.
    struct PreviewRow {
        json reply;
        bool passes;
    };
    // The action decides what else must hold. A create must be ready and name no release or plan
    // version, with null counting as absent. An existing must be ready and name both, with a
    // version of at least 1. A conflict must have ready as the boolean false, so the text "false"
    // is refused, and its extra diff member is accepted. An unknown or missing action fails, and
    // so does a reply that is not an object.
    const std::vector<PreviewRow> rows = {
        {{{"action", "create"}, {"ready", true}}, true},
        {{{"action", "create"}, {"ready", true}, {"release_id", nullptr}, {"plan_version", nullptr}}, true},
        {{{"action", "create"}, {"ready", true}, {"release_id", release}}, false},
        {{{"action", "create"}, {"ready", true}, {"plan_version", 1}}, false},
        {{{"action", "create"}, {"ready", false}}, false},
        {{{"action", "existing"}, {"ready", true}, {"release_id", release}, {"plan_version", 2}}, true},
        {{{"action", "existing"}, {"ready", true}, {"release_id", release}, {"plan_version", 0}}, false},
        {{{"action", "existing"}, {"ready", false}, {"release_id", release}, {"plan_version", 2}}, false},
        {{{"action", "existing"}, {"ready", true}, {"plan_version", 2}}, false},
        {{{"action", "conflict"}, {"ready", false}, {"release_id", release}, {"plan_version", 2}, {"diff", 1}}, true},
        {{{"action", "conflict"}, {"ready", true}, {"release_id", release}, {"plan_version", 2}}, false},
        {{{"action", "conflict"}, {"ready", "false"}, {"release_id", release}, {"plan_version", 2}}, false},
        {{{"action", "merge"}, {"ready", true}}, false},
        {{{"ready", true}}, false},
        {json::array(), false},
    };
    for (const auto& row : rows) {
        const auto before = row.reply;
        const auto checked = validate_preview(row.reply);
        EXPECT_EQ(checked.has_value(), row.passes) << row.reply.dump();
        EXPECT_EQ(before, row.reply);
    }
}

}  // namespace
}  // namespace torvi_client::releases::releases_checks_test
