/*
 * Percent-encodes each byte outside the unreserved set, so "a/b" becomes "a%2Fb" and the text
 * stays one path segment.
 */
#include "torvi_client/path_segment.h"

namespace torvi_client {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string segment;
    segment.reserve(text.size());
    for (char c : text) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and index kHex out of
        // range.
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            segment += c;
        } else {
            segment += '%';
            segment += kHex[byte >> 4];
            segment += kHex[byte & 0x0f];
        }
    }
    return segment;
}

}  // namespace torvi_client
