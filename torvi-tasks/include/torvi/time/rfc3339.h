// RFC 3339 date-times with an offset: strict and lenient reading, converted
// to UTC, and UTC writing. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "torvi/time/utc_time.h"

namespace torvi::time {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" exactly as RFC 3339's
// grammar has it ("t" and "z" may be lower case). Fractions of more than nine
// digits are cut to nanoseconds. A second of 60 is refused: leap seconds have
// no place on this clock. Anything else gives nullopt.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The same, and also: a space in place of the "T", spaces between the date,
// the time and the offset, and an offset without its colon ("+0100").
std::optional<UtcTime> parse_rfc3339_lenient(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS+00:00" with the fraction only as needed: none, 3, 6 or
// 9 digits.
std::string format_rfc3339_utc(const UtcTime& time);

}  // namespace torvi::time
