/*
 * Compares two strings without stopping at the first difference, so that the time taken does not
 * show how many leading bytes match.
 */
#include "torvi/crypto/constant_time.h"

#include <cstddef>

namespace torvi::crypto {

bool same_capability(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return difference == 0;
}

}  // namespace torvi::crypto
