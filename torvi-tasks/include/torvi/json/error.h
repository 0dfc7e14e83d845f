// A failure to read JSON text or a record: one leading phrase from a fixed
// vocabulary, a detail that never repeats an input value, and where in the
// record it happened. Key names from the input are truncated and escaped.
// Plain data: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace torvi::json {

enum class ReadFailure {
    syntax_error,         // not JSON, invalid UTF-8, a lone surrogate, nesting too deep
    trailing_characters,  // content after the one value
    invalid_type,         // a JSON type the field does not take
    invalid_value,        // the right type, out of range or naming nothing known
    unknown_field,        // a member the record does not declare
    duplicate_field,      // a member given twice in one object
    missing_field,        // a required member left out
    invalid_length,       // an array form or unit object of the wrong size
};

// "syntax error", "trailing characters", "invalid type", ...
std::string_view leading_words(ReadFailure failure);

struct ReadError {
    ReadFailure failure;
    std::string detail;    // what was wrong, without input values
    std::string location;  // field path such as "files[2].path"; empty at the top

    // "invalid type: integer, expected a string at files[2].path"
    std::string message() const;

    // The same failure seen from the enclosing field or list element.
    ReadError& inside(std::string_view field);
    ReadError& inside(std::size_t index);

    bool operator==(const ReadError&) const = default;
};

template <class T>
using Read = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

inline std::unexpected<ReadError> fail(ReadFailure failure, std::string detail) {
    return std::unexpected(ReadError{failure, std::move(detail), {}});
}

// A key from the input, fit for a message: at most 64 bytes (cut on a
// character boundary), control characters, quotes and backslashes escaped,
// between backticks.
std::string quoted_key(std::string_view key);

}  // namespace torvi::json
