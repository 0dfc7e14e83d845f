/*
 * Checks free text for length in bytes, blankness, valid UTF-8 and control characters other than
 * tab and newline, answering each refusal with one and the same sentence.
 */
#include "torvi_client/text.h"

#include "torvi/text/rules.h"
#include "torvi/unicode/utf8.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

std::expected<void, ClientError> text(std::string_view value, std::size_t max_bytes) {
    const ClientError refused(sentences::text_unsupported);
    if (value.size() > max_bytes || torvi::text::is_blank(value)) return std::unexpected(refused);
    // decode_next moves the position past the character it reads, so the loop has no step.
    for (std::size_t position = 0; position < value.size();) {
        auto c = torvi::unicode::decode_next(value, position);
        if (!c) return std::unexpected(refused);
        if (torvi::unicode::is_control(*c) && *c != U'\t' && *c != U'\n')
            return std::unexpected(refused);
    }
    return {};
}

}  // namespace torvi_client
