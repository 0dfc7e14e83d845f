#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/scratch_directory.h"
#include "bench/spawn.h"
#include "torvi/platform/child_process.h"
#include "torvi_repositories/discovery.h"

namespace {

namespace fs = std::filesystem;

constexpr int repository_count = 128;
constexpr int folders_per_repository = 40;

// Builds the tree once: 128 repositories with one commit each, every one
// under a chain of plain folders, with plain folders beside them.
const fs::path& tree() {
    static const torvi::bench::ScratchDirectory root = [] {
        torvi::bench::ScratchDirectory directory;
        const fs::path& base = directory.path();
        std::string script = "set -e; export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; cd '" +
                             base.string() + "'\n";
        for (int r = 0; r < repository_count; ++r) {
            const std::string group = "group" + std::to_string(r % 8) + "/team" + std::to_string(r);
            for (int f = 0; f < folders_per_repository; ++f)
                script += "mkdir -p " + group + "/docs/f" + std::to_string(f) + "/a/b\n";
            script += "mkdir -p " + group + "/repo && git -C " + group +
                      "/repo init -q && echo x > " + group + "/repo/README && git -C " + group +
                      "/repo add README && git -C " + group +
                      "/repo -c user.name=B -c user.email=b@e commit -q -m x\n";
        }
        std::ofstream(base / "make.sh") << script;
        if (std::system(("sh '" + (base / "make.sh").string() + "' >/dev/null 2>&1").c_str()) != 0)
            std::abort();
        fs::remove(base / "make.sh");
        return directory;
    }();
    return root.path();
}

void BM_Discover(benchmark::State& state) {
    // Built before the timing starts, whichever row runs first.
    const std::string folder = tree().string();
    for (auto _ : state) {
        auto discovery = torvi_repositories::discover(folder);
        if (!discovery) std::abort();
        // A slow machine or build can hit the 30-second limit: show it.
        state.counters["repositories"] = static_cast<double>(discovery->repositories.size());
        state.counters["truncated"] = discovery->truncated ? 1 : 0;
        benchmark::DoNotOptimize(discovery);
    }
}

// For scale, the walk alone: find, started directly, pruning the same names, looking for
// ".git".
void BM_FindBaseline(benchmark::State& state) {
    const std::vector<std::string> words = {
        "find", tree().string(), "(", "-name", "node_modules", "-o", "-name", "target", ")",
        "-prune", "-o", "-name", ".git", "-print"};
    for (auto _ : state)
        if (!torvi::bench::run(words)) std::abort();
}

// The spawn floor: the commands a discovery runs for each of these repositories, as it merges
// them (the layout and head in one rev-parse, the branch, the remotes and filters in one config
// query, the status, the head's time and newest reflog entry in one reflog query), with the
// same options and variables, one after another from one shell.
void BM_ShellLoopBaseline(benchmark::State& state) {
    const std::string git =
        "git --no-pager --no-optional-locks --literal-pathspecs -c core.hooksPath=/dev/null "
        "-c core.fsmonitor=false -c core.untrackedCache=false -c diff.external= "
        "-c core.quotePath=false -C \"$r\" ";
    const std::string script =
        "for r in '" + tree().string() + "'/group*/team*/repo; do " + git +
        "rev-parse --is-bare-repository --absolute-git-dir --show-toplevel "
        "--path-format=absolute --git-common-dir --verify --quiet 'HEAD^{commit}'; " +
        git + "symbolic-ref --quiet --short HEAD; " + git +
        "config --null --get-regexp "
        "'^(remote\\..*\\.url|filter\\..*\\.(clean|smudge|process|required))$'; " +
        git + "status --porcelain=v1 -z --untracked-files=normal --ignore-submodules=dirty; " +
        git +
        "reflog show -1 --no-show-signature --no-notes --no-patch --date=unix "
        "'--format=%H%x00%ct%x00%gD' HEAD; "
        "done";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("GIT_") &&
            !std::string_view(*entry).starts_with("LC_ALL="))
            environment.emplace_back(*entry);
    for (const char* fixed :
         {"GIT_OPTIONAL_LOCKS=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_ATTR_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1",
          "GIT_NO_REPLACE_OBJECTS=1", "GIT_ALLOW_PROTOCOL=", "LC_ALL=C"})
        environment.emplace_back(fixed);
    torvi::bench::SpawnOptions options;
    options.environment = environment;
    for (auto _ : state)
        if (!torvi::bench::run({"sh", "-c", script}, options)) std::abort();
}

// 200 starts of `git --version`, the cost a discovery pays per command.
void start_git_200_times(benchmark::State& state) {
    const torvi::platform::ChildCommand command{
        .program = "git",
        .arguments = {"--version"},
        .environment = torvi::platform::inherited_environment(),
        .working_directory = {}};
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const torvi::platform::ChildLimits limits{
                .standard_output = {},
                .standard_error = {},
                .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10)};
            auto output = torvi::platform::run_child(command, limits);
            if (!output || output->wait_status != 0) std::abort();
        }
    }
}

void BM_StartsFromASmallProcess(benchmark::State& state) {
    start_git_200_times(state);
}

// The same with 1 GiB of memory written, so that every page is mapped: a
// start that copied this process's page tables would cost more here.
void BM_StartsFromALargeProcess(benchmark::State& state) {
    std::vector<char> held(std::size_t{1} << 30);
    for (std::size_t at = 0; at < held.size(); at += 4096) held[at] = 1;
    benchmark::DoNotOptimize(held.data());
    start_git_200_times(state);
}

BENCHMARK(BM_StartsFromASmallProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartsFromALargeProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShellLoopBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
