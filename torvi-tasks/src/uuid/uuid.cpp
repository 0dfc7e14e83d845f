/*
 * Converts UUIDs between 16 raw bytes and text, and builds new ones from random bytes or a SHA-256
 * digest. The length of the input alone picks the accepted text form; the wrapper is then checked
 * and stripped, and one digit reader handles what is left. Formatting writes the lower-case
 * hyphenated form, so parsing and then formatting gives one spelling per value. Malformed text
 * yields an empty optional.
 */
#include "torvi/uuid/uuid.h"

namespace torvi::uuid {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 digits, skipping a hyphen exactly where the grouped form has one.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    // Indexing is unchecked, so callers must pass exactly 32 characters, or 36 when hyphenated (32
    // digits and 4 hyphens).
    Uuid id;
    std::size_t position = 0;
    for (std::size_t byte = 0; byte < id.bytes.size(); ++byte) {
        if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
            if (text[position] != '-') return std::nullopt;
            ++position;
        }
        const int high = hex_value(text[position]);
        const int low = hex_value(text[position + 1]);
        // Tested before the shift, since -1 marks a character that is no hex digit.
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[byte] = static_cast<std::uint8_t>(high << 4 | low);
        position += 2;
    }
    return id;
}

// Folds only the first argument, so the second must already be lower case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!equals_ignoring_ascii_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::string to_text(const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t byte = 0; byte < id.bytes.size(); ++byte) {
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) text.push_back('-');
        text.push_back(digits[id.bytes[byte] >> 4]);
        text.push_back(digits[id.bytes[byte] & 0x0F]);
    }
    return text;
}

std::optional<std::string> canonical(std::string_view text) {
    auto id = parse(text);
    if (!id) return std::nullopt;
    return to_text(*id);
}

std::expected<Uuid, crypto::EntropyError> random_v4() {
    Uuid id;
    if (auto filled = crypto::random_bytes(id.bytes); !filled) {
        return std::unexpected(filled.error());
    }
    // Sets version 4 in the high half of byte 6 and the variant in the top two bits of byte 8:
    // 0xFF becomes 0x4F and 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

Uuid derived_v8(const crypto::Sha256Digest& digest) {
    Uuid id;
    // Keeps the first 16 digest bytes, so equal digests give equal ids.
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = digest[i];
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x80);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

}  // namespace torvi::uuid
