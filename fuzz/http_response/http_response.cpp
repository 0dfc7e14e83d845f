// Fuzz target for the HTTP response head and body as the HTTPS client reads them, fed from
// memory. The first byte chooses how the bytes arrive (pieces of one byte up to all at once)
// and whether they answer a HEAD request, the second the body limit; the rest is the response.
// A refused response gives one of the reader's own failures; the head and the body stay within
// their limits; the outcome does not depend on how the bytes were split; and a body read whole,
// written again (chunked) under the same head, reads back equal.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/platform/http_response_from_bytes.h"
#include "../fuzz_target.h"

namespace http_response_fuzz {

namespace {

using torvi::platform::HttpBody;
using torvi::platform::HttpErrorKind;
using torvi::platform::HttpHeader;
using torvi::platform::ResponseFeed;
using torvi::platform::ResponseFromBytes;

void check(bool property) {
    if (!property) std::abort();
}

constexpr std::array<std::size_t, 8> pieces{1, 2, 3, 7, 64, 511, 16 * 1024, 1 << 20};
constexpr std::array<std::size_t, 8> body_limits{0, 1, 5, 16, 1000, 16 * 1024, 100'000, 1 << 20};

bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The headers that frame the body, which a re-written response replaces.
bool frames_body(const HttpHeader& header) {
    return same_name(header.name, "content-length") || same_name(header.name, "transfer-encoding");
}

std::vector<HttpHeader> without_framing(const std::vector<HttpHeader>& headers) {
    std::vector<HttpHeader> kept;
    for (const auto& header : headers) {
        if (!frames_body(header)) kept.push_back(header);
    }
    return kept;
}

bool same_headers(const std::vector<HttpHeader>& a, const std::vector<HttpHeader>& b) {
    return std::ranges::equal(a, b, [](const HttpHeader& x, const HttpHeader& y) {
        return x.name == y.name && x.value == y.value;
    });
}

// Informational replies, 204 and 304 end with their head.
bool may_have_body(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The head of `response` written again, its body framed as chunked.
std::string chunked_head(const ResponseFromBytes& response) {
    const std::string status = std::to_string(response.status);
    std::string head = "HTTP/1.1 " + std::string(3 - status.size(), '0') + status + " R\r\n";
    for (const auto& header : without_framing(response.headers)) {
        head += header.name + ": " + header.value + "\r\n";
    }
    return head + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunked(std::string_view body, std::size_t chunk) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    while (!body.empty()) {
        const std::size_t n = std::min(chunk, body.size());
        std::string size;
        for (std::size_t v = n; v != 0; v >>= 4) size.insert(size.begin(), digits[v & 15]);
        text += size + "\r\n";
        text.append(body.substr(0, n));
        text += "\r\n";
        body.remove_prefix(n);
    }
    return text + "0\r\n\r\n";
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    if (size < 2) return 0;
    ResponseFeed feed;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    // At most about 512 reads, so that long inputs stay quick.
    feed.piece = std::max(pieces[data[0] & 7], bytes.size() / 512);
    feed.head_request = (data[0] & 8) != 0;
    feed.body_limit = body_limits[data[1] & 7];

    const auto read = torvi::platform::read_response_from_bytes(bytes, feed);
    // However the bytes were split, the reader sees the same response.
    ResponseFeed whole = feed;
    whole.piece = bytes.size() + 1;
    const auto again = torvi::platform::read_response_from_bytes(bytes, whole);
    check(read.has_value() == again.has_value());

    if (!read) {
        check(read.error().kind == HttpErrorKind::connection_broken ||
              read.error().kind == HttpErrorKind::protocol_error);
        check(again.error().kind == read.error().kind);
        return 0;
    }
    check(read->head_bytes <= torvi::platform::http_head_limit);
    check(read->head_bytes == again->head_bytes && read->status == again->status);
    check(read->status >= 0 && read->status <= 999);
    check(same_headers(read->headers, again->headers));
    check(read->content_length == again->content_length);

    const HttpBody& body = read->body;
    check(body.outcome != HttpBody::Outcome::timed_out);
    check(body.bytes.size() <= feed.body_limit);
    check(body.outcome == again->body.outcome);
    if (body.outcome == HttpBody::Outcome::over_limit) {
        // What fitted is the start of the body, and the whole body is longer than the limit.
        ResponseFeed unlimited = whole;
        unlimited.body_limit = bytes.size();
        const auto full = torvi::platform::read_response_from_bytes(bytes, unlimited);
        check(full && full->body.bytes.size() > feed.body_limit);
        check(full->body.bytes.starts_with(body.bytes));
        return 0;
    }
    check(body.bytes == again->body.bytes);
    if (body.outcome != HttpBody::Outcome::complete) return 0;
    if (feed.head_request || !may_have_body(read->status)) {
        check(body.bytes.empty());
        return 0;
    }
    if (read->content_length) check(body.bytes.size() == *read->content_length);

    const std::string head = chunked_head(*read);
    if (head.size() > torvi::platform::http_head_limit) return 0;
    const std::size_t chunk = 1 + data[1] / 8;
    ResponseFeed plain;
    plain.piece = feed.piece;
    plain.body_limit = body.bytes.size();
    const auto written =
        torvi::platform::read_response_from_bytes(head + chunked(body.bytes, chunk), plain);
    check(written.has_value());
    check(written->status == read->status && written->head_bytes == head.size());
    check(same_headers(without_framing(written->headers), without_framing(read->headers)));
    check(written->body.outcome == HttpBody::Outcome::complete);
    check(written->body.bytes == body.bytes);
    return 0;
}

}  // namespace http_response_fuzz
