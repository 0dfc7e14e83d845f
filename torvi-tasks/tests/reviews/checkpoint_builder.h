// A valid checkpoint snapshot touching every kind of file (added, deleted,
// renamed, mode change, type change, symbolic link, submodule, binary, a
// modified file with two hunks; non-ASCII in paths) for tests to break one
// field at a time.
#pragma once

#include <string>
#include <vector>

#include "torvi_tasks/reviews/checkpoint_snapshot.h"

namespace checkpoint_testing {

using namespace torvi_tasks::reviews;

// Repeating one hex digit gives a well-formed object id; 40 digits is the SHA-1 length and 64 the
// SHA-256 length.
inline std::string oid(char digit, std::size_t length = 40) {
    return std::string(length, digit);
}

inline DiffLine context(std::string text) {
    return {DiffLineKind::context, std::move(text)};
}
inline DiffLine addition(std::string text) {
    return {DiffLineKind::addition, std::move(text)};
}
inline DiffLine deletion(std::string text) {
    return {DiffLineKind::deletion, std::move(text)};
}

// An absent path means the file has no such side, and no object id is set for it. The old id has
// 40 digits and the new one 64, so both lengths occur. Modes are not derived from the paths: the
// caller must leave out the mode of a missing side too.
inline FileDiff file(std::optional<std::string> old_path, std::optional<std::string> new_path,
                     std::optional<std::string> old_mode, std::optional<std::string> new_mode,
                     std::string status) {
    FileDiff f;
    f.old_path = old_path;
    f.new_path = new_path;
    if (old_path) f.old_oid = oid('1');
    if (new_path) f.new_oid = oid('2', 64);
    f.old_mode = std::move(old_mode);
    f.new_mode = std::move(new_mode);
    f.status = std::move(status);
    return f;
}

// Indices of the files in sample_comparison().
enum SampleFile : std::size_t {
    added_file,
    deleted_file,
    renamed_file,
    mode_change,
    type_change,
    symbolic_link,
    submodule,
    binary_file,
    modified_file,
};

inline DiffComparison sample_comparison() {
    DiffComparison c;
    c.base_revision = oid('a');
    c.head_revision = oid('b');

    auto added = file(std::nullopt, "src/new file.txt", std::nullopt, "100644", "added");
    // Old start and count, new start and count, then the lines. The side that does not exist is 0,
    // 0.
    added.hunks = {{0, 0, 1, 2, {addition("first"), addition("second")}}};
    added.new_no_newline = true;

    auto deleted = file("docs/old.md", std::nullopt, "100644", std::nullopt, "deleted");
    deleted.hunks = {{1, 1, 0, 0, {deletion("gone")}}};

    auto renamed =
        file("a/\xc3\xa9t\xc3\xa9.txt", "b/\xc3\xa9t\xc3\xa9.txt", "100644", "100644", "renamed");

    auto mode = file("bin/run.sh", "bin/run.sh", "100644", "100755", "modified");

    auto type = file("tool", "tool", "100644", "120000", "type_changed");
    type.hunks = {{1, 1, 1, 1, {deletion("echo hi"), addition("bin/tool")}}};

    auto link = file(std::nullopt, "links/current", std::nullopt, "120000", "added");
    link.hunks = {{0, 0, 1, 1, {addition("../v2")}}};

    auto module = file(std::nullopt, "vendor/lib", std::nullopt, "160000", "added");

    auto binary = file("assets/logo.png", "assets/logo.png", "100644", "100644", "modified");
    // A binary file carries the flag and no hunks.
    binary.binary = true;

    auto modified = file("src/main.cpp", "src/main.cpp", "100644", "100644", "modified");
    // The counts must fit the lines: context counts on both sides, a deletion on the old, an
    // addition on the new. The first hunk has 4 and 4; the second has three context lines and one
    // addition, so 3 and 4.
    modified.hunks = {
        {1, 4, 1, 4, {context("a"), deletion("b"), addition("B"), context("c"), context("d")}},
        {11,
         3,
         11,
         4,
         {context("k"), addition("new\t\"line\" \xc3\xa9"), context("l"), context("m")}},
    };

    // Must stay in the order of SampleFile, whose values serve as indices into this list.
    c.files = {added, deleted, renamed, mode, type, link, module, binary, modified};
    return c;
}

inline CheckpointSnapshot sample_snapshot() {
    CheckpointSnapshot s;
    s.task = sample_comparison();
    DiffComparison previous;
    previous.base_revision = oid('c', 64);
    // Both comparisons end at the same head, so s.task has to be filled in first.
    previous.head_revision = s.task.head_revision;
    auto changed = file("src/main.cpp", "src/main.cpp", "100644", "100644", "modified");
    changed.hunks = {{2, 1, 2, 1, {deletion("x"), addition("y")}}};
    previous.files = {changed};
    s.previous = previous;
    return s;
}

}  // namespace checkpoint_testing
