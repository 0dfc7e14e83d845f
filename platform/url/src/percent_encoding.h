// The percent-encode sets of the URL standard and percent-decoding, over
// UTF-8 bytes. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace torvi::platform::url_detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Appends the byte, percent-encoded when the set holds it (every byte that
// is not printable ASCII is encoded by every set).
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);

std::string encoded(std::string_view bytes, EncodeSet set);

// Replaces each "%" followed by two hexadecimal digits by that byte; any
// other "%" stays.
std::string percent_decoded(std::string_view text);

}  // namespace torvi::platform::url_detail
