/*
 * Converts between date-time text and UtcTime. Both public parsers run the same left-to-right
 * scan; the lenient one also tolerates certain spaces and an offset without a colon. Calendar and
 * clock ranges are checked once the whole text has been consumed, and the offset is then
 * subtracted to reach UTC. Formatting goes the other way and writes the offset as +00:00.
 */
#include "torvi/time/rfc3339.h"

#include <cstdio>

namespace torvi::time {
namespace {

enum class Form { strict, lenient };

// A cursor over text it does not own. A read that fails leaves the position where it was, so the
// parser can try one character after another at the same place.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool done() const { return position_ == text_.size(); }

    std::optional<int> digits(std::size_t count) {
        // The position never passes the end, so this subtraction cannot wrap.
        if (text_.size() - position_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[position_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return value;
    }

    bool accept(char c) {
        if (done() || text_[position_] != c) return false;
        ++position_;
        return true;
    }

    bool accept_either(char a, char b) { return accept(a) || accept(b); }

    std::size_t skip_spaces() {
        std::size_t skipped = 0;
        while (accept(' ')) ++skipped;
        return skipped;
    }

    // One or more digits after the decimal point, as nanoseconds; digits past
    // the ninth are read and dropped.
    std::optional<std::uint32_t> fraction() {
        std::uint32_t nanoseconds = 0;
        std::size_t count = 0;
        while (!done() && text_[position_] >= '0' && text_[position_] <= '9') {
            // Nine digits reach 999,999,999 at most, which fits in 32 bits. The count runs on past
            // them so that the rest is still consumed.
            if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text_[position_] - '0');
            ++count;
            ++position_;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up: .25 reads as 25 with a count of two, and seven more factors
        // of ten make 250,000,000.
        for (; count < 9; ++count) nanoseconds *= 10;
        return nanoseconds;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

std::optional<UtcTime> parse(std::string_view text, Form form) {
    using namespace std::chrono;
    const bool lenient = form == Form::lenient;
    Reader in(text);

    auto year = in.digits(4);
    if (!year || !in.accept('-')) return std::nullopt;
    auto month = in.digits(2);
    if (!month || !in.accept('-')) return std::nullopt;
    auto day = in.digits(2);
    if (!day) return std::nullopt;

    // The lenient form takes a T with or without spaces around it, or spaces alone. With neither,
    // date and time would run together, and the text is refused.
    if (lenient) {
        const std::size_t spaces = in.skip_spaces();
        if (in.accept_either('T', 't')) {
            in.skip_spaces();
        } else if (spaces == 0) {
            return std::nullopt;
        }
    } else if (!in.accept_either('T', 't')) {
        return std::nullopt;
    }

    auto hour = in.digits(2);
    if (!hour || !in.accept(':')) return std::nullopt;
    auto minute = in.digits(2);
    if (!minute || !in.accept(':')) return std::nullopt;
    auto second = in.digits(2);
    if (!second) return std::nullopt;
    std::uint32_t nanoseconds = 0;
    if (in.accept('.')) {
        auto fraction = in.fraction();
        if (!fraction) return std::nullopt;
        nanoseconds = *fraction;
    }

    if (lenient) in.skip_spaces();
    int offset_minutes = 0;
    // The offset is mandatory in both forms, since a local time alone does not fix an instant.
    if (!in.accept_either('Z', 'z')) {
        int sign = 0;
        if (in.accept('+')) {
            sign = 1;
        } else if (in.accept('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        auto offset_hour = in.digits(2);
        if (!offset_hour) return std::nullopt;
        // The lenient form reads +0530 as well as +05:30; the strict one insists on the colon.
        if (!in.accept(':') && !lenient) return std::nullopt;
        auto offset_minute = in.digits(2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
    }
    // Leftover text is refused in both forms, trailing spaces included.
    if (!in.done()) return std::nullopt;

    const year_month_day date{std::chrono::year{*year},
                              std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() turns down dates that do not exist, such as 2023-02-29. Second 60 is refused too, so a
    // leap second does not parse.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    // 12:00 at +05:30 has an offset of 330 minutes and becomes 06:30 UTC. Working on a time point
    // lets the result cross into the neighbouring day, month or year.
    const auto local = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
    return UtcTime{local - minutes{offset_minutes}, nanoseconds};
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) { return parse(text, Form::strict); }

std::optional<UtcTime> parse_rfc3339_lenient(std::string_view text) {
    return parse(text, Form::lenient);
}

std::string format_rfc3339_utc(const UtcTime& time) {
    using namespace std::chrono;
    // Floor puts times before 1970 on the right day: -1 s becomes day -1 plus 86,399 s, which
    // prints as 1969-12-31T23:59:59.
    const auto days = floor<std::chrono::days>(time.seconds);
    const year_month_day date{days};
    const hh_mm_ss clock{time.seconds - days};

    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                               static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()),
                               static_cast<int>(clock.hours().count()),
                               static_cast<int>(clock.minutes().count()),
                               static_cast<int>(clock.seconds().count()));
    std::string result(text, static_cast<std::size_t>(length));
    if (time.nanoseconds != 0) {
        // Picks the shortest of three, six or nine digits that loses nothing: 250,000,000 gives
        // .250, 250,000 gives .000250 and 1,500 gives .000001500. Zero nanoseconds give no
        // fraction at all.
        if (time.nanoseconds % 1'000'000 == 0) {
            length = std::snprintf(text, sizeof text, ".%03u", time.nanoseconds / 1'000'000);
        } else if (time.nanoseconds % 1'000 == 0) {
            length = std::snprintf(text, sizeof text, ".%06u", time.nanoseconds / 1'000);
        } else {
            length = std::snprintf(text, sizeof text, ".%09u", time.nanoseconds);
        }
        result.append(text, static_cast<std::size_t>(length));
    }
    result += "+00:00";
    return result;
}

}  // namespace torvi::time
