// Fuzz target for the readers of git's answers that discovery uses: the commit and reflog
// times, the combined reflog answer, the lines of several one-line answers, and the
// configuration entries with their split into remotes and content filters and the filters'
// overrides. The input's first byte chooses the reader. Beyond not crashing: what is read,
// written again in git's form, reads back equal (a time prints as its text without its plus
// sign and leading zeros); and each refusal is one the bytes call for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "discovery_outputs.h"
#include "query_outputs.h"
#include "torvi/unicode/utf8.h"
#include "../fuzz_target.h"

namespace discovery_outputs_fuzz {

namespace {

namespace repositories = torvi_repositories;

// Aborting turns a broken property into a crash, which the fuzzer reports together with the input
// that caused it.
void check(bool property) {
    if (!property) std::abort();
}

// The decimal text as a 64-bit value prints it, or nothing when the text is not an optional
// plus, an optional minus and digits, or the value does not fit.
std::optional<std::string> printed_form(std::string_view text) {
    // The plus comes off before the minus, so "+-5" is accepted as -5, while "-+5" fails the digit
    // test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // For a text of zeros alone the search gives npos, and the minimum then keeps the last digit:
    // "000" becomes "0", "007" becomes "7".
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
    const std::string_view largest = negative ? "9223372036854775808" : "9223372036854775807";
    // With leading zeros gone, a longer text is a larger number, and texts of equal length compare
    // as strings in numeric order. No arithmetic is done that could overflow.
    if (text.size() > largest.size() || (text.size() == largest.size() && text > largest))
        return std::nullopt;
    // Negative zero loses its sign because std::to_string prints 0 without one.
    return (negative && text != "0" ? "-" : "") + std::string(text);
}

// Compares the reader with printed_form, which works on the text alone: both must accept the same
// inputs, and the accepted value must print as that form and read back from it.
void check_time(std::string_view text) {
    const auto value = repositories::signed_decimal(text);
    const auto printed = printed_form(text);
    check(value.has_value() == printed.has_value());
    if (!value) return;
    check(std::to_string(*value) == *printed);
    check(repositories::signed_decimal(*printed) == value);
}

void check_reflog_time(std::string_view selector) {
    const auto value = repositories::reflog_time(selector);
    // "HEAD@{" and "}" take 7 bytes, so a size of 8 demands at least one byte between the braces.
    const bool shaped =
        selector.starts_with("HEAD@{") && selector.ends_with('}') && selector.size() >= 8;
    if (!shaped) {
        check(!value);
        return;
    }
    // Drops the 6 bytes in front and the closing brace: "HEAD@{12}" has 9 bytes, which leaves 2,
    // "12".
    const std::string_view inside = selector.substr(6, selector.size() - 7);
    check(value == repositories::signed_decimal(inside));
    if (value) check(repositories::reflog_time("HEAD@{" + std::to_string(*value) + "}") == value);
}

// The input's first line serves as the expected head and the rest as the answer; without a line
// feed the head is empty and the whole input is the answer.
void check_reflog_answer(std::string_view input) {
    const std::size_t line_feed = input.find('\n');
    const std::string_view head =
        line_feed == std::string_view::npos ? "" : input.substr(0, line_feed);
    const std::string_view answer =
        line_feed == std::string_view::npos ? input : input.substr(line_feed + 1);
    const auto texts = repositories::head_reflog_texts(answer, head);
    // A head holding a zero byte must be excluded on its own: head "a\0b" with answer "a\0b\0c"
    // would pass the other conditions, though the answer's first field is only "a".
    const bool shows_head = head.find('\0') == std::string_view::npos &&
                            std::ranges::count(answer, '\0') == 2 && answer.starts_with(head) &&
                            answer.size() > head.size() && answer[head.size()] == '\0';
    check(texts.has_value() == shows_head);
    if (!texts) return;
    const auto& [time, selector] = *texts;
    check(std::string(head) + '\0' + time + '\0' + selector == answer);
}

void check_answer_lines(std::string_view bytes, bool as_many_as_printed) {
    const std::size_t line_feeds = static_cast<std::size_t>(std::ranges::count(bytes, '\n'));
    // With the count taken from the input, only an unfinished last line can cause a refusal; with
    // the fixed 5, a wrong number of lines can too.
    const std::size_t count = as_many_as_printed ? line_feeds : 5;
    const auto lines = repositories::answer_lines(bytes, count);
    check(lines.has_value() == ((bytes.empty() || bytes.ends_with('\n')) && line_feeds == count));
    if (!lines) return;
    std::string again;
    for (const std::string& line : *lines) {
        check(line.ends_with('\n') && line.find('\n') == line.size() - 1);
        again += line;
    }
    check(again == bytes);
}

bool remote_url_key(std::string_view key) {
    // The two affixes are 7 and 4 bytes long. Requiring 11 stops them from sharing a dot, as they
    // would in "remote.url".
    return key.size() >= 11 && key.starts_with("remote.") && key.ends_with(".url");
}

void check_config(std::string_view bytes) {
    const auto entries = repositories::config_entries(bytes);
    if (!entries) {
        // Bad UTF-8 takes precedence: such bytes must give invalid_utf8 even when a line feed is
        // missing as well.
        if (!torvi::unicode::is_valid_utf8(bytes)) {
            check(entries.error() == repositories::GitError::invalid_utf8);
            return;
        }
        check(entries.error() == repositories::GitError::failed);
        // Some piece between the zero bytes holds no line feed.
        bool found = false;
        std::size_t start = 0;
        while (start < bytes.size() && !found) {
            // A last piece without a closing zero byte runs to the end of the input; start then
            // passes the size and ends the loop.
            std::size_t end = std::min(bytes.find('\0', start), bytes.size());
            const std::string_view piece = bytes.substr(start, end - start);
            found = !piece.empty() && piece.find('\n') == std::string_view::npos;
            start = end + 1;
        }
        check(found);
        return;
    }
    std::string again;
    for (const auto& [key, value] : *entries) {
        // The key stops at the first line feed, so further line feeds belong to the value.
        check(key.find('\n') == std::string::npos && key.find('\0') == std::string::npos);
        check(value.find('\0') == std::string::npos);
        again += key + '\n' + value + '\0';
    }
    check(repositories::config_entries(again) == entries);

    const auto split = repositories::split_remotes_and_filters(*entries);
    check(split.remotes.size() + split.filters.size() == entries->size());
    std::size_t remote = 0;
    std::size_t filter = 0;
    // Each entry must be the next one unclaimed in its list, so the split keeps order and
    // duplicates. Together with the sum of sizes, this leaves no room for extra entries.
    for (const auto& entry : *entries) {
        if (remote_url_key(entry.first)) {
            check(remote < split.remotes.size() && split.remotes[remote++] == entry);
        } else {
            check(filter < split.filters.size() && split.filters[filter++] == entry);
        }
    }

    const auto overrides = repositories::filter_overrides(split.filters);
    std::set<std::string> drivers;
    for (const auto& [key, value] : split.filters) {
        // Cutting at the last dot keeps dots inside a driver's name: "filter.a.b.clean" gives
        // "filter.a.b". A key without a dot adds no driver.
        if (const std::size_t dot = key.rfind('.'); dot != std::string::npos)
            drivers.insert(key.substr(0, dot));
    }
    check(overrides.size() == 4 * drivers.size());
    std::size_t index = 0;
    // The set yields each driver once in sorted order, so "filter.x.clean" and "filter.x.smudge"
    // together call for four overrides, and the overrides must follow that order.
    for (const std::string& driver : drivers) {
        check(overrides[index++] == repositories::ConfigEntry(driver + ".clean", ""));
        check(overrides[index++] == repositories::ConfigEntry(driver + ".smudge", ""));
        check(overrides[index++] == repositories::ConfigEntry(driver + ".process", ""));
        check(overrides[index++] == repositories::ConfigEntry(driver + ".required", "false"));
    }
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    // Without a first byte there is no reader to choose, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            check_time(rest);
            break;
        case 1:
            check_reflog_time(rest);
            break;
        case 2:
            check_reflog_answer(rest);
            break;
        case 3:
            check_answer_lines(rest, false);
            break;
        case 4:
            check_answer_lines(rest, true);
            break;
        default:
            check_config(rest);
            break;
    }
    return 0;
}

}  // namespace discovery_outputs_fuzz
