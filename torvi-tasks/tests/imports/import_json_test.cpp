/*
 * Pins how import batches are written and read as JSON, apart from whether their content is
 * acceptable. Written output names every key, even for empty or absent values, while reading lets
 * some keys be missing and fills in defaults. Limits on counts and lengths belong to validate(),
 * which the last test calls on a batch that was read without complaint.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/import_request.h"

namespace import_json_test {
namespace {

namespace json = torvi::json;
using torvi_tasks::ImportRequest;
using torvi_tasks::ImportTask;

TEST(ImportJson, BothFormsWriteEveryKey) {
    // The first task leaves its optional parts empty and the second fills them, so both appear in
    // one literal.
    const ImportRequest request{
        "linear",
        {ImportTask{"T-1", "Title", "", std::nullopt, {}, {"github.com/a"}},
         ImportTask{"T-2", "Two", "a\tb", "In Progress", {"bug", "ui"}, {"k1", "k2"}}}};
    EXPECT_EQ(json::to_text(request),
              R"({"source_namespace":"linear","tasks":[)"
              R"({"source_key":"T-1","title":"Title","description":"","source_status":null,"labels":[],"repository_keys":["github.com/a"]},)"
              R"({"source_key":"T-2","title":"Two","description":"a\tb","source_status":"In Progress","labels":["bug","ui"],"repository_keys":["k1","k2"]}]})");
    EXPECT_EQ(json::value_text(request),
              R"({"source_namespace":"linear","tasks":[)"
              R"({"description":"","labels":[],"repository_keys":["github.com/a"],"source_key":"T-1","source_status":null,"title":"Title"},)"
              R"({"description":"a\tb","labels":["bug","ui"],"repository_keys":["k1","k2"],"source_key":"T-2","source_status":"In Progress","title":"Two"}]})");
    // Each written form is read back by its own route, text through the parser and value through
    // the in-memory tree, and must give an equal request.
    EXPECT_EQ(json::read_text<ImportRequest>(json::to_text(request)), request);
    EXPECT_EQ(json::read_value<ImportRequest>(json::to_value(request)), request);
}

TEST(ImportJson, ReadingRules) {
    // The three texts below must all equal this task: one omits the optional keys, one reorders
    // them with an explicit null status, and one is the full array.
    const ImportTask minimal{"T-1", "Title", "", std::nullopt, {}, {"k"}};
    for (const char* text : {
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"]})",
             R"({"repository_keys":["k"],"source_status":null,"title":"Title","source_key":"T-1"})",
             R"(["T-1","Title","",null,[],["k"]])",
         }) {
        EXPECT_EQ(json::read_text<ImportTask>(text), minimal) << text;
    }
    // Description and labels may be missing but not null, unlike source_status. The array form has
    // no such leniency: five elements instead of six are refused.
    for (const char* text : {
             R"({"source_key":"T-1","title":"Title"})",
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"],"description":null})",
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"],"labels":null})",
             R"({"source_key":"T-1","title":"Title","repository_keys":[7]})",
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"],"labels":["a",null]})",
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"],"priority":1})",
             R"({"source_key":"T-1","title":"Title","repository_keys":["k"],"title":"again"})",
             R"({"source_key":1,"title":"Title","repository_keys":["k"]})",
             R"(["T-1","Title","",null,[]])",
         }) {
        EXPECT_FALSE(json::read_text<ImportTask>(text).has_value()) << text;
    }
    // One unreadable task makes the whole batch unreadable.
    EXPECT_FALSE(json::read_text<ImportRequest>(
                     R"({"source_namespace":"n","tasks":[{"source_key":"a","title":"t","repository_keys":["k"]},)"
                     R"({"source_key":"b","title":"t","repository_keys":["k"],"x":1}]})")
                     .has_value());
    EXPECT_FALSE(json::read_text<ImportRequest>(R"({"source_namespace":"n"})").has_value());
    EXPECT_FALSE(json::read_text<ImportRequest>(R"({"source_namespace":null,"tasks":[]})").has_value());
    // An empty task list reads, although validate() would refuse it for its count.
    EXPECT_EQ(json::read_text<ImportRequest>(R"(["n",[]])"), (ImportRequest{"n", {}}));

    // Reading checks no count or length: fifty tasks with long titles read.
    std::string fifty = R"({"source_namespace":"n","tasks":[)";
    // Each title is 10,000 bytes, far above the 240 that validation allows.
    for (int i = 0; i < 50; ++i) {
        if (i) fifty += ",";
        fifty += R"({"source_key":"k)" + std::to_string(i) + R"(","title":")" + std::string(10000, 't') +
                 R"(","repository_keys":["k"]})";
    }
    fifty += "]}";
    auto read = json::read_text<ImportRequest>(fifty);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->tasks.size(), 50u);
    // The titles break a rule too, but the task count is checked before any task is looked at, so
    // its code is the one reported.
    EXPECT_EQ(read->validate().error(), "invalid_import_task_count");
}

}  // namespace
}  // namespace import_json_test
