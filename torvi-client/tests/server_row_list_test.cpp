// The list of server rows: copies share their rows until one changes, a changed row's text is
// written anew, and an order once sorted is forgotten by every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_client/server_row_list.h"
#include "torvi_client/server_rows.h"

namespace torvi_client::server_row_list_test {
namespace {

using nlohmann::json;

json row(const std::string& id, int sequence) {
    return {{"id", id}, {"created_sequence", sequence}, {"title", "Row " + id}};
}

// The text of the rows written one by one, as a plain vector of them is written.
std::string plain_text(const ServerRows& rows) {
    std::vector<json> plain(rows.begin(), rows.end());
    return torvi::json::to_text(plain);
}

std::string text(const ServerRows& rows) {
    torvi::json::StringSink sink;
    rows.write(sink);
    return sink.take();
}

TEST(ServerRowList, AChangeThroughAnyAccessorReachesOnlyItsListAndItsText) {
    struct Case {
        const char* name;
        std::function<void(ServerRows&)> change;
    };
    const Case cases[] = {
        {"operator[]", [](ServerRows& r) { r[1]["title"] = "Changed"; }},
        {"at", [](ServerRows& r) { r.at(1)["title"] = "Changed"; }},
        {"front", [](ServerRows& r) { r.front()["title"] = "Changed"; }},
        {"back", [](ServerRows& r) { r.back()["title"] = "Changed"; }},
        {"iterator", [](ServerRows& r) { (r.begin() + 1)->erase("title"); }},
        {"range for",
         [](ServerRows& r) {
             for (json& each : r) each["seen"] = true;
         }},
        {"emplace_back", [](ServerRows& r) { r.emplace_back(row("d", 0)); }},
        {"insert", [](ServerRows& r) { r.insert(r.begin(), row("d", 0)); }},
        {"erase", [](ServerRows& r) { r.erase(r.begin()); }},
        {"std::sort",
         [](ServerRows& r) {
             std::sort(r.begin(), r.end(),
                       [](const json& a, const json& b) { return a["id"] > b["id"]; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRows original = {row("a", 3), row("b", 1), row("c", 2)};
        original.seal();
        const std::string before = text(original);
        ServerRows copy = original;
        ASSERT_EQ(copy, original);
        c.change(copy);
        // The original keeps its rows and its text.
        EXPECT_EQ(text(original), before);
        EXPECT_EQ(plain_text(original), before);
        // The changed copy is written as its rows now are, before and after it is sealed.
        EXPECT_EQ(text(copy), plain_text(copy));
        copy.seal();
        EXPECT_TRUE(copy.sealed());
        EXPECT_EQ(text(copy), plain_text(copy));
        EXPECT_NE(copy, original);
    }
}

TEST(ServerRowList, ACopyOfRowsNotYetSealedSharesNone) {
    ServerRows first = {row("a", 1)};
    ServerRows second = first;
    first[0]["title"] = "First";
    second.seal();
    first[0]["title"] = "First again";
    EXPECT_EQ(second[0]["title"], "Row a");
    EXPECT_EQ(text(second), plain_text(second));
    first.seal();
    EXPECT_EQ(first[0]["title"], "First again");
    EXPECT_EQ(text(first), plain_text(first));
}

TEST(ServerRowList, AChangedRowIsSortedAgain) {
    // Sorted once, the list is known to be in order; a change of a row's place in it must
    // be sorted again, whatever changed it.
    struct Case {
        const char* name;
        std::function<void(ServerRows&)> change;
    };
    const Case cases[] = {
        {"a member", [](ServerRows& r) { r[0]["created_sequence"] = 9; }},
        {"a row added", [](ServerRows& r) { r.push_back(row("d", 0)); }},
        {"a row inserted", [](ServerRows& r) { r.insert(r.end(), row("d", 0)); }},
        {"rows moved", [](ServerRows& r) { r.move_row(0, 2); }},
        {"rows assigned",
         [](ServerRows& r) {
             const std::vector<json> rows = {row("x", 5), row("y", 4)};
             r.assign(rows.begin(), rows.end());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRows rows = {row("a", 3), row("b", 1), row("c", 2)};
        sort_feedback(rows);
        c.change(rows);
        sort_feedback(rows);
        std::vector<json> expected(rows.begin(), rows.end());
        std::stable_sort(expected.begin(), expected.end(), [](const json& a, const json& b) {
            return a["created_sequence"].get<int>() < b["created_sequence"].get<int>();
        });
        EXPECT_EQ(std::vector<json>(rows.begin(), rows.end()), expected);
    }
}

}  // namespace
}  // namespace torvi_client::server_row_list_test
