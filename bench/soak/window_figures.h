#pragma once
// The resident memory of a window's processes, as the window soak and its floor read it: the
// window's own process and the WebKit web processes it started (through WebKit's sandbox, so
// not always its own children), from procfs. Any thread; each call reads procfs afresh.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvi::bench::soak {

struct WindowFigures {
    long window_kib = -1;
    long web_kib = -1;  // all of its web processes together
    std::size_t web_processes = 0;
};

// Every process below the window whose name begins with the prefix (the kernel keeps 15
// characters of a name: "WebKitWebProces", "WebKitNetworkP").
std::vector<std::filesystem::path> webkit_processes(pid_t window, std::string_view name_prefix);

// Every process below the window whose name is WebKit's web process's.
std::vector<std::filesystem::path> web_processes(pid_t window);

// One reading of each.
WindowFigures window_figures_once(pid_t window);

// The processor time, user and system, that the window's web processes have used so far, in
// seconds.
double web_processor_seconds(pid_t window);

// The low point of each over ten seconds without events: the page's heap grows and shrinks
// with its collector by more than the bound, the window's process a little.
WindowFigures quiet_window_figures(pid_t window);

// The low point of the web processes' resident memory over a stretch of the stream, read every
// 20 ms on a thread of its own. Between two of its collections the page's heap still holds what
// it has not collected, so a reading at one chosen moment falls anywhere between the heap's low
// and high marks; growth shows in the low points, which follow each collection.
class StreamLowPoint {
public:
    explicit StreamLowPoint(pid_t window);
    ~StreamLowPoint();
    StreamLowPoint(const StreamLowPoint&) = delete;
    StreamLowPoint& operator=(const StreamLowPoint&) = delete;

    // Starts a stretch: its web processes are those running now.
    void begin();
    // The stretch's low point in KiB, or -1 when nothing was read.
    long end();

private:
    void sample();

    pid_t window_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool active_ = false;
    std::vector<std::filesystem::path> processes_;
    long low_kib_ = -1;
    std::thread thread_;
};

// The web processes' low points over the two stretches a soak of `events` compares: the one
// after its first `baseline_after` events and its last. Each is a tenth of the run in whole
// hundreds, at least 1,000 events, which holds several of the page's collections (the engine
// collects after a few hundred views' worth of garbage).
class StretchLowPoints {
public:
    StretchLowPoints(pid_t window, std::uint64_t events, std::uint64_t baseline_after);

    // Whether a run of `events` holds the baseline and two stretches that do not overlap.
    static bool fits(std::uint64_t events, std::uint64_t baseline_after);

    // Told after each event the soak has seen applied (a multiple of 100, or the last).
    void after_event(std::uint64_t sent);
    // Ends the last stretch once the last event is applied.
    void finish();

    long baseline_kib() const { return baseline_kib_; }
    long end_kib() const { return end_kib_; }
    // "web process at its low points E KiB over the last N events, B KiB over the N after the
    // first F (+G KiB, +P %)".
    std::string text() const;

private:
    StreamLowPoint sampler_;
    std::uint64_t events_;
    std::uint64_t baseline_after_;
    std::uint64_t stretch_;
    long baseline_kib_ = -1;
    long end_kib_ = -1;
};

// Within the soak's bound: at most 5 % and at most 8 MiB above the baseline.
bool within_window_bound(long baseline_kib, long end_kib);

// "+N KiB, +P %", or "?" without a baseline.
std::string growth_text(long baseline_kib, long end_kib);

}  // namespace torvi::bench::soak
