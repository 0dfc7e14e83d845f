// A checkpoint at the limits: 64 files, every line of each rewritten, 10,000
// diff lines in all; and one of a single changed file. Baseline for each:
// one `git diff` of the same two commits, which produces the same hunks in a
// single process without any limit or check, started with posix_spawn as the
// capture starts its own commands (no shell). For the single file, also the
// floor of any capture: the three git commands it must run (the opening
// query, the listing of changed files with their line diffs started beside
// it, the check that the repository was not replaced, which follows every
// read), started directly with nothing else around them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/scratch_directory.h"
#include "bench/spawn.h"
#include "torvi_repositories/checkpoints/capture.h"
#include "torvi_repositories/identity.h"

namespace {

namespace fs = std::filesystem;
namespace checkpoints = torvi_repositories::checkpoints;
using torvi::bench::ScratchDirectory;

constexpr int file_count = 64;

// 8 files of 79 lines and 56 of 78, each line changed: 2 × 5,000 lines.
int lines_of(int file) {
    return file < 8 ? 79 : 78;
}

std::string file_text(int file, std::string_view word) {
    std::string text;
    for (int line = 0; line < lines_of(file); ++line)
        text += std::string(word) + " " + std::to_string(line) + "\n";
    return text;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
}

// This process's environment with git's system and global configuration left out, as the
// repositories are made.
std::vector<std::string> git_environment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with("GIT_CONFIG_NOSYSTEM=") &&
            !variable.starts_with("GIT_CONFIG_GLOBAL="))
            variables.emplace_back(variable);
    }
    variables.emplace_back("GIT_CONFIG_NOSYSTEM=1");
    variables.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
    return variables;
}

// A repository whose tag "base" and HEAD differ in `files` files.
ScratchDirectory make_repository(int files) {
    ScratchDirectory directory;
    const fs::path& base = directory.path();
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" +
                            base.string() + "' -c user.name=B -c user.email=b@e ";
    run(git + "init -q");
    for (int f = 0; f < file_count; ++f)
        std::ofstream(base / ("file" + std::to_string(f) + ".txt")) << file_text(f, "old");
    run(git + "add -A && " + git + "commit -q -m base && " + git + "tag base");
    for (int f = 0; f < files; ++f)
        std::ofstream(base / ("file" + std::to_string(f) + ".txt")) << file_text(f, "new");
    run(git + "commit -q -a -m head");
    return directory;
}

// Made once and removed at exit.
const fs::path& repository(int files) {
    static const ScratchDirectory all = make_repository(file_count);
    static const ScratchDirectory one = make_repository(1);
    return files == 1 ? one.path() : all.path();
}

void BM_Capture(benchmark::State& state) {
    const std::string folder = repository(static_cast<int>(state.range(0))).string();
    const std::string worktree_id =
        torvi_repositories::identity(torvi_repositories::worktree_kind_word, folder);
    for (auto _ : state) {
        auto snapshot = checkpoints::capture(folder, worktree_id, "base", std::nullopt);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().message().c_str());
            return;
        }
        std::size_t lines = 0;
        for (const auto& file : snapshot->task.files)
            for (const auto& hunk : file.hunks) lines += hunk.lines.size();
        state.counters["files"] = static_cast<double>(snapshot->task.files.size());
        state.counters["lines"] = static_cast<double>(lines);
        benchmark::DoNotOptimize(snapshot);
    }
}

// `git diff` started directly, as the capture starts its own git commands.
void BM_SingleGitDiffBaseline(benchmark::State& state) {
    const std::string folder = repository(static_cast<int>(state.range(0))).string();
    torvi::bench::SpawnOptions options;
    options.environment = git_environment();
    for (auto _ : state)
        if (!torvi::bench::run({"git", "-C", folder, "--no-pager", "diff", "--no-color", "base",
                                "HEAD"},
                               options))
            std::abort();
}

// One line of a command's output.
std::string output_of(const std::string& command) {
    std::string text(128, '\0');
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr || std::fgets(text.data(), static_cast<int>(text.size()), pipe) == nullptr)
        std::abort();
    ::pclose(pipe);
    text.resize(text.find('\n'));
    return text;
}

// Starts git with these words, its outputs to the null device and its
// input `input` (or the null device when negative).
pid_t start_git(std::vector<std::string> words, int input = -1) {
    words.insert(words.begin(), "git");
    torvi::bench::SpawnOptions options;
    options.input_descriptor = input;
    options.environment = git_environment();
    return torvi::bench::spawn(std::move(words), options);
}

void wait_for(pid_t pid) {
    torvi::bench::wait_for(pid);
}

// The commands a capture must run and the order they need: the opening
// query, with the listing started beside it and given the two commits once
// the query has ended; then the check that the repository was not replaced.
void BM_ThreeGitCommandsFloor(benchmark::State& state) {
    const std::string folder = repository(1).string();
    const std::string git =
        "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + folder + "' ";
    const std::string commits =
        output_of(git + "rev-parse HEAD") + " " + output_of(git + "rev-parse base") + "\n";
    for (auto _ : state) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        const pid_t listing =
            start_git({"-C", folder, "diff-tree", "-r", "--raw", "-z", "-M50%", "-p", "--stdin",
                       "--"},
                      ends[0]);
        ::close(ends[0]);
        wait_for(start_git({"-C", folder, "rev-parse", "--is-bare-repository", "--show-toplevel",
                            "--absolute-git-dir", "--path-format=absolute", "--git-common-dir",
                            "--show-object-format", "--verify", "--end-of-options",
                            "HEAD^{commit}"}));
        if (::write(ends[1], commits.data(), commits.size()) !=
            static_cast<ssize_t>(commits.size()))
            std::abort();
        ::close(ends[1]);
        wait_for(listing);
        wait_for(start_git({"-C", folder, "rev-parse", "--absolute-git-dir",
                            "--path-format=absolute", "--git-common-dir"}));
    }
}

// The argument is the number of changed files.
BENCHMARK(BM_Capture)->Arg(file_count)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SingleGitDiffBaseline)
    ->Arg(file_count)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ThreeGitCommandsFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
