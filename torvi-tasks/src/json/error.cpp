/*
 * Builds the text of a JSON read failure: its kind, a detail and the place where it happened. The
 * place is assembled from the inside out, as each enclosing reader adds its own field or index in
 * front while the error travels up. Keys taken from the input are quoted, escaped and shortened
 * before they enter a message.
 */
#include "torvi/json/error.h"

#include <string>

namespace torvi::json {

std::string_view leading_words(ReadFailure failure) {
    switch (failure) {
        case ReadFailure::syntax_error:
            return "syntax error";
        case ReadFailure::trailing_characters:
            return "trailing characters";
        case ReadFailure::invalid_type:
            return "invalid type";
        case ReadFailure::invalid_value:
            return "invalid value";
        case ReadFailure::unknown_field:
            return "unknown field";
        case ReadFailure::duplicate_field:
            return "duplicate field";
        case ReadFailure::missing_field:
            return "missing field";
        case ReadFailure::invalid_length:
            return "invalid length";
    }
    // Reached only when the value is none of the enumerators; the switch has no default.
    return "invalid value";
}

std::string ReadError::message() const {
    std::string text(leading_words(failure));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    if (!location.empty()) {
        text += " at ";
        text += location;
    }
    return text;
}

// Puts an enclosing field in front of the path. An error in a title grows from "title" through
// "[2].title" to "tasks[2].title" as inside("title"), inside(2) and inside("tasks") are called in
// that order. No dot is put before a bracket.
ReadError& ReadError::inside(std::string_view field) {
    if (location.empty() || location.front() == '[') {
        location.insert(0, field);
    } else {
        location.insert(0, std::string(field) + ".");
    }
    return *this;
}

ReadError& ReadError::inside(std::size_t index) {
    const std::string step = "[" + std::to_string(index) + "]";
    if (location.empty() || location.front() == '[') {
        location.insert(0, step);
    } else {
        location.insert(0, step + ".");
    }
    return *this;
}

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

}  // namespace

std::string quoted_key(std::string_view key) {
    constexpr std::size_t limit = 64;
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "`";
    std::size_t i = 0;
    while (i < key.size()) {
        const auto byte = static_cast<unsigned char>(key[i]);
        const std::size_t length = sequence_length(byte);
        // The limit counts bytes of the key, not of the escaped text. A sequence that would cross
        // it, or that the key cuts short, is left out whole, so no character is split.
        if (i + length > limit || i + length > key.size()) break;
        // C1 controls are U+0080 to U+009F, encoded C2 80 to C2 9F.
        const bool c1 =
            length == 2 && byte == 0xc2 && static_cast<unsigned char>(key[i + 1]) < 0xa0;
        if (byte < 0x20 || byte == 0x7f || byte == '`' || byte == '\\' || c1) {
            const auto code = c1 ? static_cast<unsigned char>(key[i + 1]) : byte;
            text += "\\u00";
            text += hex[code >> 4];
            text += hex[code & 0xf];
        } else {
            text.append(key.substr(i, length));
        }
        i += length;
    }
    text += "`";
    // Bytes remain only when the loop broke off early, so the dots mark a shortened key.
    if (i < key.size()) text += "...";
    return text;
}

}  // namespace torvi::json
