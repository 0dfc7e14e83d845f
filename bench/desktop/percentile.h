#pragma once
// The value at a fraction of a run's sorted readings (0.5 the median, 0.95 the p95), the lower
// of two where the fraction falls between them; 0 for no readings.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace torvi::bench {

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(values.size() - 1)));
    return values[index];
}

}  // namespace torvi::bench
