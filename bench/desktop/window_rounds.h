#pragma once
// How the XTest benchmarks' drivers measure their rows: each row's window started in turn, round
// after round, so that load on the machine falls on all alike, and each row's median and p95 next
// to those of the baseline's row, "bare".

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentile.h"
#include "torvi/testing/x_input.h"
#include "window_child.h"

namespace torvi::bench {

struct Row {
    std::string name;
    std::vector<std::string> command;
};

using Readings = std::map<std::string, std::vector<double>>;

// Hands what each window prints after `line` to `measure`, which takes its readings (nothing
// when what it printed does not say where its fields lie: the run has failed, and says so).
inline std::optional<Readings> measure_rows(
    testing::XInput& input, const std::vector<Row>& rows, int rounds, const std::string& line, const char* program,
    const std::function<std::optional<std::vector<double>>(const Row&, int round, const nlohmann::json&)>& measure) {
    Readings readings;
    for (int round = 0; round < rounds; ++round)
        for (const auto& row : rows) {
            Window shown = start(row.command);
            const auto printed = find_field(input, shown, line + " ");
            const auto taken = printed ? measure(row, round, *printed) : std::nullopt;
            stop(shown);
            if (!taken) {
                std::fprintf(stderr, "%s: %s showed no %s\n", program, row.name.c_str(), line.c_str());
                return std::nullopt;
            }
            auto& all = readings[row.name];
            all.insert(all.end(), taken->begin(), taken->end());
        }
    return readings;
}

// Each row's count of readings (named `count`), median and p95, and their ratios to the bare row's.
inline nlohmann::json ratio_summary(const std::vector<Row>& rows, Readings& readings, const char* count) {
    nlohmann::json summary = nlohmann::json::object();
    const double bare_median = percentile(readings["bare"], 0.5), bare_p95 = percentile(readings["bare"], 0.95);
    for (const auto& row : rows) {
        const auto& all = readings[row.name];
        const double median = percentile(all, 0.5), p95 = percentile(all, 0.95);
        summary[row.name] = {{count, all.size()}, {"median_ms", median}, {"p95_ms", p95},
                             {"median_ratio", bare_median > 0 ? median / bare_median : 0},
                             {"p95_ratio", bare_p95 > 0 ? p95 / bare_p95 : 0}};
    }
    return summary;
}

}  // namespace torvi::bench
