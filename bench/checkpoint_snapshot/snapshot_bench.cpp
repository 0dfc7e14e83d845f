// A maximal snapshot: 64 files, 10,000 lines, a text form just under the
// 524,288-byte limit. Baselines: nlohmann parsing and dumping the same value
// form bytes, without any of the record's rules.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace {

using namespace torvi_tasks::reviews;
namespace json = torvi::json;

// The size depends on `text_bytes`, the number of filler characters in each line: 0 gives the bare
// structure, which snapshot() measures to work out how much filler fits.
CheckpointSnapshot maximal_snapshot(std::size_t text_bytes) {
    CheckpointSnapshot s;
    s.task.base_revision = std::string(40, 'a');
    s.task.head_revision = std::string(40, 'b');
    constexpr std::size_t files = max_comparison_files;
    for (std::size_t f = 0; f < files; ++f) {
        FileDiff file;
        file.new_path = "src/module_" + std::to_string(f) + "/file.cpp";
        file.new_oid = std::string(40, '1');
        file.new_mode = "100644";
        file.status = "added";
        // The remainder goes to the first files, one line each: 10,000 lines over 64 files is 156
        // with 16 left over, so 16 files get 157 and 48 get 156, which is 2,512 + 7,488 = 10,000.
        const std::size_t lines =
            max_snapshot_lines / files + (f < max_snapshot_lines % files ? 1 : 0);
        DiffHunk hunk{0, 0, 1, static_cast<std::uint32_t>(lines), {}};
        for (std::size_t i = 0; i < lines; ++i) {
            // A tab and a quote in every line, so the escapes are exercised.
            std::string text = "\t\"" + std::string(text_bytes, 'x');
            hunk.lines.push_back({DiffLineKind::addition, std::move(text)});
        }
        file.hunks = {std::move(hunk)};
        s.task.files.push_back(std::move(file));
    }
    return s;
}

// Built once, at first use, and shared unchanged by the benchmarks.
const CheckpointSnapshot& snapshot() {
    static const CheckpointSnapshot largest = [] {
        const auto base = json::text_size(maximal_snapshot(0));
        // A filler character takes one byte in the text form, so the room left is divided among
        // the lines. Rounding down keeps the result within the limit, with fewer than 10,000 bytes
        // unused: if the structure took 400,000, each line would get 12 and 4,288 would remain.
        const auto per_line = (max_snapshot_text_bytes - base) / max_snapshot_lines;
        auto s = maximal_snapshot(per_line);
        // A snapshot that breaks a rule would have the benchmarks time a rejection, so the run
        // stops here.
        if (!s.validate()) {
            std::cerr << "benchmark snapshot fails validation: " << s.validate().error() << "\n";
            std::abort();
        }
        return s;
    }();
    return largest;
}

const std::string& value_bytes() {
    static const std::string bytes = json::value_text(snapshot());
    return bytes;
}

void ReadValueForm(benchmark::State& state) {
    for (auto _ : state) {
        auto read = json::read_text<CheckpointSnapshot>(value_bytes());
        benchmark::DoNotOptimize(read);
    }
    // Counted over the same bytes as the nlohmann baseline, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_bytes().size()));
}

// The record's rules alone, on a value already in memory, with no parsing.
void Validate(benchmark::State& state) {
    for (auto _ : state) {
        auto checked = snapshot().validate();
        benchmark::DoNotOptimize(checked);
    }
}

void WriteValueForm(benchmark::State& state) {
    for (auto _ : state) {
        auto text = json::value_text(snapshot());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_bytes().size()));
}

// value_bytes() holds the other form, so no byte rate is reported here.
void WriteTextForm(benchmark::State& state) {
    for (auto _ : state) {
        auto text = json::to_text(snapshot());
        benchmark::DoNotOptimize(text);
    }
}

// The same count that snapshot() relies on to fill up to the limit, to set beside writing the text
// in full.
void CountTextForm(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::text_size(snapshot()));
}

void BaselineNlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(value_bytes());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_bytes().size()));
}

void BaselineNlohmannDump(benchmark::State& state) {
    // Parsed outside the loop, so only the dump is timed.
    const auto parsed = nlohmann::json::parse(value_bytes());
    for (auto _ : state) {
        auto text = parsed.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_bytes().size()));
}

// Benchmarks run in the order they are registered, which puts each baseline right after the
// operation it is compared with.
BENCHMARK(ReadValueForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteValueForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteTextForm)->Unit(benchmark::kMillisecond);
BENCHMARK(CountTextForm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
