// The source of the current time, injected where a rule compares with now so
// that tests can fix it. `system_clock()` and `ManualClock` may be used from
// any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "torvi/time/utc_time.h"

namespace torvi::time {

class Clock {
public:
    virtual ~Clock() = default;
    virtual UtcTime now() const = 0;
};

// The system's real-time clock.
const Clock& system_clock();

// A clock that stands still until it is set or advanced.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = {}) : time_(start) {}

    UtcTime now() const override;
    void set(UtcTime time);
    void advance(std::chrono::nanoseconds step);

private:
    mutable std::mutex mutex_;
    UtcTime time_;
};

}  // namespace torvi::time
