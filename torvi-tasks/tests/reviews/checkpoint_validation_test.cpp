// Checkpoint validation: a valid snapshot of every kind of file, then one
// broken field per row with the code it must give, the path and status
// rules, and the hunk arithmetic near the 32-bit limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reviews/checkpoint_builder.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace checkpoint_validation_test {
namespace {

using namespace checkpoint_testing;
namespace codes = torvi_tasks::reviews::checkpoint_codes;

// This is the baseline for the tests below: they change the same sample, so their codes mean
// something only while it passes unchanged, both with and without a previous comparison.
TEST(CheckpointValidation, SampleSnapshotOfEveryFileKindPasses) {
    const auto snapshot = sample_snapshot();
    EXPECT_TRUE(snapshot.task.validate());
    EXPECT_TRUE(snapshot.validate());
    auto without_previous = snapshot;
    without_previous.previous.reset();
    EXPECT_TRUE(without_previous.validate());
}

// Each row breaks a new copy of the valid sample and expects one exact code. Where an edit could
// trip several rules, the row also fixes which is reported first, so changing the order of the
// checks in validation can make rows fail.
TEST(CheckpointValidation, EachBrokenFieldGivesItsCode) {
    struct Case {
        std::string_view name;
        std::function<void(CheckpointSnapshot&)> breaks;
        std::string_view code;
    };
    // The reference return type is spelled out because a plain lambda would return a copy, and the
    // edits made through it would be lost.
    const auto files = [](CheckpointSnapshot& s) -> std::vector<FileDiff>& { return s.task.files; };
    const auto hunk = [&](CheckpointSnapshot& s, std::size_t f, std::size_t h) -> DiffHunk& {
        return files(s)[f].hunks[h];
    };
    const std::vector<Case> cases = {
        {"upper-case base", [](auto& s) { s.task.base_revision = oid('A'); },
         codes::invalid_git_oid},
        {"41-digit head", [](auto& s) { s.task.head_revision = oid('b', 41); },
         codes::invalid_git_oid},
        {"65 files",
         [&](auto& s) {
             // Naming each new file after the current size keeps the paths distinct, so the number
             // of files is the only fault.
             while (files(s).size() < 65) {
                 files(s).push_back(file(std::nullopt, "f" + std::to_string(files(s).size()),
                                         std::nullopt, "100644", "added"));
             }
         },
         codes::diff_file_capacity_exceeded},
        {"65 files and a bad head",
         [&](auto& s) {
             // Two faults are present, plus duplicate paths from the repeated file. The code
             // expected is the one for the revision, so revisions are checked before the files are
             // counted.
             files(s).resize(65, files(s)[renamed_file]);
             s.task.head_revision = "";
         },
         codes::invalid_git_oid},
        {"old mode without old path", [&](auto& s) { files(s)[added_file].old_mode = "100644"; },
         codes::incomplete_file_side},
        {"new path without object id", [&](auto& s) { files(s)[mode_change].new_oid.reset(); },
         codes::incomplete_file_side},
        {".Git segment", [&](auto& s) { files(s)[added_file].new_path = "src/.Git/config"; },
         codes::invalid_diff_path},
        {"tab in path", [&](auto& s) { files(s)[added_file].new_path = "src/a\tb"; },
         codes::invalid_diff_path},
        {"upper-case object id", [&](auto& s) { files(s)[deleted_file].old_oid = oid('F'); },
         codes::invalid_git_oid},
        {"unknown mode", [&](auto& s) { files(s)[mode_change].new_mode = "100600"; },
         codes::invalid_git_mode},
        {"same new path twice",
         [&](auto& s) { files(s)[symbolic_link].new_path = files(s)[added_file].new_path; },
         codes::duplicate_diff_path},
        {"copied status", [&](auto& s) { files(s)[renamed_file].status = "copied"; },
         codes::invalid_file_status},
        {"Modified status", [&](auto& s) { files(s)[mode_change].status = "Modified"; },
         codes::invalid_file_status},
        {"rename to the same path",
         [&](auto& s) { files(s)[renamed_file].new_path = files(s)[renamed_file].old_path; },
         codes::invalid_file_status},
        {"type change within regular files",
         [&](auto& s) { files(s)[mode_change].status = "type_changed"; },
         codes::invalid_file_status},
        {"modification across types", [&](auto& s) { files(s)[type_change].status = "modified"; },
         codes::invalid_file_status},
        {"hunk in a binary file",
         [&](auto& s) { files(s)[binary_file].hunks = files(s)[modified_file].hunks; },
         codes::uncommentable_file_hunks},
        {"hunk in a submodule",
         [&](auto& s) { files(s)[submodule].hunks = files(s)[added_file].hunks; },
         codes::uncommentable_file_hunks},
        {"count off by one", [&](auto& s) { hunk(s, modified_file, 0).old_count = 5; },
         codes::invalid_hunk_counts},
        {"counted side starting at 0", [&](auto& s) { hunk(s, deleted_file, 0).old_start = 0; },
         codes::invalid_hunk_counts},
        {"hunk without lines",
         [&](auto& s) {
             // The counts agree with the empty list, zero on both sides, yet a hunk without lines
             // is still refused.
             hunk(s, added_file, 0) = {0, 0, 0, 0, {}};
         },
         codes::invalid_hunk_counts},
        {"second hunk a line early",
         [&](auto& s) {
             // Both sides start at the same line, so the fault is the overlap with the first hunk
             // and not a difference between the sides.
             hunk(s, modified_file, 1).old_start = 4;
             hunk(s, modified_file, 1).new_start = 4;
         },
         codes::overlapping_hunks},
        {"unequal gaps", [&](auto& s) { hunk(s, modified_file, 1).new_start = 12; },
         codes::inconsistent_hunk_gaps},
        {"hunk ending at the 32-bit limit",
         [&](auto& s) {
             // Both starts are raised alike, which keeps the distance to the first hunk equal on
             // the two sides and leaves the range as the fault.
             hunk(s, modified_file, 1).old_start = 4294967293u;
             hunk(s, modified_file, 1).new_start = 4294967293u;
         },
         codes::invalid_hunk_range},
        {"lines on an absent side",
         [&](auto& s) {
             // An empty side names the line it follows, so old start 1 means one line before the
             // hunk, and new start 2 means the same. The gaps match, and what remains wrong is
             // that an added file has no old lines at all.
             hunk(s, added_file, 0).old_start = 1;
             hunk(s, added_file, 0).new_start = 2;
         },
         codes::absent_side_hunk},
        {"context only",
         [&](auto& s) {
             // Starts and counts are consistent, three context lines on each side, so the lack of
             // any addition or deletion is the only objection.
             hunk(s, modified_file, 1) = {11, 3, 11, 3, {context("k"), context("l"), context("m")}};
         },
         codes::unchanged_hunk},
        {"four leading context lines",
         [&](auto& s) {
             // The counts hold: four context lines and a deletion make 5 old lines, and four and
             // an addition make 5 new ones. The fourth context line before the first change is one
             // more than allowed.
             hunk(s, modified_file, 0) = {1,
                                          5,
                                          1,
                                          5,
                                          {context("1"), context("2"), context("3"), context("4"),
                                           deletion("b"), addition("B")}};
         },
         codes::excessive_hunk_context},
        {"addition then deletion",
         [&](auto& s) {
             // The swap puts the addition before its deletion without touching the counts.
             // Directly adjacent changes must list deletions first.
             std::swap(hunk(s, modified_file, 0).lines[1], hunk(s, modified_file, 0).lines[2]);
         },
         codes::invalid_hunk_line_order},
        {"line feed in a line", [&](auto& s) { hunk(s, modified_file, 0).lines[1].text = "b\n"; },
         codes::invalid_diff_line},
        {"NUL in a line",
         [&](auto& s) { hunk(s, added_file, 0).lines[0].text = std::string("a\0b", 3); },
         codes::invalid_diff_line},
        {"bad previous comparison", [](auto& s) { s.previous->base_revision = "HEAD"; },
         codes::invalid_git_oid},
        {"previous ends elsewhere", [](auto& s) { s.previous->head_revision = oid('d'); },
         codes::comparison_head_mismatch},
    };
    for (const auto& c : cases) {
        // Rebuilt for each row, so the breaks do not add up.
        auto snapshot = sample_snapshot();
        c.breaks(snapshot);
        const auto result = snapshot.validate();
        // Stops here if the broken snapshot passes, since the next line reads an error that would
        // not exist.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.code) << c.name;
    }
}

// Paths are relative, separated by single slashes, and free of `.` and `..` segments, backslashes
// and control characters. A segment equal to `.git` is refused in any letter case and at any
// depth, but `.gitignore` and `.github` are merely names that begin alike.
TEST(CheckpointValidation, PathRule) {
    // 1024 bytes is the longest path that passes; the row with one more `p` fails.
    const std::string longest(1024, 'p');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"src/.gitignore", true},
        {".github/workflows/ci.yml", true},
        {"dir/\xc3\xa9t\xc3\xa9 file.txt", true},
        {longest, true},
        {longest + "p", false},
        {"", false},
        {"/etc/passwd", false},
        {"src/", false},
        {"src//a", false},
        {"./a", false},
        {"a/../b", false},
        {".git", false},
        {"sub/.GiT/hooks", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // U+0085 is a C1 control character
    };
    for (const auto& [path, valid] : cases) {
        EXPECT_EQ(valid_diff_path(path), valid) << path;
    }
}

// Object ids are lower-case hexadecimal and come in fixed lengths: 64 digits pass, while 39 and 41
// do not. The letter g stands just outside the digits.
TEST(CheckpointValidation, ObjectIdsAndModeTypes) {
    EXPECT_TRUE(valid_oid(oid('0')));
    EXPECT_TRUE(valid_oid(oid('f', 64)));
    EXPECT_FALSE(valid_oid(oid('A')));
    EXPECT_FALSE(valid_oid(oid('a', 39)));
    EXPECT_FALSE(valid_oid(oid('a', 41)));
    EXPECT_FALSE(valid_oid(""));
    EXPECT_FALSE(valid_oid(oid('g')));

    EXPECT_EQ(mode_type(std::nullopt), std::nullopt);
    // Both regular modes reduce to "100", so making a file executable is no type change, which is
    // why the table above refuses `type_changed` for it. The symbolic link mode comes back whole,
    // and so does a string too short to cut.
    EXPECT_EQ(mode_type("100644"), "100");
    EXPECT_EQ(mode_type("100755"), "100");
    EXPECT_EQ(mode_type("120000"), "120000");
    EXPECT_EQ(mode_type("10"), "10");
}

// The accepted side of the limits: each hunk stands at or near an edge that a refused case
// crosses, and the two hunks at the end go one step too far.
TEST(CheckpointValidation, HunkEdgesPass) {
    struct Case {
        std::string_view name;
        DiffHunk hunk;
    };
    const std::vector<Case> cases = {
        {"pure insertion after line 4", {4, 0, 5, 2, {addition("x"), addition("y")}}},
        {"three context lines at each end",
         {1,
          7,
          1,
          7,
          {context("1"), context("2"), context("3"), deletion("d"), addition("a"), context("4"),
           context("5"), context("6")}}},
        {"six context lines inside",
         {1,
          8,
          1,
          8,
          {deletion("d"), addition("a"), context("1"), context("2"), context("3"), context("4"),
           context("5"), context("6"), deletion("e"), addition("b")}}},
        {"addition, context, deletion", {1, 2, 1, 2, {addition("a"), context("c"), deletion("d")}}},
        {"longest line and a carriage return",
         {1, 1, 1, 1, {deletion(std::string(16384, 'x')), addition("tail\r")}}},
        {"ending just below the 32-bit limit",
         {4294967292u, 2, 4294967292u, 2, {deletion("d"), addition("a"), context("c")}}},
    };
    for (const auto& c : cases) {
        auto comparison = sample_comparison();
        auto& target = comparison.files[modified_file];
        target.hunks = {c.hunk};
        EXPECT_TRUE(comparison.validate()) << c.name << ": " << comparison.validate().error();
    }
    auto comparison = sample_comparison();
    // One byte more than the 16384 accepted above. The counts are right, so the length of the line
    // decides.
    comparison.files[modified_file].hunks = {
        {1, 1, 1, 1, {deletion(std::string(16385, 'x')), addition("")}}};
    EXPECT_EQ(comparison.validate().error(), codes::invalid_diff_line);
    // Seven context lines between changes exceed three after the one plus three before the other.
    // The counts of 9 are correct: two changed lines and seven context lines on each side.
    comparison.files[modified_file].hunks = {
        {1,
         9,
         1,
         9,
         {deletion("d"), addition("a"), context("1"), context("2"), context("3"), context("4"),
          context("5"), context("6"), context("7"), deletion("e"), addition("b")}}};
    EXPECT_EQ(comparison.validate().error(), codes::excessive_hunk_context);
}

TEST(CheckpointValidation, StartsNearTheLimitDoNotWrap) {
    // In 32 bits 4294967295 + 1 would wrap to 0 and look like a small range.
    auto comparison = sample_comparison();
    // The start by itself is a legal field value, and a count of one is enough to push the sum to
    // 4294967296. The check therefore has to add in a wider type than the fields have.
    comparison.files[modified_file].hunks = {
        {4294967295u, 1, 4294967295u, 1, {deletion("d"), addition("a")}}};
    EXPECT_EQ(comparison.validate().error(), codes::invalid_hunk_range);
}

// Old paths must be unique among old paths and new paths among new ones, but the same path may
// occur once on each side.
TEST(CheckpointValidation, PathsMayRepeatAcrossSides) {
    auto comparison = sample_comparison();
    // Renamed from a to b beside a new file at a.
    comparison.files.push_back(file("moved/a", "moved/b", "100644", "100644", "renamed"));
    // `moved/a` is now the old path of the rename and the new path of this file, which is allowed.
    comparison.files.push_back(file(std::nullopt, "moved/a", std::nullopt, "100644", "added"));
    EXPECT_TRUE(comparison.validate());
    // The deletion makes `moved/a` an old path for the second time, next to the rename, and that
    // is the duplicate.
    comparison.files.push_back(file("moved/a", std::nullopt, "100644", std::nullopt, "deleted"));
    EXPECT_EQ(comparison.validate().error(), codes::duplicate_diff_path);
}

// With neither side present no side is half filled in, so incomplete_file_side does not apply. The
// status is at fault instead: `added` requires a new side.
TEST(CheckpointValidation, BothSidesAbsentIsAnInvalidStatus) {
    auto comparison = sample_comparison();
    comparison.files.push_back(
        file(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "added"));
    EXPECT_EQ(comparison.validate().error(), codes::invalid_file_status);
}

}  // namespace
}  // namespace checkpoint_validation_test
