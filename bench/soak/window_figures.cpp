/*
 * Finds a window's web processes by walking /proc and adds up their resident memory and processor
 * time. Single readings give the low point of a quiet spell, while a sampling thread keeps the low
 * point of a stretch under load, with one mutex guarding what it shares with its callers. The
 * stretch bookkeeping starts and ends that sampling at fixed event counts and words the two
 * results as growth.
 */
#include "window_figures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "soak_support.h"

namespace torvi::bench::soak {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kAllowedGrowth = 0.05;
constexpr long kAllowedGrowthKib = 8 * 1024;
constexpr int kQuietSamples = 20;
constexpr auto kQuietEvery = 500ms;
constexpr auto kStreamEvery = 20ms;

// A tenth of the run in whole hundreds, at least 1,000 events.
std::uint64_t stretch_of(std::uint64_t events) {
    // Integer division drops the remainder: 25,550 events give 2,555, then 25, then 2,500.
    return std::max<std::uint64_t>(events / 10 / 100 * 100, 1000);
}

long parent_of(const fs::path& process) { return status_field("PPid", process / "status"); }

}  // namespace

std::vector<fs::path> webkit_processes(pid_t window, std::string_view name_prefix) {
    std::vector<std::pair<long, fs::path>> processes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        processes.emplace_back(std::stol(name), entry.path());
    }
    std::vector<fs::path> found;
    for (const auto& [pid, path] : processes) {
        std::string command;
        std::getline(std::ifstream(path / "comm"), command);
        if (!command.starts_with(name_prefix)) continue;
        long above = parent_of(path);
        // Climbs from parent to parent until it meets the window. It gives up at process 1, at the
        // -1 of a process that has gone, or after eight further steps.
        for (int depth = 0; depth < 8 && above > 1 && above != window; ++depth)
            above = parent_of("/proc/" + std::to_string(above));
        if (above == window) found.push_back(path);
    }
    return found;
}

std::vector<fs::path> web_processes(pid_t window) {
    return webkit_processes(window, "WebKitWebProces");
}

WindowFigures window_figures_once(pid_t window) {
    WindowFigures figures;
    figures.window_kib = status_field("VmRSS", "/proc/" + std::to_string(window) + "/status");
    const auto web = web_processes(window);
    figures.web_processes = web.size();
    // -1 stands for no web process, so the sum must start from 0 once there is one.
    if (!web.empty()) figures.web_kib = 0;
    for (const fs::path& process : web) figures.web_kib += status_field("VmRSS", process / "status");
    return figures;
}

double web_processor_seconds(pid_t window) {
    double seconds = 0;
    for (const fs::path& process : web_processes(window)) {
        std::ifstream file(process / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The fields after the name, which may hold spaces and ends at the last ')': the state
        // is the third field, user time the 14th and system time the 15th, in clock ticks.
        const auto name_end = stat.rfind(')');
        // A process that ended since the listing reads as empty text and adds nothing.
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        double ticks = 0;
        // At 100 ticks a second, 250 user and 50 system ticks add 3 seconds.
        for (int index = 3; index <= 15 && fields >> field; ++index)
            if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
        seconds += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

WindowFigures quiet_window_figures(pid_t window) {
    WindowFigures low = window_figures_once(window);
    for (int i = 0; i < kQuietSamples; ++i) {
        std::this_thread::sleep_for(kQuietEvery);
        const WindowFigures now = window_figures_once(window);
        // Each minimum is taken on its own, so the two may come from different readings.
        low.window_kib = std::min(low.window_kib, now.window_kib);
        low.web_kib = std::min(low.web_kib, now.web_kib);
        low.web_processes = std::max(low.web_processes, now.web_processes);
    }
    return low;
}

// The thread uses the other members at once, so thread_ must stay the last one declared: members
// are initialised in that order.
StreamLowPoint::StreamLowPoint(pid_t window) : window_(window), thread_([this] { sample(); }) {}

StreamLowPoint::~StreamLowPoint() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the sampler cannot miss the wake-up between its check and
        // its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StreamLowPoint::begin() {
    // Walking /proc before locking keeps the sampler from being held up.
    auto processes = web_processes(window_);
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
    low_kib_ = -1;
    active_ = true;
    wake_.notify_all();
}

long StreamLowPoint::end() {
    std::lock_guard lock(mutex_);
    // Taking the mutex waits out a pass in progress; after this the low point stands until the
    // next begin().
    active_ = false;
    return low_kib_;
}

void StreamLowPoint::sample() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (active_ && !processes_.empty()) {
            long total = 0;
            for (const fs::path& process : processes_) {
                const long kib = status_field("VmRSS", process / "status");
                if (kib < 0) {
                    // A partial sum would pass for a low point, so a pass with an unreadable
                    // process is dropped whole.
                    total = -1;
                    break;
                }
                total += kib;
            }
            if (total >= 0 && (low_kib_ < 0 || total < low_kib_)) low_kib_ = total;
        }
        // The mutex is held during the readings; this wait releases it and lets begin() and end()
        // in.
        wake_.wait_for(lock, kStreamEvery, [this] { return stopping_; });
    }
}

StretchLowPoints::StretchLowPoints(pid_t window, std::uint64_t events, std::uint64_t baseline_after)
    : sampler_(window), events_(events), baseline_after_(baseline_after), stretch_(stretch_of(events)) {}

bool StretchLowPoints::fits(std::uint64_t events, std::uint64_t baseline_after) {
    // With 10,000 events and the baseline after 1,000, a stretch is 1,000 and at least 3,000
    // events are needed. A run that fits also keeps events_ - stretch_ from wrapping below zero.
    return events >= baseline_after + 2 * stretch_of(events);
}

void StretchLowPoints::after_event(std::uint64_t sent) {
    // The counts are compared for equality, so the caller must report exactly these ones.
    if (sent == baseline_after_) sampler_.begin();
    if (sent == baseline_after_ + stretch_) baseline_kib_ = sampler_.end();
    // Must come after end(): with 3,000 events and the baseline after 1,000, both stretches meet
    // at 2,000, and begin() resets the low point.
    if (sent == events_ - stretch_) sampler_.begin();
}

void StretchLowPoints::finish() { end_kib_ = sampler_.end(); }

// Both limits must hold: 100,000 KiB may grow by 5,000 (the share), 200,000 by 8,192 (the fixed
// limit). Shrinking passes; a missing figure fails.
bool within_window_bound(long baseline_kib, long end_kib) {
    if (baseline_kib <= 0 || end_kib <= 0) return false;
    const long grown = end_kib - baseline_kib;
    return grown <= kAllowedGrowthKib &&
           static_cast<double>(grown) <= kAllowedGrowth * static_cast<double>(baseline_kib);
}

std::string growth_text(long baseline_kib, long end_kib) {
    // Keeps the division below from a zero baseline. From 200,000 to 205,000 the text is "+5000
    // KiB, +2.5 %".
    if (baseline_kib <= 0) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%+ld KiB, %+.1f %%", end_kib - baseline_kib,
                  100.0 * static_cast<double>(end_kib - baseline_kib) /
                      static_cast<double>(baseline_kib));
    return text;
}

// Call finish() first, or the last stretch still reads -1.
std::string StretchLowPoints::text() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "web process at its low points %ld KiB over the last %llu events, %ld KiB over "
                  "the %llu after the first %llu (%s)",
                  end_kib_, static_cast<unsigned long long>(stretch_), baseline_kib_,
                  static_cast<unsigned long long>(stretch_),
                  static_cast<unsigned long long>(baseline_after_),
                  growth_text(baseline_kib_, end_kib_).c_str());
    return text;
}

}  // namespace torvi::bench::soak
