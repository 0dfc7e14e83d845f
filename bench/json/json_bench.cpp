// The JSON tree on an array of small values: 10 million zeros, 20 MB of text.
// Our strict reader (`parse`, and `read_text` of a json::Value, which is what
// a record's kept value goes through) next to the baseline, nlohmann's
// `json::parse` of the same bytes into its own DOM. Each case reports
// peak_rss_kib, the peak resident size of one parse in a forked child, and
// floor_rss_kib, that of a child which only holds the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/peak_memory.h"
#include "torvi/json/record.h"

namespace {

using torvi::bench::set_peak_memory;

const std::string& zeros() {
    static const std::string text = [] {
        constexpr std::size_t count = 10'000'000;
        std::string built;
        built.reserve(2 * count + 1);
        built += '[';
        for (std::size_t i = 0; i < count; ++i) {
            if (i) built += ',';
            built += '0';
        }
        built += ']';
        return built;
    }();
    return text;
}

// Times `parse_once` (which returns how many elements it read), then measures
// one run of it in a child.
template <class Parse>
void parse_case(benchmark::State& state, Parse parse_once) {
    const std::string& text = zeros();
    for (auto _ : state) {
        const std::size_t elements = parse_once(text);
        if (elements != 10'000'000) state.SkipWithError("the parse failed");
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    set_peak_memory(state, [&] {
        if (parse_once(text) != 10'000'000) std::abort();
    });
    set_peak_memory(state, [&] { benchmark::DoNotOptimize(text.data()); }, "floor_rss_kib");
}

void BM_NlohmannParse10MZeros(benchmark::State& state) {
    parse_case(state, [](const std::string& text) { return nlohmann::json::parse(text).size(); });
}
BENCHMARK(BM_NlohmannParse10MZeros)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_TorviParse10MZeros(benchmark::State& state) {
    parse_case(state, [](const std::string& text) -> std::size_t {
        const auto tree = torvi::json::parse(text);
        const auto* array = tree ? tree->array() : nullptr;
        return array ? array->size() : 0;
    });
}
BENCHMARK(BM_TorviParse10MZeros)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_TorviReadText10MZeros(benchmark::State& state) {
    parse_case(state, [](const std::string& text) -> std::size_t {
        const auto tree = torvi::json::read_text<torvi::json::Value>(text);
        const auto* array = tree ? tree->array() : nullptr;
        return array ? array->size() : 0;
    });
}
BENCHMARK(BM_TorviReadText10MZeros)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Into a record field: the zeros as a std::vector<std::uint64_t>.
void BM_TorviReadIntegers10MZeros(benchmark::State& state) {
    parse_case(state, [](const std::string& text) -> std::size_t {
        const auto numbers = torvi::json::read_text<std::vector<std::uint64_t>>(text);
        return numbers ? numbers->size() : 0;
    });
}
BENCHMARK(BM_TorviReadIntegers10MZeros)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
