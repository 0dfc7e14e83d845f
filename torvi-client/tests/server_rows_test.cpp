/*
 * Checks three functions that keep lists of JSON rows in shape: validate_rows accepts or refuses a
 * whole view, upsert merges one incoming row into a list by its key, and sort_feedback puts
 * feedback in order. The helpers build numbered UUIDs and small rows from them, so a test can name
 * a row by its number. A refusal is compared by the sentence its error carries. The tests share
 * only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi_client/sentences.h"
#include "torvi_client/server_rows.h"

namespace torvi_client::server_rows_test {
namespace {

using nlohmann::json;

const std::string kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";

// The fixed part is 24 characters and the number is padded to 12, which with the terminator fills
// the 37 bytes. The padding also makes ids sort as their numbers do: uuid(1) comes before uuid(2).
std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

json row(int n) { return json{{"id", uuid(n)}, {"workspace_id", kWorkspace}}; }

std::string outcome(const std::expected<void, ClientError>& result) {
    return result ? "ok" : result.error().sentence();
}

TEST(ValidateRows, ChecksCountWorkspaceAndIdOfEveryList) {
    const std::string ok = "ok";
    const std::string unsupported(sentences::unsupported_data);
    struct Case {
        const char* name;
        void (*change)(ClientView&);
        std::string expected;
    };
    // Each refused case breaks one rule in one list and leaves the rest of the view empty. The
    // limit is inclusive: 100 rows pass and 101 are refused.
    const Case cases[] = {
        {"empty", [](ClientView&) {}, ok},
        {"100 rows", [](ClientView& v) { for (int i = 0; i < 100; ++i) v.tasks.push_back(row(i)); }, ok},
        {"101 rows", [](ClientView& v) { for (int i = 0; i < 101; ++i) v.deliveries.push_back(row(i)); },
         unsupported},
        {"missing workspace", [](ClientView& v) { v.sessions.push_back(json{{"id", uuid(1)}}); },
         unsupported},
        {"other workspace",
         [](ClientView& v) {
             // uuid(9) is well formed, so only its difference from kWorkspace can cause the
             // refusal.
             v.group_bindings.push_back(json{{"id", uuid(1)}, {"workspace_id", uuid(9)}});
         },
         unsupported},
        {"workspace not a string",
         [](ClientView& v) { v.feedback.push_back(json{{"id", uuid(1)}, {"workspace_id", 7}}); },
         unsupported},
        {"id not a uuid",
         [](ClientView& v) {
             v.group_deliveries.push_back(json{{"id", "task-1"}, {"workspace_id", kWorkspace}});
         },
         unsupported},
        {"row not an object", [](ClientView& v) { v.bindings.push_back(json::array()); }, unsupported},
    };
    for (const auto& c : cases) {
        ClientView view;
        c.change(view);
        EXPECT_EQ(outcome(validate_rows(view, kWorkspace)), c.expected) << c.name;
    }
}

// Row 2 is added before row 1, so finding row 1 at index 0 shows that the place comes from the id
// and not from the order of arrival.
TEST(Upsert, MergesByIdMemberByMemberAndKeepsIdOrder) {
    ServerRows tasks;
    const json workspace = kWorkspace;
    ASSERT_TRUE(upsert(tasks, json{{"task_id", uuid(2)}, {"title", "B"}, {"status", "todo"}},
                       "task_id", workspace).has_value());
    ASSERT_TRUE(upsert(tasks, json{{"task_id", uuid(1)}, {"title", "A"}}, "task_id", workspace)
                    .has_value());
    // Only the title changed: the other members stay.
    ASSERT_TRUE(upsert(tasks, json{{"task_id", uuid(2)}, {"title", "B2"}, {"workspace_id", "x"}},
                       "task_id", workspace).has_value());
    ASSERT_EQ(tasks.size(), 2u);
    // The key arrives as task_id and is stored as id, with no task_id left in the row. The
    // workspace comes from the argument.
    EXPECT_EQ(tasks[0], (json{{"id", uuid(1)}, {"title", "A"}, {"workspace_id", kWorkspace}}));
    EXPECT_EQ(tasks[1], (json{{"id", uuid(2)}, {"status", "todo"}, {"title", "B2"},
                              {"workspace_id", kWorkspace}}));
    // Members are held in name order, so the row writes that way.
    EXPECT_EQ(tasks[1].dump(), R"({"id":")" + uuid(2) +
                                   R"(","status":"todo","title":"B2","workspace_id":")" +
                                   kWorkspace + R"("})");
}

// Unlike task_id, which is dropped once it has become id, delivery_id stays in the row beside the
// id copied from it.
TEST(Upsert, DeliveryRowsKeepTheirKeyMember) {
    ServerRows deliveries;
    ASSERT_TRUE(upsert(deliveries, json{{"delivery_id", uuid(3)}}, "delivery_id", kWorkspace)
                    .has_value());
    EXPECT_EQ(deliveries[0],
              (json{{"delivery_id", uuid(3)}, {"id", uuid(3)}, {"workspace_id", kWorkspace}}));
}

TEST(Upsert, RefusesRowsWithoutAUuidKeyAndLeavesTheListAlone) {
    ServerRows tasks{row(1)};
    const ServerRows before = tasks;
    for (const json& bad : {json{{"title", "no key"}}, json{{"task_id", "not-a-uuid"}},
                            json{{"task_id", 5}}, json::array({uuid(1)}), json("text")}) {
        auto merged = upsert(tasks, bad, "task_id", kWorkspace);
        // This must stop the test on success, because error() may not be called on a result that
        // holds a value.
        ASSERT_FALSE(merged.has_value()) << bad.dump();
        EXPECT_EQ(merged.error().sentence(), sentences::unsupported_data);
        EXPECT_EQ(tasks, before);
    }
}

// Rows without an integer sequence come first, those lacking a creation time ahead of the dated
// ones: a, b, c, then d, e. Among equal sequences the id decides and the creation time does not
// count: f is dated and g is not, yet f precedes g.
TEST(SortFeedback, OrdersBySequenceThenCreationThenId) {
    // A null argument leaves the member out altogether, so the rows test absent members and not
    // null ones.
    auto feedback = [](const char* id, json sequence, json created) {
        json value{{"id", id}};
        if (!sequence.is_null()) value["created_sequence"] = sequence;
        if (!created.is_null()) value["created_at"] = created;
        return value;
    };
    ServerRows rows = {
        feedback("h", 2, nullptr),
        feedback("g", 1, nullptr),
        feedback("f", 1, "2020-01-01"),
        feedback("e", nullptr, "2021-01-01"),
        feedback("d", nullptr, "2020-01-01"),
        feedback("c", "7", nullptr),  // not an integer: counts as absent
        feedback("b", nullptr, nullptr),
        feedback("a", 1.5, nullptr),  // not an integer either
        json{{"created_sequence", 1}},  // no id: first among equals
    };
    sort_feedback(rows);
    std::vector<std::string> order;
    // The contains check is needed because reading a missing member of a const json with [] is not
    // allowed.
    for (const auto& r : rows) order.push_back(r.contains("id") ? r["id"].get<std::string>() : "-");
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e", "-", "f", "g", "h"}));
}

}  // namespace
}  // namespace torvi_client::server_rows_test
