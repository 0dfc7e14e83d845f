/*
 * Supplies the time as whole seconds plus a nanosecond part below one second, from the system
 * clock or from one set by hand. The manual clock reads, sets and advances under one mutex, so a
 * reader gets both parts from the same update.
 */
#include "torvi/time/clock.h"

namespace torvi::time {
namespace {

class SystemClock final : public Clock {
public:
    UtcTime now() const override { return UtcTime::from(std::chrono::system_clock::now()); }
};

}  // namespace

UtcTime UtcTime::from(std::chrono::system_clock::time_point point) {
    // Floor keeps the rest from going negative before 1970: -0.25 s becomes -1 s plus 750,000,000
    // ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(point);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(point - seconds);
    return UtcTime{seconds, static_cast<std::uint32_t>(rest.count())};
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

UtcTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return time_;
}

void ManualClock::set(UtcTime time) {
    std::lock_guard lock(mutex_);
    time_ = time;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    // Floor makes negative steps work too: 5.2 s with a step of -0.5 s adds -1 s and 500,000,000
    // ns, giving 4.7 s. Both nanosecond parts are below one second, so a single carry is enough.
    const auto whole = std::chrono::floor<std::chrono::seconds>(step);
    std::int64_t nanoseconds = time_.nanoseconds + (step - whole).count();
    time_.seconds += whole;
    if (nanoseconds >= 1'000'000'000) {
        nanoseconds -= 1'000'000'000;
        time_.seconds += std::chrono::seconds{1};
    }
    time_.nanoseconds = static_cast<std::uint32_t>(nanoseconds);
}

}  // namespace torvi::time
