// Comparisons between committed revisions of real repositories: one golden
// snapshot per kind of change, the limits, the exact git commands and their
// private scratch directories. Every comparison is also made file by file,
// the reference route, and the two must agree.
#include "torvi_repositories/checkpoints/comparison.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "checkpoint_golden.h"
#include "checkpoints/comparer.h"
#include "checkpoints/listing_reader.h"
#include "git_fixture.h"
#include "scoped_variable.h"
#include "torvi/testing/children.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace comparison_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;
namespace fs = std::filesystem;
using torvi_repositories::testing::expect_golden;
using torvi_repositories::testing::GitFixture;
using torvi_repositories::testing::handle;
using torvi_repositories::testing::numbered_lines;
using torvi_repositories::testing::object_id;
using torvi_repositories::testing::replace_all;
using torvi_repositories::testing::ScopedVariable;
using torvi_tasks::reviews::DiffComparison;

// The comparison, after checking that the route file by file gives exactly
// the same result or failure.
checkpoints::CheckpointResult<DiffComparison> compare_routes(const torvi_repositories::Git& git,
                                                             const std::string& base,
                                                             const std::string& head) {
    // Both results are compared whole, so a refusal must carry the same error on both routes, not
    // merely be a refusal on each.
    auto together = checkpoints::comparison(git, base, head);
    const auto file_by_file = checkpoints::comparison_file_by_file(git, base, head);
    EXPECT_EQ(together, file_by_file) << base << ".." << head;
    // A capture lists two commits through a command started ahead, which
    // must print what the one given both ids prints.
    if (torvi_tasks::reviews::valid_oid(base) && torvi_tasks::reviews::valid_oid(head)) {
        // This check has a scratch directory of its own and also runs when the comparison was
        // refused, for example for too many files. Texts that are not object ids skip it, since
        // the listing is called here directly, without the check of ids that comparison() makes.
        const auto scratch = checkpoints::TemporaryDirectory::create();
        EXPECT_TRUE(scratch);
        if (scratch) {
            auto ahead = checkpoints::ListingReader::start(git, *scratch);
            // start() is given no commits; they arrive only with list(). Equality here covers
            // failures as well as output.
            EXPECT_EQ(ahead.list(base, head),
                      checkpoints::PatchListing::run(git, *scratch, base, head));
        }
    }
    return together;
}

using Step = std::function<void(const GitFixture&, const fs::path&)>;

// The name serves as the repository's folder and as the golden file's name, so renaming a case
// means renaming its file too. Only the SHA-256 case overrides init.
struct ChangeCase {
    std::string name;
    Step before;  // the base commit's content (a README is always there)
    Step after;   // the change committed as the head
    std::string init = "init -q";
};

void write(const GitFixture& fixture, const fs::path& repository, const std::string& name,
           std::string_view bytes) {
    fixture.write(repository, name, bytes);
}

// A second repository with two commits for a submodule entry to point at.
fs::path submodule_source(const GitFixture& fixture) {
    // repository() already leaves a commit behind, so after this one HEAD~1 and HEAD are two
    // different commits for the entry to move between.
    const auto source = fixture.repository("submodule-source");
    fixture.write(source, "README", "hello again\n");
    fixture.commit_all(source, "second");
    return source;
}

// Each entry gives the content before and after one kind of change. The steps only prepare the
// folder or the index; the test makes the commits, so a step must not commit in the repository it
// is handed.
const std::vector<ChangeCase>& change_cases() {
    static const std::vector<ChangeCase> cases = {
        {"added", [](auto&, auto&) {},
         [](auto& f, auto& r) {
             write(f, r, "src/new.txt", "one\ntwo\n");
             write(f, r, "empty.txt", "");
         }},
        {"deleted", [](auto& f, auto& r) { write(f, r, "gone.txt", numbered_lines(3)); },
         [](auto&, auto& r) { fs::remove(r / "gone.txt"); }},
        {"modified", [](auto& f, auto& r) { write(f, r, "notes.txt", numbered_lines(20)); },
         [](auto& f, auto& r) {
             std::string text = numbered_lines(20);
             text.replace(text.find("line 2\n"), 7, "line two\n");
             text.replace(text.find("line 18\n"), 8, "line eighteen\nline 18.5\n");
             write(f, r, "notes.txt", text);
         }},
        {"renamed_unchanged",
         [](auto& f, auto& r) { write(f, r, "old/name.txt", numbered_lines(4)); },
         [](auto& f, auto& r) { f.git(r, "mv old/name.txt new-name.txt"); }},
        // Half of the bytes kept: exactly at the threshold.
        {"renamed_at_half",
         [](auto& f, auto& r) { write(f, r, "a.txt", "012345678\nabcdefghi\n"); },
         [](auto& f, auto& r) {
             fs::remove(r / "a.txt");
             write(f, r, "b.txt", "012345678\nABCDEFGHI\n");
         }},
        {"renamed_below_half",
         [](auto& f, auto& r) { write(f, r, "a.txt", "012345678\nabcdefghi\n"); },
         [](auto& f, auto& r) {
             // Ten bytes are still shared, but the new file has 30, and git measures similarity
             // against the larger side: 10 of 30 is about 33 percent, under the 50 percent asked
             // for. The change is therefore a deletion and an addition, not a rename.
             fs::remove(r / "a.txt");
             write(f, r, "b.txt", "012345678\nABCDEFGHI\nJKLMNOPQR\n");
         }},
        {"mode_change", [](auto& f, auto& r) { write(f, r, "run.sh", "echo hi\n"); },
         [](auto&, auto& r) {
             // The content stays the same and only the execute bits are added, so git records
             // 100755 in place of 100644 and there are no lines to show.
             fs::permissions(r / "run.sh",
                             fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                             fs::perm_options::add);
         }},
        {"file_to_symbolic_link", [](auto& f, auto& r) { write(f, r, "link", "plain text\n"); },
         [](auto&, auto& r) {
             // The file has to go first, because create_symlink fails on a path that exists. For
             // git the content of the link is its target text, "README".
             fs::remove(r / "link");
             fs::create_symlink("README", r / "link");
         }},
        {"binary_zero_byte", [](auto& f, auto& r) { write(f, r, "data.bin", "abc\n"); },
         [](auto& f, auto& r) { write(f, r, "data.bin", std::string("ab\0c\n", 5)); }},
        {"binary_not_utf8", [](auto& f, auto& r) { write(f, r, "latin1.txt", "caf\xe9\n"); },
         [](auto& f, auto& r) { write(f, r, "latin1.txt", "caf\xe9s\n"); }},
        {"no_final_newline", [](auto& f, auto& r) { write(f, r, "tail.txt", "a\nb"); },
         [](auto& f, auto& r) { write(f, r, "tail.txt", "a\nc"); }},
        {"newline_added_at_end", [](auto& f, auto& r) { write(f, r, "tail.txt", "a\nb"); },
         [](auto& f, auto& r) { write(f, r, "tail.txt", "a\nb\n"); }},
        {"crlf", [](auto& f, auto& r) { write(f, r, "dos.txt", "one\r\ntwo\r\nthree\r\n"); },
         [](auto& f, auto& r) { write(f, r, "dos.txt", "one\r\nTWO\r\nthree\r\n"); }},
        {"submodule_pointer",
         [](auto& f, auto& r) {
             // Mode 160000 is git's entry for a commit of another repository. It is written
             // straight into the index, so nothing needs to be checked out under vendor/lib.
             const std::string first = object_id(submodule_source(f), "HEAD~1");
             f.git(r, "update-index --add --cacheinfo 160000," + first + ",vendor/lib");
         },
         [](auto& f, auto& r) {
             // The source made by the step before is looked up by its folder. Calling
             // submodule_source() again would try to build a second repository in the same place.
             const std::string second = object_id(f.root() / "submodule-source", "HEAD");
             f.git(r, "update-index --cacheinfo 160000," + second + ",vendor/lib");
         }},
        // Names that the patches quote or hold as they are, among others.
        {"unusual_names",
         [](auto& f, auto& r) {
             write(f, r, "with space.txt", numbered_lines(8));
             write(f, r, "caf\xc3\xa9 \xe2\x82\xac.txt", numbered_lines(8));
             write(f, r, "quote\"d", numbered_lines(3));
             write(f, r, "diff --git a", numbered_lines(3));
         },
         [](auto& f, auto& r) {
             // Each name gets a different change: a line added at the end, a line added at the
             // start, the last line removed, and all three lines removed. A mix-up between the
             // files' patches would therefore show in the hunks. The last name reads like the
             // start of a patch header.
             write(f, r, "with space.txt", numbered_lines(9));
             write(f, r, "caf\xc3\xa9 \xe2\x82\xac.txt", "line 1\n" + numbered_lines(8));
             write(f, r, "quote\"d", numbered_lines(2));
             write(f, r, "diff --git a", "");
         }},
        {"sha256_repository", [](auto& f, auto& r) { write(f, r, "notes.txt", numbered_lines(5)); },
         [](auto& f, auto& r) {
             // One modified and one added file, so both a pair of 64-digit ids and a missing old
             // side are seen in this object format.
             write(f, r, "notes.txt", numbered_lines(6));
             write(f, r, "added.txt", "new\n");
         },
         "init -q --object-format=sha256"},
    };
    return cases;
}

// Commits what is staged or changed; a submodule entry without a checkout
// must not be staged away, so only files are added.
void commit(const GitFixture& fixture, const fs::path& repository, const std::string& message) {
    fixture.git(repository, "add -A -- ':!vendor'");
    // Entries that a step put into the index itself, such as a rename or a submodule pointer, are
    // committed too. --allow-empty gives the head a commit of its own even if nothing was staged.
    fixture.git(repository,
                "commit -q --allow-empty -m " + torvi_repositories::testing::quoted(message));
}

TEST(Comparison, MatchesTheGoldenSnapshotOfEachKindOfChange) {
    for (const auto& c : change_cases()) {
        // A new fixture for each case keeps histories apart. The golden files contain object ids,
        // so they match only while content, names and dates of the commits stay the same.
        GitFixture fixture;
        const fs::path repository = fixture.root() / c.name;
        fs::create_directories(repository);
        fixture.git(repository, c.init);
        fixture.write(repository, "README", "hello\n");
        c.before(fixture, repository);
        commit(fixture, repository, "base");
        const std::string base = object_id(repository, "HEAD");
        c.after(fixture, repository);
        commit(fixture, repository, "head");
        const std::string head = object_id(repository, "HEAD");

        const std::string folder = repository.string();
        const auto result = compare_routes(handle(folder), base, head);
        // This assertion ends the whole test at the first refused case, whereas a golden file that
        // differs is reported and the loop goes on.
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->base_revision, base);
        EXPECT_EQ(result->head_revision, head);
        expect_golden("comparison/" + c.name, *result);
    }
}

// One repository whose head commit holds what a test wrote on top of the
// base commit.
class ComparisonLimits : public ::testing::Test {
protected:
    ComparisonLimits()
        : repository_(fixture_.repository("repository")), folder_(repository_.string()) {}

    // Commits pile up: each head sits on the one before, while base_ remains the first commit. A
    // comparison from base_ therefore shows all that earlier calls left in the folder, not only
    // the latest change.
    std::string head_with(const std::function<void()>& change) {
        change();
        fixture_.commit_all(repository_, "change");
        return object_id(repository_, "HEAD");
    }

    checkpoints::CheckpointResult<DiffComparison> compare(const std::string& base,
                                                          const std::string& head) const {
        return compare_routes(handle(folder_), base, head);
    }

    // Goes through compare(), so the file-by-file route has to refuse with the same error as well.
    void expect_refused(const std::string& base, const std::string& head,
                        std::string_view message) const {
        const auto result = compare(base, head);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), message);
    }

    GitFixture fixture_;
    fs::path repository_;
    std::string folder_;
    // Initialised from repository_, so it must stay declared after it. It is read before any test
    // writes a file, which makes it the common starting point.
    std::string base_ = object_id(repository_, "HEAD");
};

TEST_F(ComparisonLimits, TakesSixtyFourFilesAndRefusesTheSixtyFifth) {
    // Empty files keep the line and output limits out of play, so only the number of files can
    // decide.
    const std::string sixty_four = head_with([&] {
        for (int i = 0; i < 64; ++i) fixture_.write(repository_, "f" + std::to_string(i), "");
    });
    const auto accepted = compare(base_, sixty_four);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->files.size(), 64u);

    // Adds one file to the 64 already committed. Measured from base_ this makes 65, though the
    // commit itself changes a single file.
    const std::string sixty_five = head_with([&] { fixture_.write(repository_, "f64", ""); });
    expect_refused(base_, sixty_five, messages::too_many_files);
}

TEST_F(ComparisonLimits, CountsTenThousandLinesOverAllFilesOfTheComparison) {
    const std::string ten_thousand =
        head_with([&] { fixture_.write(repository_, "lines.txt", numbered_lines(10000)); });
    const auto accepted = compare(base_, ten_thousand);
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_EQ(accepted->files.size(), 1u);
    ASSERT_EQ(accepted->files[0].hunks.size(), 1u);
    EXPECT_EQ(accepted->files[0].hunks[0].lines.size(), 10000u);

    // Overwrites the earlier file, but base_ does not have it, so all 10,001 lines count as added
    // and not just the one that is new since the last commit.
    const std::string one_more =
        head_with([&] { fixture_.write(repository_, "lines.txt", numbered_lines(10001)); });
    expect_refused(base_, one_more, messages::line_limit);

    // 5,000 and 5,001 lines in two files cross the limit together.
    const std::string split = head_with([&] {
        // The old file must go, since its 10,001 lines alone would cause the refusal. What is left
        // is 5,000 + 5,001 = 10,001, with each file within the limit by itself.
        fs::remove(repository_ / "lines.txt");
        fixture_.write(repository_, "a.txt", numbered_lines(5000));
        fixture_.write(repository_, "b.txt", numbered_lines(5001));
    });
    expect_refused(base_, split, messages::line_limit);
}

TEST_F(ComparisonLimits, BoundsTheTextOfOneLine) {
    const std::string longest =
        head_with([&] { fixture_.write(repository_, "wide.txt", std::string(16384, 'w') + "\n"); });
    const auto accepted = compare(base_, longest);
    ASSERT_TRUE(accepted) << accepted.error();
    // The stored text leaves out the line feed, so 16,384 bytes is the limit for the text alone;
    // one more byte is refused below.
    EXPECT_EQ(accepted->files.at(0).hunks.at(0).lines.at(0).text.size(), 16384u);

    const std::string too_long =
        head_with([&] { fixture_.write(repository_, "wide.txt", std::string(16385, 'w') + "\n"); });
    expect_refused(base_, too_long, messages::line_limit);
}

TEST_F(ComparisonLimits, RefusesAFileLargerThanTheOutputBound) {
    // The file is a single line and so also exceeds the limit for one line. The output limit is
    // what must be reported.
    const std::string large = head_with(
        [&] { fixture_.write(repository_, "large.txt", std::string(1024 * 1024 + 1, 'x')); });
    expect_refused(base_, large, messages::output_limit);
}

// An added file whose own line diff prints just under, exactly at and one
// byte past the output bound: 8,000 lines, the last one sized so that with
// the 73 bytes of its header, "@@ -0,0 +1,8000 @@" and each line's marker
// and line feed the output has the size wanted.
TEST_F(ComparisonLimits, JudgesTheOutputBoundAsTheFileOwnLineDiffDoes) {
    constexpr std::size_t bound = 1024 * 1024;
    // The file itself stays under the bound even in the largest case, at 1,040,484 bytes. It is
    // the marker added to each of its 8,000 lines, with the headers, that carries the output
    // across.
    const struct {
        std::size_t output;
        bool accepted;
    } cases[] = {{bound - 400, true}, {bound, true}, {bound + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.output) + " bytes");
        std::string text;
        for (int i = 0; i < 7999; ++i) text += std::string(129, 'x') + "\n";
        // 73 bytes of file header, 19 for the hunk header with its line feed, 131 for each of the
        // 7,999 lines (marker, 129 characters, line feed), and 2 for the marker and line feed of
        // this last one. For an output of exactly 1,048,576 bytes that leaves 613 characters, well
        // within the limit for one line.
        text += std::string(c.output - 73 - 19 - 7999 * 131 - 2, 'y') + "\n";
        const std::string head = head_with([&] { fixture_.write(repository_, "near.txt", text); });
        if (c.accepted) {
            const auto result = compare(base_, head);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->files.at(0).hunks.at(0).lines.size(), 8000u);
        } else {
            expect_refused(base_, head, messages::output_limit);
        }
        fs::remove(repository_ / "near.txt");
        fixture_.commit_all(repository_, "remove");
    }
}

TEST_F(ComparisonLimits, ReportsAFileObjectMissingLocally) {
    const std::string head = head_with([&] { fixture_.write(repository_, "lost.txt", "lost\n"); });
    const std::string blob = object_id(repository_, "HEAD:lost.txt");
    // A loose object lies in a folder named by the first two digits of its id, in a file named by
    // the rest. The id is read beforehand; the tree still names the blob, so the listing finds the
    // file and only its content is gone.
    fs::remove(repository_ / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
    expect_refused(base_, head, messages::object_unavailable);
}

TEST_F(ComparisonLimits, RefusesCommittedPathsReviewCannotShow) {
    for (std::string_view name : {"tab\there", "back\\slash", "line\nfeed", "bell\a"}) {
        const std::string head =
            head_with([&] { fixture_.write(repository_, std::string(name), "x\n"); });
        expect_refused(base_, head, messages::unsafe_path);
        // Without this the refused name would still be in the next head, and that refusal would
        // prove nothing about the next name. The removal is committed because the comparison looks
        // at commits, not at the folder.
        fs::remove(repository_ / std::string(name));
        fixture_.commit_all(repository_, "remove");
    }
}

TEST_F(ComparisonLimits, PassesOnlyObjectIdsToGit) {
    // Even HEAD, a perfectly good revision for git, is refused: names have to be resolved to ids
    // before a comparison. Each text is tried on both sides, next to a valid id, so that neither
    // check can stand in for the other.
    for (std::string_view revision : {"-x", "--output=/tmp/x", "HEAD", ""}) {
        const auto as_base = compare(std::string(revision), base_);
        ASSERT_FALSE(as_base) << revision;
        EXPECT_EQ(as_base.error().message(), "invalid_git_oid");
        const auto as_head = compare(base_, std::string(revision));
        ASSERT_FALSE(as_head) << revision;
        EXPECT_EQ(as_head.error().message(), "invalid_git_oid");
    }
}

TEST_F(ComparisonLimits, SharesTheDeadline) {
    const std::string head = head_with([&] { fixture_.write(repository_, "a.txt", "a\n"); });
    // The deadline has already passed when the first command would run. comparison() is called
    // directly, because compare() would make a handle with 30 fresh seconds.
    const torvi_repositories::Git late{.directory = folder_,
                                       .deadline = std::chrono::steady_clock::now()};
    const auto result = checkpoints::comparison(late, base_, head);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), messages::time_limit);
}

TEST_F(ComparisonLimits, TheSameRevisionHasNoFiles) {
    const auto result = compare(base_, base_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->files.empty());
}

// A `git` first on the search path that logs each command and the modes of
// its scratch files, then runs the real one.
class LoggedGit : public ComparisonLimits {
protected:
    LoggedGit()
        : bin_(fixture_.root() / "bin"),
          real_git_(torvi_repositories::testing::real_git()),
          path_("PATH", bin_.string() + ":" + std::getenv("PATH")),
          tmpdir_("TMPDIR", (fixture_.root() / "tmp").string()) {}

    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(fixture_.root() / "tmp");
        // The script writes each word on a line of its own and ends the entry with an empty line,
        // which commands() relies on. For diff-tree it records the folder that holds the private
        // index file, and for --no-index all that lies below the folder given with -C. This has to
        // happen while the command runs, since the scratch directory is gone afterwards.
        std::string script = R"sh(#!/bin/sh
folder=; previous=
for word in "$@"; do
  [ "$previous" = -C ] && folder=$word
  previous=$word
done
# One write per command: the listing and the content reader start at once.
entry=
for word in "$@"; do entry="$entry$word
"; done
printf '%s\n' "$entry" >> '@LOG@.arguments'
case " $* " in
  *' diff-tree '*)
    find "$(dirname "$GIT_INDEX_FILE")" -maxdepth 0 -printf '%m %y %p\n' >> '@LOG@.modes'
    echo "$GIT_INDEX_FILE" >> '@LOG@.index' ;;
  *' --no-index '*)
    find "$folder" -printf '%m %y %p\n' >> '@LOG@.modes' ;;
esac
exec '@GIT@' "$@"
)sh";
        replace_all(script, "@LOG@", (fixture_.root() / "log").string());
        replace_all(script, "@GIT@", real_git_);
        std::ofstream(bin_ / "git") << script;
        fs::permissions(bin_ / "git", fs::perms::owner_all);
    }

    std::string log_text(std::string_view extension) const {
        // A log that was not written gives an empty text, so a case may expect no entries without
        // a special check.
        std::ifstream in(fixture_.root() / ("log." + std::string(extension)));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Each command's words after the runner's fixed prefix and "-C FOLDER".
    std::vector<std::vector<std::string>> commands() const {
        // An empty line closes a command, so no word may be empty or contain a line feed. Commands
        // without "-C" are left out. The copy starts two words after it, past the option and its
        // folder: "-C", "/x", "cat-file", "--batch" gives "cat-file", "--batch".
        std::vector<std::vector<std::string>> all;
        std::stringstream lines(log_text("arguments"));
        std::vector<std::string> words;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                words.push_back(line);
                continue;
            }
            const auto folder = std::find(words.begin(), words.end(), "-C");
            if (folder != words.end()) all.emplace_back(folder + 2, words.end());
            words.clear();
        }
        return all;
    }

    fs::path bin_;
    std::string real_git_;
    ScopedVariable path_;
    ScopedVariable tmpdir_;
};

// The words of the listing with the patches that stand for the line diffs.
std::vector<std::string> listing_with_patches(const std::string& base, const std::string& head) {
    // The words are compared one by one, so their order counts too. -M50% comes after
    // --no-renames, and git lets the later option win, so renames are detected from half of the
    // content upward.
    return {"-c",
            "core.attributesFile=/dev/null",
            "-c",
            "diff.suppressBlankEmpty=false",
            "-c",
            "diff.orderFile=/dev/null",
            "diff-tree",
            "-r",
            "--no-commit-id",
            "--no-ext-diff",
            "--no-textconv",
            "--no-color",
            "--no-relative",
            "--ignore-submodules=none",
            "--no-renames",
            "-M50%",
            "--no-rename-empty",
            "-l128",
            "--raw",
            "-z",
            "--abbrev=64",
            "-p",
            "--full-index",
            "--submodule=short",
            "--diff-algorithm=myers",
            "--no-indent-heuristic",
            "--unified=3",
            "--inter-hunk-context=0",
            "--src-prefix=a/",
            "--dst-prefix=b/",
            "--line-prefix=",
            base,
            head,
            "--"};
}

// The paths are relative, "old" and "new" inside the scratch directory given with -C. They name
// two files for a lone pair and two folders for several, so the command reads the same in both
// forms.
const std::vector<std::string> own_line_diff = {
    "-c",          "core.attributesFile=/dev/null",
    "diff",        "--no-index",
    "--no-ext-diff", "--no-textconv",
    "--no-color",  "--text",
    "--diff-algorithm=myers", "--no-indent-heuristic",
    "--unified=3", "--src-prefix=a/",
    "--dst-prefix=b/", "--line-prefix=",
    "--",          "old",
    "new"};

TEST_F(LoggedGit, RunsTheListingTheContentsAndTheLineDiffsOnceInOnePrivateScratchDirectory) {
    // The line diffs of text files come with the listing; a type change's
    // patch is a deletion and an addition, so its line diff runs on its own,
    // a lone pair in the scratch directory itself, more in two trees.
    struct Case {
        std::string name;
        int changed;  // files changed after the first, which is added
        int own;      // of them, files that become symbolic links
        std::set<std::string> folders;
        std::set<std::string> files;
    };
    // Thirteen pairs, named by number alone: old/0 to old/12 and new/0 to new/12. No name from the
    // repository reaches the scratch directory.
    std::set<std::string> tree_files;
    for (int i = 0; i < 13; ++i) {
        tree_files.insert("old/" + std::to_string(i));
        tree_files.insert("new/" + std::to_string(i));
    }
    // The empty name stands for the scratch directory itself, which the listing's entry records in
    // each case. Only type changes add files: one pair lies directly in it, and thirteen lie in
    // the folders old and new.
    const Case cases[] = {
        {"one file", 0, 0, {""}, {}},
        {"thirteen files", 12, 0, {""}, {}},
        {"one type change", 1, 1, {""}, {"old", "new"}},
        {"thirteen type changes", 13, 13, {"", "old", "new"}, tree_files},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, since the commits of earlier cases remain. With type changes
        // the base becomes a further commit in which each future link is still a regular file.
        std::string base = object_id(repository_, "HEAD");
        if (c.own > 0)
            base = head_with([&] {
                for (int i = 0; i < c.own; ++i) {
                    // The previous case may have left a link to README under this name, and
                    // writing to it could end up in README. Removing a path that does not exist
                    // merely returns false.
                    fs::remove(repository_ / ("src/link" + std::to_string(i)));
                    fixture_.write(repository_, "src/link" + std::to_string(i), "text\n");
                }
            });
        const std::string head = head_with([&] {
            // The case's name as content makes README differ in each round. With the src files and
            // the links it brings the total to changed + 1, for example 13 + 1 = 14 in the last
            // case.
            fixture_.write(repository_, "README", c.name + "\n");
            for (int i = 0; i < c.changed - c.own; ++i)
                fixture_.write(repository_, "src/file" + std::to_string(i), numbered_lines(i + 1));
            for (int i = 0; i < c.own; ++i) {
                fs::remove(repository_ / ("src/link" + std::to_string(i)));
                fs::create_symlink("../README", repository_ / ("src/link" + std::to_string(i)));
            }
        });
        // Preparing the commits may have logged commands too. Clearing the logs here leaves only
        // those of the comparison below, so the lists can be matched exactly.
        for (const char* log : {"log.arguments", "log.modes", "log.index"})
            fs::remove(fixture_.root() / log);
        // Only this route runs before the logs are read. The file-by-file route starts other
        // commands and is compared at the end, once the logs have been checked.
        const auto result = checkpoints::comparison(handle(folder_), base, head);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->files.size(), static_cast<std::size_t>(c.changed + 1));

        // Two commands suffice whatever the number of files. Type changes add a single line diff,
        // whether there is one of them or thirteen.
        std::vector<std::vector<std::string>> expected = {listing_with_patches(base, head),
                                                          {"cat-file", "--batch"}};
        if (c.own > 0) expected.push_back(own_line_diff);
        // The object reader starts while the listing runs: in either order.
        auto sorted = [](std::vector<std::vector<std::string>> all) {
            std::ranges::sort(all);
            return all;
        };
        EXPECT_EQ(sorted(commands()), sorted(expected));

        // Owner-only scratch under TMPDIR, named by index only, gone once the
        // comparison returned.
        std::stringstream modes(log_text("modes"));
        // Reading word by word works because the logged paths have no spaces. Files and folders
        // are collected apart, with paths relative to the scratch directory, so that its changing
        // name does not matter.
        std::set<std::string> scratch_folders, folders, files;
        const std::string prefix = (fixture_.root() / "tmp" / "torvi-checkpoint-").string();
        for (std::string mode, type, path; modes >> mode >> type >> path;) {
            EXPECT_EQ(mode, type == "f" ? "600" : "700") << path;
            ASSERT_TRUE(path.starts_with(prefix)) << path;
            // The first slash after the prefix ends the scratch directory's own name. For
            // ".../torvi-checkpoint-AB/old/3" the root is ".../torvi-checkpoint-AB" and the inside
            // is "old/3". For the directory itself no slash is found, the whole path is the root,
            // and the inside is empty.
            const std::size_t root_end = path.find('/', prefix.size());
            scratch_folders.insert(path.substr(0, root_end));
            const std::string inside =
                root_end == std::string::npos ? "" : path.substr(root_end + 1);
            (type == "f" ? files : folders).insert(inside);
            EXPECT_FALSE(fs::exists(path)) << path;
        }
        EXPECT_EQ(folders, c.folders);
        EXPECT_EQ(files, c.files);
        // One root in all the entries proves that the listing and the line diff shared a directory
        // instead of making one each.
        EXPECT_EQ(scratch_folders.size(), 1u);
        EXPECT_TRUE(log_text("index").ends_with("/index\n"));
        EXPECT_TRUE(fs::is_empty(fixture_.root() / "tmp"));
        EXPECT_EQ(result, checkpoints::comparison_file_by_file(handle(folder_), base, head));
    }
}

TEST_F(LoggedGit, RemovesTheScratchDirectoryWhenAComparisonFails) {
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string_view message;
    };
    // The two failures come at different stages: the first when the lines are judged, the second
    // when a file's content cannot be read although its neighbour's can.
    const Case cases[] = {
        {"line diff",
         [&] { fixture_.write(repository_, "wide.txt", "a\n" + std::string(16385, 'w') + "\n"); },
         messages::line_limit},
        {"content",
         [&] {
             fixture_.write(repository_, "lost.txt", "lost\n");
             fixture_.write(repository_, "kept.txt", "kept\n");
         },
         messages::object_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = head_with(c.change);
        // Only the case about content needs an object removed, and it has to be done after the
        // commit that creates it. The wide line of the first case is still in this head, yet the
        // missing object is what must be reported.
        if (c.message == messages::object_unavailable) {
            const std::string blob = object_id(repository_, "HEAD:lost.txt");
            fs::remove(repository_ / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
        }
        expect_refused(base_, head, c.message);
        EXPECT_TRUE(fs::is_empty(fixture_.root() / "tmp"));
    }
}

// Settings and attributes of the repository that change what
// `git diff-tree -p` prints (the context, the algorithm, headings from diff
// drivers, blank context lines, prefixes, colour, quoting, conversions,
// external tools, text conversion, whitespace rules, copies): every file
// keeps the hunks of its own line diff, taken from its patch, or from a run
// of its own where git judged a side binary.
TEST_F(LoggedGit, KeepsEachFileOwnLineDiffWhateverTheRepositorySettings) {
    // The settings that name /bin/false would make git fail or print nothing useful if the
    // external tool were run. The others change the patch's text without an error and would show
    // up only as different hunks.
    const std::string settings = R"(
[diff]
	suppressBlankEmpty = true
	context = 8
	interHunkContext = 10
	algorithm = patience
	indentHeuristic = true
	noprefix = true
	mnemonicPrefix = true
	renames = copies
	external = /bin/false
	submodule = log
	wsErrorHighlight = all
[diff "upper"]
	textconv = tr a-z A-Z
	xfuncname = "^(.*)$"
[diff "tool"]
	command = /bin/false
[color]
	ui = always
	diff = always
[core]
	quotePath = true
	whitespace = trailing-space,space-before-tab,cr-at-eol
	autocrlf = true
[filter "lower"]
	clean = tr A-Z a-z
	smudge = tr A-Z a-z
)";
    const std::string attributes =
        "*.c diff=cpp\n*.up diff=upper\n*.tool diff=tool\n*.txt text eol=crlf "
        "whitespace=-trailing\n*.low filter=lower\n";
    struct Case {
        std::string name;
        std::string more_settings;
        std::string more_attributes;
        bool own;  // a line diff of its own runs
    };
    // In the last two cases git takes the files for binary and prints no lines for them, once by
    // attribute and once because they exceed ten bytes. The hunks can then come only from separate
    // line diffs, which ask for --text.
    const Case cases[] = {
        {"settings", "", "", false},
        {"an attribute that makes every file binary", "", "* -diff\n", true},
        {"a size past which every file is binary", "[core]\n\tbigFileThreshold = 10\n", "", true},
    };
    // Blank lines next to the changes, changes 7 to 12 lines apart, lines a
    // heading is taken from (past 80 bytes, with characters of several bytes
    // across the 80th), lines that other algorithms pair otherwise.
    const std::string heading = "int " + std::string(70, 'h') + "\xc3\xa9\xe2\x82\xac(void)";
    // Variant 1 changes the calls 0, 3, 12, 13, 21, 26, 30 and 39 and leaves the rest alone. The
    // extra function start after each fifth call adds five lines, so the distances vary, and some
    // changes share a hunk while others do not.
    auto text = [&](int variant) {
        std::string body = heading + "\n{\n\n";
        for (int i = 0; i < 40; ++i) {
            const bool changed = variant == 1 && (i % 9 == 3 || i % 13 == 0);
            body += changed ? "    changed(" + std::to_string(i) + ");\n"
                            : "    call(" + std::to_string(i) + ");\n";
            if (i % 5 == 0) body += "\n}\n\nvoid f" + std::to_string(i) + "(void)\n{\n";
        }
        return body + "}\n";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repository = fixture_.repository(c.name);
        const std::string folder = repository.string();
        fixture_.append_config(repository, settings + c.more_settings);
        // The attributes are placed both in the repository's private folder and in a committed
        // file, as git reads them from either.
        fixture_.write(repository, ".git/info/attributes", attributes + c.more_attributes);
        fixture_.write(repository, ".gitattributes", attributes + c.more_attributes);
        for (const char* name : {"main.c", "notes.up", "run.tool", "plain.txt", "data.low", "x.y"})
            fixture_.write(repository, name, text(0));
        fixture_.commit_all(repository, "base");
        const std::string base = object_id(repository, "HEAD");
        for (const char* name : {"main.c", "notes.up", "run.tool", "plain.txt", "data.low", "x.y"})
            fixture_.write(repository, name, text(1));
        // Has the same bytes as the new main.c, which invites git to report a copy under "renames
        // = copies". It must be listed as a file with hunks of its own.
        fixture_.write(repository, "copy.c", text(1));
        fixture_.commit_all(repository, "head");
        const std::string head = object_id(repository, "HEAD");

        fs::remove(fixture_.root() / "log.arguments");
        const auto together = checkpoints::comparison(handle(folder), base, head);
        ASSERT_TRUE(together) << together.error();
        // Six modified files and the new copy.c. None is deleted, so new_path is set on each and
        // can be read in the message below.
        EXPECT_EQ(together->files.size(), 7u);
        for (const auto& file : together->files) EXPECT_FALSE(file.hunks.empty()) << *file.new_path;
        const auto runs = commands();
        // Checks in both directions: separate line diffs must run where the patches hold no lines,
        // and must not run where the patches are enough.
        EXPECT_EQ(std::ranges::count(runs, own_line_diff) > 0, c.own);
        EXPECT_EQ(together, checkpoints::comparison_file_by_file(handle(folder), base, head));
    }
}

// A `cat-file` that misbehaves, in both of its forms: the batch form and
// the one-object form of the reference route give the same sentence.
TEST_F(ComparisonLimits, MapsACatFileThatMisbehavesOntoItsSentence) {
    // What the stand-in leaves running comes back here, to be seen ending.
    torvi::testing::adopt_orphans();
    const std::string head = head_with([&] {
        fixture_.write(repository_, "a.txt", "a\n");
        fixture_.write(repository_, "b.txt", "b\n");
    });
    const fs::path bin = fixture_.root() / "bin";
    const fs::path pids = fixture_.root() / "pids";
    struct Case {
        std::string name;
        std::string batch;   // for `cat-file --batch`
        std::string single;  // for `cat-file blob ID`
        std::string_view message;
    };
    const std::string stall = "sleep 100 & echo $! >> '" + pids.string() + "'; wait";
    // Two million bytes exceed the output bound of 1,048,576 on either stream. "ID missing" is how
    // the batch form tells of an absent object, while the one-object form can only fail, hence its
    // exit code 128.
    const Case cases[] = {
        {"stalls", stall, stall, messages::time_limit},
        {"floods its output", "exec head -c 2000000 /dev/zero", "exec head -c 2000000 /dev/zero",
         messages::output_limit},
        {"floods its error output", "exec head -c 2000000 /dev/zero >&2",
         "exec head -c 2000000 /dev/zero >&2", messages::output_limit},
        {"answers missing", R"(while read -r id; do echo "$id missing"; done)", "exit 128",
         messages::object_unavailable},
        {"ends at once", "exit 1", "exit 1", messages::object_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the two forms of cat-file are replaced. The listing goes on to the real git, so the
        // comparison gets as far as reading contents before anything goes wrong.
        std::string script = R"sh(#!/bin/sh
case " $* " in
  *' cat-file --batch '*) @BATCH@ ;;
  *' cat-file blob '*) @SINGLE@ ;;
esac
exec '@GIT@' "$@"
)sh";
        replace_all(script, "@BATCH@", c.batch);
        replace_all(script, "@SINGLE@", c.single);
        ScopedVariable path("PATH", torvi_repositories::testing::git_stand_in(bin, script));
        fs::remove(pids);

        // Short enough for the stalled case to end soon, but with time for the listing to finish
        // first. The second route gets a deadline of its own below, as a stall uses up the whole
        // of this one.
        const torvi_repositories::Git soon{
            .directory = folder_,
            .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500)};
        const auto together = checkpoints::comparison(soon, base_, head);
        ASSERT_FALSE(together);
        EXPECT_EQ(together.error().message(), c.message);
        const torvi_repositories::Git later{
            .directory = folder_,
            .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500)};
        const auto file_by_file = checkpoints::comparison_file_by_file(later, base_, head);
        ASSERT_FALSE(file_by_file);
        EXPECT_EQ(file_by_file.error().message(), c.message);

        // Whatever the stand-in left running was killed with its group.
        std::ifstream started(pids);
        // Only the stalled case writes the file; for the others the stream fails at once and the
        // loop does not run. A normal exit would not do: the sleep must have ended by SIGKILL.
        for (pid_t pid = 0; started >> pid;) {
            const int status = torvi::testing::reap_orphan(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
        }
        EXPECT_TRUE(torvi::testing::no_children_left());
    }
}

// Random files and random changes to them, both ways: the comparison and
// the reference route agree on every result and every failure.
TEST(ComparisonRoutes, AgreeOnRandomFiles) {
    // The fixed seed repeats the same choices on each run with the same standard library. Results
    // of uniform_int_distribution may differ between libraries, and an added or removed call to
    // below() changes all that follows.
    std::mt19937 random(20261216);
    // Gives 0 to bound - 1, so the bound must be at least 1. edited() therefore checks for an
    // empty text before it draws a position.
    auto below = [&](int bound) {
        return std::uniform_int_distribution<int>(0, bound - 1)(random);
    };
    auto line = [&] {
        static const std::string alphabet = "abc xyz{}();\t=+-";
        std::string text;
        // About one line in 400 has 16,300 to 16,499 characters, on either side of the 16,384
        // limit; the rest have 0 to 49. The alphabet includes the signs that mark lines in a
        // patch.
        const int length = below(400) == 0 ? 16300 + below(200) : below(50);
        for (int i = 0; i < length; ++i) text += alphabet[below(static_cast<int>(alphabet.size()))];
        return text;
    };
    auto content = [&] {
        std::string text;
        // About one file in twelve has 2,000 to 4,999 lines, so a few of them together can cross
        // the limit of 10,000; the others stay below 60.
        const int lines = below(12) == 0 ? 2000 + below(3000) : below(60);
        const bool crlf = below(6) == 0;
        for (int i = 0; i < lines; ++i) text += line() + (crlf ? "\r\n" : "\n");
        // Three values out of eight make special content: a missing final line feed, a zero byte
        // in the middle, or a byte that is not UTF-8. The zero byte needs its explicit length, or
        // nothing would be inserted.
        switch (below(8)) {
            case 0:
                text += "no final newline";
                break;
            case 1:
                text.insert(text.size() / 2, std::string("\0", 1));
                break;
            case 2:
                text += "caf\xe9\n";
                break;
            default:
                break;
        }
        return text;
    };
    auto edited = [&](std::string text) {
        for (int edits = below(6); edits > 0 && !text.empty(); --edits) {
            // Moves from a random byte to the next line feed, so edits begin at a line's start.
            // The loop stops when none follows, as in a tail without a final line feed.
            const std::size_t at =
                text.find('\n', static_cast<std::size_t>(below(static_cast<int>(text.size()))));
            if (at == std::string::npos) break;
            text.insert(at + 1, below(2) == 0 ? line() + "\n" : "");
            // The count runs from the byte after one line feed through the next: with them at 4
            // and 9 it is 5 and removes bytes 5 to 9. Without a next one the count is huge and
            // erase stops at the end of the text. If a line was just inserted, it is the one
            // removed, and the edit changes nothing.
            if (below(2) == 0) text.erase(at + 1, text.find('\n', at + 1) - at);
        }
        return text;
    };

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        GitFixture fixture;
        const fs::path repository = fixture.repository("random");
        // Every other round, settings that would change the patches.
        if (round % 2 == 1) {
            fixture.append_config(repository,
                                  "[diff]\n\tsuppressBlankEmpty = true\n\tcontext = 5\n"
                                  "\tinterHunkContext = 4\n\talgorithm = histogram\n");
            fixture.write(repository, ".gitattributes", "* diff=cpp\n");
        }
        // Rounds 3 and 7 have 60 to 69 files, around the limit of 64, and the others 1 to 24. Both
        // of these rounds are odd, so they also use the settings above.
        const int files = round % 4 == 3 ? 60 + below(10) : 1 + below(24);
        std::vector<std::string> names;
        for (int i = 0; i < files; ++i) {
            // The number at the end keeps the names distinct even within one folder. Some contain
            // a space, which is why the move below quotes them for the shell.
            names.push_back("dir" + std::to_string(below(3)) + (below(4) == 0 ? "/a file " : "/file") +
                            std::to_string(i));
            fixture.write(repository, names.back(), content());
        }
        fixture.commit_all(repository, "base");
        const std::string base = object_id(repository, "HEAD");
        for (const std::string& name : names) {
            const fs::path file = repository / name;
            // Each value is one kind of change: untouched, removed, moved, rewritten, made
            // executable, or turned into a link, with 4 and 5 falling to the edits in the default
            // branch. Half of the files made executable get new content as well, so mode and text
            // change together.
            switch (below(8)) {
                case 0:
                    break;
                case 1:
                    fs::remove(file);
                    break;
                case 2:
                    fixture.git(repository, "mv " + torvi_repositories::testing::quoted(name) + " " +
                                                torvi_repositories::testing::quoted(name + "-moved"));
                    break;
                case 6:
                    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
                    if (below(2) == 0) fixture.write(repository, name, content());
                    break;
                case 7:
                    fs::remove(file);
                    // The target is only text to git and need not lead anywhere, so it does not
                    // matter that the name is relative to the repository and not to the link's
                    // folder.
                    fs::create_symlink(names.front(), file);
                    break;
                case 3:
                    fixture.write(repository, name, content());
                    break;
                default: {
                    // All bytes are read, and the stream closed, before the file is removed and
                    // written again. Binary mode keeps carriage returns and zero bytes as they
                    // are.
                    std::ifstream in(file, std::ios::binary);
                    std::ostringstream bytes;
                    bytes << in.rdbuf();
                    in.close();
                    fs::remove(file);
                    fixture.write(repository, name, edited(bytes.str()));
                }
            }
        }
        fixture.commit_all(repository, "head");
        const std::string head = object_id(repository, "HEAD");
        const std::string folder = repository.string();
        // The results are dropped on purpose, since many rounds may be refused for one limit or
        // another; the checks inside compare_routes() decide. The second call swaps the commits,
        // which turns additions into deletions and gives the missing old sides a turn as missing
        // new ones.
        compare_routes(handle(folder), base, head);
        compare_routes(handle(folder), head, base);
    }
}

}  // namespace

}  // namespace comparison_test
