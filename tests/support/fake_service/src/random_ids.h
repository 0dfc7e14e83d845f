/*
 * Draws 64-bit words from one process-wide generator, locked for each draw, and writes them out as
 * hexadecimal text. Both text makers get their bits through `random_word`, so another thread's
 * draw may fall between the two words of one UUID.
 */
#pragma once
// Made-up identifiers and secrets of the fake model: version-4 UUID texts and lower-case
// hexadecimal digits, from one shared generator. Any thread.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace torvi::testing {

inline std::uint64_t random_word() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return generator();
}

inline std::string random_uuid() {
    std::uint64_t high = random_word();
    std::uint64_t low = random_word();
    // The lowest 16 bits of `high` are the third group, so its first digit becomes 4; the top two
    // bits of `low` become 10, so the fourth group starts with 8, 9, a or b.
    high = (high & ~0xF000ull) | 0x4000ull;
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
    char text[37];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(high >> 32),
                  static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(high & 0xFFFF),
                  static_cast<unsigned long long>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

// `digits` lower-case hexadecimal digits.
inline std::string random_hex(std::size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    while (text.size() < digits) {
        std::uint64_t word = random_word();
        for (int i = 0; i < 16 && text.size() < digits; ++i, word >>= 4) text += kDigits[word & 0xF];
    }
    return text;
}

}  // namespace torvi::testing
