// The peak resident size of one run of a benchmark's work, measured in a
// forked child (wait4's ru_maxrss) so that the timing loop's own allocations
// and those of other cases do not count. The child starts with what the
// parent holds resident (its input, for one), so compare cases measured alike.
// Call from the benchmark's thread; the work must not need other threads.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace torvi::bench {

// Sets the counter `name` (peak_rss_kib unless given) to the child's peak.
inline void set_peak_memory(benchmark::State& state, const std::function<void()>& work,
                            const std::string& name = "peak_rss_kib") {
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        state.SkipWithError("the measuring child failed");
        return;
    }
    state.counters[name] = static_cast<double>(usage.ru_maxrss);
}

}  // namespace torvi::bench
