// Hunks read from one file's unified diff, including layouts git never
// prints, and the comparison-wide line counter.
#include "checkpoints/unified_hunks.h"

#include <string>

#include <gtest/gtest.h>

namespace unified_hunks_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;
using checkpoints::unified_hunks;
using torvi_tasks::reviews::DiffHunk;
using torvi_tasks::reviews::DiffLine;
using torvi_tasks::reviews::DiffLineKind;

constexpr std::string_view file_header =
    "diff --git a/old b/new\n"
    "index 1111111..2222222 100644\n"
    "--- a/old\n"
    "+++ b/new\n";

TEST(UnifiedHunks, ReadsHeadersAndLinesAndSkipsTheNoNewlineMarker) {
    const std::string diff = std::string(file_header) +
                             "@@ -1,2 +1,2 @@ section text\n"
                             " same\r\n"
                             "-old\n"
                             "\\ No newline at end of file\n"
                             "+new\n"
                             "\\ No newline at end of file\n"
                             "@@ -10 +10,0 @@\n"
                             "--- not a header inside a hunk\n"
                             "+\n";
    std::size_t lines = 5;
    const auto hunks = unified_hunks(diff, lines);
    ASSERT_TRUE(hunks) << hunks.error();
    const std::vector<DiffHunk> expected = {
        {1,
         2,
         1,
         2,
         {{DiffLineKind::context, "same\r"},
          {DiffLineKind::deletion, "old"},
          {DiffLineKind::addition, "new"}}},
        {10,
         1,
         10,
         0,
         {{DiffLineKind::deletion, "-- not a header inside a hunk"}, {DiffLineKind::addition, ""}}},
    };
    EXPECT_EQ(*hunks, expected);
    EXPECT_EQ(lines, 10u);
}

TEST(UnifiedHunks, RefusesLayoutsGitDoesNotPrint) {
    struct Case {
        std::string_view name;
        std::string body;
    };
    const Case cases[] = {
        {"header without \" +\"", "@@ -1,2+1,2 @@\n+x\n"},
        {"header without \" @@\"", "@@ -1,2 +1,2@@\n+x\n"},
        {"header with a bad range", "@@ -1,x +1,2 @@\n+x\n"},
        {"header with an overflowing range", "@@ -4294967296 +1 @@\n+x\n"},
        {"empty line", "@@ -1 +1 @@\n-a\n\n+b\n"},
        {"unknown prefix", "@@ -1 +1 @@\n-a\n*b\n"},
        {"marker with trailing text", "@@ -1 +1 @@\n-a\n\\ No newline at end of file!\n"},
    };
    for (const auto& c : cases) {
        std::size_t lines = 0;
        const auto hunks = unified_hunks(std::string(file_header) + c.body, lines);
        ASSERT_FALSE(hunks) << c.name;
        EXPECT_EQ(hunks.error().message(), messages::invalid_content) << c.name;
    }
}

TEST(UnifiedHunks, CountsLinesAgainstTheComparisonAndBoundsEachText) {
    const std::string one_addition = "@@ -0,0 +1 @@\n+x\n";
    std::size_t lines = checkpoints::max_comparison_lines - 1;
    ASSERT_TRUE(unified_hunks(one_addition, lines));
    EXPECT_EQ(lines, checkpoints::max_comparison_lines);
    const auto over = unified_hunks(one_addition, lines);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), messages::line_limit);

    const std::string longest = "@@ -0,0 +1 @@\n+" + std::string(16384, 'a') + "\n";
    const std::string too_long = "@@ -0,0 +1 @@\n+" + std::string(16385, 'a') + "\n";
    lines = 0;
    EXPECT_TRUE(unified_hunks(longest, lines));
    lines = 0;
    const auto refused = unified_hunks(too_long, lines);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), messages::line_limit);
}

TEST(UnifiedHunks, OutputWithoutHunksHasNone) {
    std::size_t lines = 0;
    const auto hunks = unified_hunks(file_header, lines);
    ASSERT_TRUE(hunks);
    EXPECT_TRUE(hunks->empty());
    EXPECT_EQ(lines, 0u);
}

}  // namespace

}  // namespace unified_hunks_test
