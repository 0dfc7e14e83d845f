/*
 * Checks the limits of import requests and the order in which validate() applies them. Each table
 * row edits a fresh, valid batch of three tasks and names the error code expected, or none. Limits
 * are probed on both sides, at the last accepted value and the first refused one. The size limit
 * on the whole text has its own test, because its input must be padded to an exact byte count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/import_request.h"

namespace import_validation_test {
namespace {

using torvi_tasks::ImportRequest;
using torvi_tasks::ImportTask;

// Three bytes in UTF-8, so 80 of them make 240 bytes; the title rows use this to show that the
// limit counts bytes, not characters.
const std::string kEuro = "\xE2\x82\xAC";
// A no-break space is two bytes and not ASCII, so a blank check that knows only the plain space
// would let it through as a title.
const std::string kNbsp = "\xC2\xA0";

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Builds a task that passes validation for any acceptable key, so a row's own edit is the sole
// reason for its failure.
ImportTask task(std::string key) {
    return ImportTask{std::move(key), "Title", "", std::nullopt, {}, {"github.com/torvi/app"}};
}

// Numbers the keys T-0, T-1 and so on, which keeps them distinct; equal keys would trip the
// duplicate rule.
ImportRequest batch(std::size_t tasks) {
    ImportRequest request{"linear", {}};
    for (std::size_t i = 0; i < tasks; ++i) request.tasks.push_back(task("T-" + std::to_string(i)));
    return request;
}

// One row: the edit to apply to a valid batch and the code that must result. An empty code means
// the edited batch must still pass.
struct Case {
    const char* name;
    std::function<void(ImportRequest&)> change;
    std::optional<std::string_view> code;
};

TEST(ImportValidation, FirstBrokenRuleWins) {
    // Both lists hold exactly the allowed number of distinct entries. Rows that need one too many
    // append another distinct value, so the count is broken and not the ban on duplicates.
    std::vector<std::string> twelve, sixteen;
    for (int i = 0; i < 12; ++i) twelve.push_back("label " + std::to_string(i));
    for (int i = 0; i < 16; ++i) sixteen.push_back("repo/" + std::to_string(i));
    // Rows with two faults fix the order of checks: namespace before task count, count before any
    // task, title before labels, and all of one task before the next. The 80-byte namespace is 9
    // characters of punctuation and alphanumerics plus 71 letters.
    const Case cases[] = {
        {"valid", [](auto&) {}, std::nullopt},
        {"namespace 1", [](auto& r) { r.source_namespace = "l"; }, std::nullopt},
        {"namespace 80 with punctuation",
         [](auto& r) { r.source_namespace = "A-z.0/9:_" + repeat("n", 71); }, std::nullopt},
        {"namespace 81", [](auto& r) { r.source_namespace = repeat("n", 81); },
         "invalid_source_namespace"},
        {"namespace empty", [](auto& r) { r.source_namespace = ""; }, "invalid_source_namespace"},
        {"namespace space", [](auto& r) { r.source_namespace = "a b"; }, "invalid_source_namespace"},
        {"namespace non-ASCII", [](auto& r) { r.source_namespace = "caf\xC3\xA9"; },
         "invalid_source_namespace"},
        {"empty namespace before empty list",
         [](auto& r) { r.source_namespace = "", r.tasks.clear(); }, "invalid_source_namespace"},
        {"no tasks", [](auto& r) { r.tasks.clear(); }, "invalid_import_task_count"},
        {"eleven broken tasks",
         [](auto& r) {
             // The blank titles are a second fault that must stay hidden behind the count of
             // eleven.
             r = batch(11);
             for (auto& t : r.tasks) t.title = "";
         },
         "invalid_import_task_count"},
        {"ten tasks", [](auto& r) { r = batch(10); }, std::nullopt},
        {"source key 96", [](auto& r) { r.tasks[0].source_key = repeat("k", 96); }, std::nullopt},
        {"source key 97", [](auto& r) { r.tasks[0].source_key = repeat("k", 97); },
         "invalid_source_key"},
        {"source keys differing in case",
         [](auto& r) { r.tasks[0].source_key = "abc", r.tasks[1].source_key = "ABC"; },
         std::nullopt},
        {"third repeats first", [](auto& r) { r.tasks[2].source_key = r.tasks[0].source_key; },
         "duplicate_source_key"},
        {"title 240", [](auto& r) { r.tasks[0].title = repeat(kEuro, 80); }, std::nullopt},
        {"title 241", [](auto& r) { r.tasks[0].title = repeat(kEuro, 80) + "x"; },
         "invalid_task_title"},
        {"title spaces", [](auto& r) { r.tasks[0].title = "  "; }, "invalid_task_title"},
        {"title no-break spaces", [](auto& r) { r.tasks[0].title = kNbsp; }, "invalid_task_title"},
        {"title line feed", [](auto& r) { r.tasks[0].title = "a\nb"; }, "invalid_task_title"},
        {"title leading space", [](auto& r) { r.tasks[0].title = " a"; }, std::nullopt},
        {"first task's title before second's key",
         [](auto& r) { r.tasks[0].title = "", r.tasks[1].source_key = "bad key"; },
         "invalid_task_title"},
        {"blank title before 13 labels",
         [](auto& r) {
             // Title and label count are both broken here, and the title has to win.
             r.tasks[0].title = "";
             for (int i = 0; i < 13; ++i) r.tasks[0].labels.push_back(std::to_string(i));
         },
         "invalid_task_title"},
        {"description lines", [](auto& r) { r.tasks[0].description = " \t\r\n"; }, std::nullopt},
        {"description 4096", [](auto& r) { r.tasks[0].description = repeat("d", 4096); },
         std::nullopt},
        {"description 4097", [](auto& r) { r.tasks[0].description = repeat("d", 4097); },
         "invalid_task_description"},
        {"description NEL", [](auto& r) { r.tasks[0].description = "\xC2\x85"; },
         "invalid_task_description"},
        {"description ESC", [](auto& r) { r.tasks[0].description = "\x1B"; },
         "invalid_task_description"},
        {"status 80", [](auto& r) { r.tasks[0].source_status = repeat("s", 80); }, std::nullopt},
        {"status 81", [](auto& r) { r.tasks[0].source_status = repeat("s", 81); },
         "invalid_source_status"},
        {"status empty", [](auto& r) { r.tasks[0].source_status = ""; }, "invalid_source_status"},
        {"status spaces", [](auto& r) { r.tasks[0].source_status = "  "; },
         "invalid_source_status"},
        {"12 labels", [&](auto& r) { r.tasks[0].labels = twelve; }, std::nullopt},
        {"13 labels",
         [&](auto& r) {
             r.tasks[0].labels = twelve;
             r.tasks[0].labels.push_back("thirteen");
         },
         "invalid_task_labels"},
        {"label 40", [](auto& r) { r.tasks[0].labels = {repeat("l", 40)}; }, std::nullopt},
        {"label 41", [](auto& r) { r.tasks[0].labels = {repeat("l", 41)}; },
         "invalid_task_labels"},
        {"labels differing in case", [](auto& r) { r.tasks[0].labels = {"Bug", "bug"}; },
         std::nullopt},
        {"labels differing by a leading space", [](auto& r) { r.tasks[0].labels = {"bug", " bug"}; },
         std::nullopt},
        {"label twice", [](auto& r) { r.tasks[0].labels = {"bug", "bug"}; },
         "invalid_task_labels"},
        {"blank label", [](auto& r) { r.tasks[0].labels = {" "}; }, "invalid_task_labels"},
        {"no repository keys", [](auto& r) { r.tasks[0].repository_keys.clear(); },
         "invalid_repository_keys"},
        {"16 repository keys", [&](auto& r) { r.tasks[0].repository_keys = sixteen; },
         std::nullopt},
        {"17 repository keys",
         [&](auto& r) {
             r.tasks[0].repository_keys = sixteen;
             r.tasks[0].repository_keys.push_back("repo/17");
         },
         "invalid_repository_keys"},
        {"repository key 80", [](auto& r) { r.tasks[0].repository_keys = {repeat("r", 80)}; },
         std::nullopt},
        {"repository key 81", [](auto& r) { r.tasks[0].repository_keys = {repeat("r", 81)}; },
         "invalid_repository_keys"},
        {"repository key empty", [](auto& r) { r.tasks[0].repository_keys = {""}; },
         "invalid_repository_keys"},
        {"repository key space", [](auto& r) { r.tasks[0].repository_keys = {"a b"}; },
         "invalid_repository_keys"},
        {"repository key twice", [](auto& r) { r.tasks[0].repository_keys = {"a", "a"}; },
         "invalid_repository_keys"},
        {"size only after every task passed",
         [](auto& r) {
             // Three descriptions of 4096 line feeds take 24,576 bytes once escaped, double the
             // size limit, yet the blank title of the last task is what must be reported.
             for (auto& t : r.tasks) t.description = repeat("\n", 4096);
             r.tasks[2].title = "";
         },
         "invalid_task_title"},
    };
    for (const auto& c : cases) {
        // A new batch for each row keeps edits from leaking into the next. Three tasks are needed
        // because some rows reach index 2.
        ImportRequest request = batch(3);
        c.change(request);
        // The copy is taken after the edit, so the comparison below shows that validate() leaves
        // its input as it was, without trimming or reordering.
        const ImportRequest before = request;
        auto result = request.validate();
        EXPECT_EQ(request, before) << c.name;
        if (c.code) {
            // Stops here if validation passed, because the next line reads an error that would
            // then not exist.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.code) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        }
    }
}

// Pads the last task's description so the batch's text form is `size` bytes,
// using line feeds (two bytes each when escaped) as far as they fit.
ImportRequest batch_of_text_size(std::size_t size) {
    ImportRequest request = batch(3);
    // Two tasks take 2000 line feeds each, which adds 8000 bytes of text while both stay under the
    // 4096-byte description limit.
    for (std::size_t i = 0; i < 2; ++i) request.tasks[i].description = repeat("\n", 2000);
    // Measured with the last description still empty, so the difference to the target is exactly
    // what that description must add.
    const std::size_t base = torvi::json::text_size(request);
    // The subtraction below is unsigned and would wrap to a huge number if the base were already
    // larger than the target.
    EXPECT_LE(base, size);
    const std::size_t missing = size - base;
    // For a target of 12288 the base is 8429, leaving 3859: 1929 line feeds fill 3858 bytes and
    // one "x" fills the last. The cap of 4096 keeps this description from breaking its own limit
    // first.
    request.tasks[2].description = repeat("\n", std::min<std::size_t>(missing / 2, 4096));
    // Measured again because the line feeds may leave a remainder; an "x" needs no escape and adds
    // exactly one byte.
    request.tasks[2].description += repeat("x", size - torvi::json::text_size(request));
    EXPECT_EQ(torvi::json::text_size(request), size);
    // The computed size is also held against the text really written, so an error in text_size
    // cannot shift the boundary unnoticed.
    EXPECT_EQ(torvi::json::to_text(request).size(), size);
    return request;
}

TEST(ImportValidation, TextFormLimitCountsEscapes) {
    // The raw descriptions total fewer than 6000 bytes in both batches, so a limit on unescaped
    // bytes would accept the second one too.
    EXPECT_TRUE(batch_of_text_size(12288).validate().has_value());
    EXPECT_EQ(batch_of_text_size(12289).validate().error(), "import_payload_too_large");
}

}  // namespace
}  // namespace import_validation_test
