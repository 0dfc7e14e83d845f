/*
 * Reads one response frame from a descriptor: prefix, size check, body, then parsing. A single
 * deadline covers both reads, so a slow prefix leaves less time for the body.
 */
#include "reply.h"

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame.h"
#include "torvi/control/sentences.h"

namespace torvi_control {

std::expected<Response, RequestError> read_reply(int fd, Deadline deadline) {
    const auto fail = [](std::string_view sentence) {
        return std::unexpected(RequestError(Failed(sentence)));
    };
    std::array<unsigned char, 4> length_bytes{};
    // The reply comes after the server's work: waiting first spares a read that finds nothing.
    if (!wait_ready(fd, POLLIN, deadline) ||
        !read_deadline(fd, std::as_writable_bytes(std::span(length_bytes)), deadline))
        return fail(sentences::incomplete_response);
    std::uint32_t length = frame::decode_length(length_bytes);
    // Checked before the body is allocated, which bounds the memory a prefix can claim. The bytes
    // 00 10 00 00 decode to 1048576 and pass; 00 10 00 01 is refused.
    if (length == 0 || length > frame::kMaxResponse) return fail(sentences::response_size);
    std::string body(length, '\0');
    if (!read_deadline(fd, std::as_writable_bytes(std::span(body.data(), body.size())), deadline))
        return fail(sentences::incomplete_response);

    auto response = read_response(body);
    if (!response) return fail(sentences::malformed_response);
    return std::move(*response);
}

}  // namespace torvi_control
