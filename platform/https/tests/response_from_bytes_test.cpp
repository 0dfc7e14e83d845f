/*
 * Feeds handwritten responses to the in-memory reader and checks the head size, body and kind of
 * failure that come back. Each input is read in more than one piece size, because the result must
 * not depend on how the bytes were split. A failed head gives an error, while a failed body gives
 * a result with its own outcome and the bytes that are kept.
 */
#include "torvi/platform/http_response_from_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace torvi::platform {
namespace {

// A response whose head (status line and headers) takes exactly `head_bytes` bytes.
std::string head_of(std::size_t head_bytes) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    // The fixed text takes 25 + 23 = 48 bytes, so a head of 100 gets 52 fill bytes. Anything below
    // 48 would wrap the unsigned subtraction. The two body bytes are not part of the head.
    return start + std::string(head_bytes - start.size() - end.size(), 'a') + end + "ok";
}

TEST(ResponseFromBytes, TheHeadIsHeldToItsLimitAsAWholeHoweverTheBytesArrive) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{1} << 20}) {
        const ResponseFeed feed{.piece = piece, .body_limit = 100};
        auto fits = read_response_from_bytes(head_of(http_head_limit), feed);
        ASSERT_TRUE(fits) << piece;
        // Stays the same when a large read brings in the body along with the head, since bytes
        // still buffered are subtracted.
        EXPECT_EQ(fits->head_bytes, http_head_limit);
        EXPECT_EQ(fits->body.bytes, "ok");
        // The fields alone are within the limit here; the status line takes it past.
        auto over = read_response_from_bytes(head_of(http_head_limit + 1), feed);
        ASSERT_FALSE(over) << piece;
        EXPECT_EQ(over.error().kind, HttpErrorKind::protocol_error) << piece;
    }
}

TEST(ResponseFromBytes, BodiesAreReadWithinTheirLimitAfterChunkedDecoding) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;name=value\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n";
    // When `error` is set the read must fail with that kind, and `outcome` and `body` are not
    // looked at.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t limit;
        bool head_request;
        std::optional<HttpErrorKind> error;
        HttpBody::Outcome outcome;
        std::string body;
    };
    // The chunks decode to 5 + 7 = 12 bytes; the extension and the trailer do not count. At a
    // limit of 11 the body is empty, not cut to 11, because all 12 arrive in one piece of the
    // reader's and a piece that would pass the limit is dropped whole. The HEAD case declares 1000
    // bytes that never come, and is complete because the body is skipped.
    const Case cases[] = {
        {"chunked", chunked, 12, false, {}, HttpBody::Outcome::complete, "hello, world"},
        {"chunked over the limit", chunked, 11, false, {}, HttpBody::Outcome::over_limit, ""},
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 3, false, {},
         HttpBody::Outcome::complete, "abc"},
        {"to the end", "HTTP/1.0 200 OK\r\n\r\nuntil closed", 100, false, {},
         HttpBody::Outcome::complete, "until closed"},
        {"ends inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", 100, false, {},
         HttpBody::Outcome::broken, "part"},
        {"a bad chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n", 100, false, {},
         HttpBody::Outcome::broken, "ok"},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 100, true, {},
         HttpBody::Outcome::complete, ""},
        {"nothing at all", "", 100, false, HttpErrorKind::connection_broken, {}, ""},
        {"ends inside the head", "HTTP/1.1 200 OK\r\nContent-Le", 100, false,
         HttpErrorKind::protocol_error, {}, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 100, false, HttpErrorKind::protocol_error, {}, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 100,
         false, HttpErrorKind::protocol_error, {}, ""},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every token, while 16 KiB is more than any input here holds.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{16 * 1024}}) {
            const ResponseFeed feed{
                .piece = piece, .body_limit = c.limit, .head_request = c.head_request};
            auto read = read_response_from_bytes(c.bytes, feed);
            if (c.error) {
                ASSERT_FALSE(read) << c.name;
                EXPECT_EQ(read.error().kind, *c.error) << c.name;
                continue;
            }
            ASSERT_TRUE(read) << c.name << ": " << read.error().detail;
            EXPECT_EQ(read->status, 200) << c.name;
            EXPECT_EQ(read->body.outcome, c.outcome) << c.name;
            EXPECT_EQ(read->body.bytes, c.body) << c.name << " in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace torvi::platform
