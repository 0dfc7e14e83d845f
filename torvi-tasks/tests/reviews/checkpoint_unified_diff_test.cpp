// Hunks taken from real `diff -U3` output of randomly generated files pass
// validation, and each single mutation of them yields its code.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "reviews/checkpoint_builder.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace checkpoint_unified_diff_test {
namespace {

using namespace checkpoint_testing;
namespace codes = torvi_tasks::reviews::checkpoint_codes;

// Gives each test its own temporary directory and turns the output of the system's diff program
// into hunk records. The tests therefore need a POSIX shell and a `diff` that understands -U3.
class UnifiedDiff : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/torvi-diff-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The hunks of `diff -U3 old new`.
    std::vector<DiffHunk> diff(const std::vector<std::string>& old_lines,
                               const std::vector<std::string>& new_lines) {
        // Both names are reused by later calls in the same test; opening the streams truncates the
        // files, so nothing from an earlier round remains.
        write(directory_ / "old", old_lines);
        write(directory_ / "new", new_lines);
        const std::string command = "diff -U3 '" + (directory_ / "old").string() + "' '" +
                                    (directory_ / "new").string() + "'";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::vector<DiffHunk> hunks;
        // getline allocates this buffer and enlarges it as needed. The loop reuses it for each
        // line, and it is freed once afterwards.
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, pipe)) > 0) {
            std::string text(line, static_cast<std::size_t>(length));
            if (text.ends_with('\n')) text.pop_back();
            if (text.starts_with("---") || text.starts_with("+++")) continue;
            if (text.starts_with("@@")) {
                hunks.push_back(header(text));
            } else if (!hunks.empty() && !text.empty()) {
                // The first character is the marker and the rest is the text: "+beta" becomes an
                // addition of "beta", and a leading space means context. Lines ahead of the first
                // "@@" belong to no hunk and are skipped.
                const auto kind = text[0] == '+'   ? DiffLineKind::addition
                                  : text[0] == '-' ? DiffLineKind::deletion
                                                   : DiffLineKind::context;
                hunks.back().lines.push_back({kind, text.substr(1)});
            }
        }
        free(line);
        // diff exits with 0 for equal files and 1 for differing ones; higher values mean trouble.
        // Equal files print nothing and give an empty list.
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
        return hunks;
    }

  private:
    static void write(const std::filesystem::path& path, const std::vector<std::string>& lines) {
        std::ofstream out(path, std::ios::binary);
        for (const auto& l : lines) out << l << '\n';
    }

    // "@@ -a[,b] +c[,d] @@": a count left out is 1.
    static DiffHunk header(const std::string& text) {
        DiffHunk hunk;
        // The counts start at 1 for the case where the header omits them. For "@@ -3 +5,2 @@" the
        // pointer first skips the four characters "@@ -" and reads 3; no comma follows, so the old
        // count stays 1. Skipping " +" leads to 5, and the comma to 2.
        unsigned long numbers[4] = {0, 1, 0, 1};
        const char* p = text.c_str() + 4;
        char* end = nullptr;
        numbers[0] = std::strtoul(p, &end, 10);
        if (*end == ',') numbers[1] = std::strtoul(end + 1, &end, 10);
        numbers[2] = std::strtoul(end + 2, &end, 10);
        if (*end == ',') numbers[3] = std::strtoul(end + 1, &end, 10);
        hunk.old_start = static_cast<std::uint32_t>(numbers[0]);
        hunk.old_count = static_cast<std::uint32_t>(numbers[1]);
        hunk.new_start = static_cast<std::uint32_t>(numbers[2]);
        hunk.new_count = static_cast<std::uint32_t>(numbers[3]);
        return hunk;
    }

    std::filesystem::path directory_;
};

// Wraps hunks in one modified file whose paths, modes and revisions are valid, so that a
// validation error can only come from the hunks.
DiffComparison comparison_of(std::vector<DiffHunk> hunks) {
    DiffComparison c;
    c.base_revision = oid('a');
    c.head_revision = oid('b');
    auto changed = file("src/file.txt", "src/file.txt", "100644", "100644", "modified");
    changed.hunks = std::move(hunks);
    c.files = {changed};
    return c;
}

TEST_F(UnifiedDiff, RealHunksPassAndEachMutationGivesItsCode) {
    // A fixed seed makes the engine yield the same sequence on each run, so a round number in a
    // failure message can be reproduced.
    std::mt19937 random(42);
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "é\ttab", "\"q\""};
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int compared = 0;
    int swapped = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<std::string> old_lines;
        for (std::size_t i = 0, n = pick(80); i < n; ++i)
            old_lines.push_back(words[pick(words.size())]);
        std::vector<std::string> new_lines;
        for (const auto& l : old_lines) {
            // One roll in ten deletes the line, one replaces it, one keeps it and inserts a word
            // after it, and the other seven keep it as it is. A replacement may draw the same word
            // again and change nothing.
            const auto roll = pick(10);
            if (roll == 0) continue;  // deleted
            if (roll == 1)
                new_lines.push_back(words[pick(words.size())]);  // replaced
            else
                new_lines.push_back(l);
            if (roll == 2) new_lines.push_back(words[pick(words.size())]);  // inserted
        }
        if (pick(4) == 0) new_lines.push_back("tail");
        const auto hunks = diff(old_lines, new_lines);
        // Equal files leave no hunk to mutate, and pick(0) further down would be a division by
        // zero.
        if (hunks.empty()) continue;
        ++compared;
        const auto valid = comparison_of(hunks);
        ASSERT_TRUE(valid.validate()) << "round " << round << ": " << valid.validate().error();

        auto moved = comparison_of(hunks);
        // Only the old side moves, so the unchanged stretch before the first hunk no longer has
        // one length. A hunk at -5 +5 has four lines before it on each side; moved to -6 it claims
        // five against four.
        moved.files[0].hunks[0].old_start += 1;
        EXPECT_EQ(moved.validate().error(), codes::inconsistent_hunk_gaps) << "round " << round;

        auto dropped = comparison_of(hunks);
        // Whichever line goes, a count stops matching: a deletion lowers the old side, an addition
        // the new side, and a context line both.
        auto& victim = dropped.files[0].hunks[pick(hunks.size())];
        victim.lines.erase(victim.lines.begin() +
                           static_cast<std::ptrdiff_t>(pick(victim.lines.size())));
        EXPECT_EQ(dropped.validate().error(), codes::invalid_hunk_counts) << "round " << round;

        auto reordered = comparison_of(hunks);
        bool found = false;
        for (auto& hunk : reordered.files[0].hunks) {
            // Swaps the first deletion that is directly followed by an addition, in whichever hunk
            // it occurs. The counts stay right, so only the order is wrong.
            for (std::size_t i = 0; !found && i + 1 < hunk.lines.size(); ++i) {
                if (hunk.lines[i].kind == DiffLineKind::deletion &&
                    hunk.lines[i + 1].kind == DiffLineKind::addition) {
                    std::swap(hunk.lines[i], hunk.lines[i + 1]);
                    found = true;
                }
            }
        }
        if (found) {
            ++swapped;
            EXPECT_EQ(reordered.validate().error(), codes::invalid_hunk_line_order)
                << "round " << round;
        }
    }
    // Rounds can be skipped for lack of hunks or of a pair to swap. These floors keep the test
    // from passing when hardly anything was compared.
    EXPECT_GT(compared, 40);
    EXPECT_GT(swapped, 20);
}

// With an empty file on one side diff writes "-0,0 +1,3" for the addition and "-1,3 +0,0" for the
// deletion, and validation has to accept a start of 0 on the side that does not exist.
TEST_F(UnifiedDiff, WholeFileAdditionAndDeletion) {
    const std::vector<std::string> lines = {"one", "two", "three"};
    auto added = comparison_of(diff({}, lines));
    added.files[0] = file(std::nullopt, "src/file.txt", std::nullopt, "100644", "added");
    // Replacing the file record above also dropped its hunks, so they are produced again.
    added.files[0].hunks = diff({}, lines);
    EXPECT_TRUE(added.validate()) << added.validate().error();
    auto deleted = comparison_of({});
    deleted.files[0] = file("src/file.txt", std::nullopt, "100644", std::nullopt, "deleted");
    deleted.files[0].hunks = diff(lines, {});
    EXPECT_TRUE(deleted.validate()) << deleted.validate().error();
}

}  // namespace
}  // namespace checkpoint_unified_diff_test
