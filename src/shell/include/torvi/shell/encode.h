#pragma once
// The JSON text of a result or an event payload, written by the record layer, or the shell's
// failure sentence when the value cannot be written as valid JSON (text that is not UTF-8).
// Pure: any thread.

#include <expected>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi/shell/sentences.h"
#include "torvi/unicode/utf8.h"

namespace torvi::shell {

template <class T>
std::expected<std::string, std::string> encode(const T& value) {
    std::string text;
    try {
        text = json::to_text(value);
    } catch (const std::exception&) {
        // nlohmann's writer throws on text that is not UTF-8 inside service rows.
        return std::unexpected(std::string(sentences::not_encoded));
    }
    // Our own writer passes such text through unchanged; the page could not read it.
    if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string(sentences::not_encoded));
    return text;
}

}  // namespace torvi::shell
