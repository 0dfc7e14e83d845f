/*
 * Checks RFC 3339 reading and writing and the clocks that supply the times. One table runs each
 * text through both the strict and the lenient parser. Further tests cover the ends of the year
 * range and the number of fraction digits written, and read the written text back. The clock tests
 * move a ManualClock by hand and send one system time through text and back.
 */
#include "torvi/time/rfc3339.h"

#include <gtest/gtest.h>

#include "torvi/time/clock.h"

namespace rfc3339_test {
namespace {

using namespace std::chrono;
using torvi::time::UtcTime;

// Whole seconds and the fraction are kept apart: at(kDay, 12h, 500'000'000) is half a second past
// noon.
UtcTime at(sys_days day, seconds time_of_day, std::uint32_t nanoseconds = 0) {
    return UtcTime{day + time_of_day, nanoseconds};
}

// A leap day, so the rows built on it also need the leap-year rule; the same date in 2023 is
// refused below.
constexpr auto kDay = sys_days{2024y / February / 29};

struct Case {
    const char* text;
    std::optional<UtcTime> strict;
    std::optional<UtcTime> lenient;
};

TEST(Rfc3339, StrictAndLenientReading) {
    const auto noon = at(kDay, 12h);
    const std::optional<UtcTime> none;
    // Most accepted rows name the same instant, so a wrong offset sign would show: 13:30 at +01:30
    // is 12:00 UTC, and midnight on 1 March at +12:00 falls back to noon on 29 February. Digits
    // after the ninth of a fraction are accepted but do not reach the result. Wherever the strict
    // parser accepts a text, the lenient one must give the same time.
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", noon, noon},
        {"2024-02-29t12:00:00z", noon, noon},
        {"2024-02-29T13:30:00+01:30", noon, noon},
        {"2024-02-29T06:00:00-06:00", noon, noon},
        {"2024-02-29T12:00:00-00:00", noon, noon},
        {"2024-03-01T00:00:00+12:00", noon, noon},
        {"2024-02-29T12:00:00.5Z", at(kDay, 12h, 500'000'000), at(kDay, 12h, 500'000'000)},
        {"2024-02-29T12:00:00.123456789123Z", at(kDay, 12h, 123'456'789),
         at(kDay, 12h, 123'456'789)},
        // The lenient additions: space for "T", spaces between parts, no colon.
        {"2024-02-29 12:00:00Z", none, noon},
        {"2024-02-29 12:00:00 +00:00", none, noon},
        {"2024-02-29   T  12:00:00   Z", none, noon},
        {"2024-02-29T13:00:00+0100", none, noon},
        {"2024-02-29 11:00:00.25 -0100", none, at(kDay, 12h, 250'000'000)},
        // Refused by both.
        {"", none, none},
        {"2024-02-29", none, none},
        {"2024-02-29T12:00:00", none, none},            // no offset
        {"2024-02-29T12:00Z", none, none},              // no seconds
        {"2024-02-29T12:00:00.Z", none, none},          // empty fraction
        {"2024-02-29T12:00:00,5Z", none, none},
        {"2024-02-29T12:00:00+01", none, none},
        {"2024-02-29T12:00:00+1:00", none, none},
        {"2024-02-29T12:00:00+24:00", none, none},
        {"2024-02-29T12:00:00+01:60", none, none},
        {"2023-02-29T12:00:00Z", none, none},           // not a leap year
        {"2024-13-01T12:00:00Z", none, none},
        {"2024-00-01T12:00:00Z", none, none},
        {"2024-04-31T12:00:00Z", none, none},
        {"2024-02-29T24:00:00Z", none, none},
        {"2024-02-29T12:60:00Z", none, none},
        {"2024-02-29T23:59:60Z", none, none},           // leap second
        {"24-02-29T12:00:00Z", none, none},
        {"2024-2-29T12:00:00Z", none, none},
        {" 2024-02-29T12:00:00Z", none, none},
        {"2024-02-29T12:00:00Z ", none, none},
        {"2024-02-29T12:00:00ZZ", none, none},
        {"2024-02-29X12:00:00Z", none, none},
        {"2024-02-2912:00:00Z", none, none},
        {"2024-02-29\t12:00:00Z", none, none},
        {"2024-02-29T12:00:00UTC", none, none},
        {"2024-02-29T12:00:00+01:0", none, none},
        {"+2024-02-29T12:00:00Z", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::time::parse_rfc3339(c.text), c.strict) << "strict: " << c.text;
        EXPECT_EQ(torvi::time::parse_rfc3339_lenient(c.text), c.lenient) << "lenient: " << c.text;
    }
}

TEST(Rfc3339, WholeYearRange) {
    // The year limit applies to the year as written, not to the UTC result: midnight at +00:01 is
    // 23:59 on the day before, which lies in year -1.
    EXPECT_EQ(torvi::time::parse_rfc3339("0000-01-01T00:00:00+00:01"),
              at(sys_days{year{-1} / December / 31}, 23h + 59min));
    auto last = torvi::time::parse_rfc3339("9999-12-31T23:59:59.999999999Z");
    ASSERT_TRUE(last.has_value());
    // UTC is written as +00:00, even when the text that was read ended in Z.
    EXPECT_EQ(torvi::time::format_rfc3339_utc(*last), "9999-12-31T23:59:59.999999999+00:00");
}

TEST(Rfc3339, UtcWritingUsesOnlyTheFractionDigitsNeeded) {
    // Fraction digits come in groups of three: half a second is .500, 120'000 nanoseconds are
    // .000120, and a single nanosecond needs all nine. A whole second gets no point at all. The
    // 1969 row lies before the epoch, where the count of seconds is negative.
    const std::pair<UtcTime, const char*> cases[] = {
        {at(kDay, 12h), "2024-02-29T12:00:00+00:00"},
        {at(kDay, 12h, 500'000'000), "2024-02-29T12:00:00.500+00:00"},
        {at(kDay, 12h, 1'000'000), "2024-02-29T12:00:00.001+00:00"},
        {at(kDay, 12h, 120'000), "2024-02-29T12:00:00.000120+00:00"},
        {at(kDay, 12h, 1), "2024-02-29T12:00:00.000000001+00:00"},
        {at(kDay, 12h, 999'999'999), "2024-02-29T12:00:00.999999999+00:00"},
        {at(sys_days{1970y / January / 1}, 0s), "1970-01-01T00:00:00+00:00"},
        {at(sys_days{1969y / December / 31}, 23h + 59min + 59s), "1969-12-31T23:59:59+00:00"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(torvi::time::format_rfc3339_utc(time), text);
        // The strict parser must accept whatever the writer produces.
        EXPECT_EQ(torvi::time::parse_rfc3339(text), time) << text;
    }
}

TEST(Clock, ManualClockStandsStillUntilMoved) {
    torvi::time::ManualClock clock(at(kDay, 12h, 900'000'000));
    EXPECT_EQ(clock.now(), at(kDay, 12h, 900'000'000));
    // 0.9 s plus 0.2 s passes a whole second, so one second carries over and 100'000'000
    // nanoseconds remain.
    clock.advance(200ms);
    EXPECT_EQ(clock.now(), at(kDay, 12h + 1s, 100'000'000));
    // Going back 1.5 s from 12:00:01.1 gives 11:59:59.6: the fraction stays positive and the
    // seconds give way.
    clock.advance(-1500ms);
    EXPECT_EQ(clock.now(), at(kDay, 12h - 1s, 600'000'000));
    clock.set(at(kDay, 0s));
    EXPECT_EQ(clock.now(), at(kDay, 0s));
}

TEST(Clock, SystemTimeRoundTripsThroughItsText) {
    // The clock is read once and the value kept, since a second reading could differ. Equality
    // holds to the nanosecond because the writer emits up to nine digits.
    const auto now = torvi::time::system_clock().now();
    EXPECT_EQ(torvi::time::parse_rfc3339(torvi::time::format_rfc3339_utc(now)), now);
}

}  // namespace
}  // namespace rfc3339_test
