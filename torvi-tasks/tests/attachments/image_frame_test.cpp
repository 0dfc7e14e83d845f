/*
 * Tests the binary frame that carries an image comment and its image bytes in one string. Expected
 * frames are assembled by hand from the magic, a big-endian header length, the JSON header and the
 * concatenated images, so the encoder is not checked merely against its own decoder. Tables pair
 * an input with an error code, or with nothing when it must succeed, and several inputs break two
 * rules at once to pin which check comes first. Further tests cover the exact size limits and the
 * round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "torvi/json/record.h"
#include "torvi_tasks/attachments/image_codes.h"
#include "torvi_tasks/attachments/image_frame.h"

namespace image_frame_test {
namespace {

namespace json = torvi::json;
namespace codes = torvi_tasks::attachments::codes;
using namespace image_fixtures;
using torvi_tasks::attachments::ImageFrame;

// Most significant byte first: 100 becomes 00 00 00 64 in hex. Masking leaves one byte for each
// cast.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// A frame by hand: magic, H, the header as given, then the image bytes.
std::string frame_of(const std::string& header, const std::string& images,
                     std::string magic = "TORIMG01") {
    // The length is taken from the header itself, so cases that need a false length join the parts
    // on their own.
    return magic + be32(static_cast<std::uint32_t>(header.size())) + header + images;
}

// Two images of 4 and 6 bytes.
ImageComment two_images() {
    ImageComment c = comment(2);
    c.images[1].byte_length = 6;
    return c;
}

// The explicit lengths matter for the second piece: it starts with a NUL, and without a length the
// string would end there.
const std::string kImages = std::string("\x89PNG", 4) + std::string("\0\1\2\3\4\5", 6);

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> code;  // nullopt: decodes
};

TEST(ImageFrameDecode, Table) {
    const std::string header = json::to_text(two_images());
    ImageComment duplicate = two_images();
    duplicate.images[1].id = duplicate.images[0].id;
    std::string huge_header(32'769, ' ');
    std::string largest_header(32'768, ' ');
    // Drops the closing brace and adds one more member, which leaves well-formed JSON with a key
    // the record does not know.
    const std::string text_with_extra = header.substr(0, header.size() - 1) + R"(,"extra":1})";

    // The cases also fix the order of checks. A length of 2^32 - 1 with no header behind it is
    // reported as too large, not as a mismatch. A duplicate id wins over a wrong image total, so
    // the comment is validated before the bytes are counted. White space around the header is
    // accepted, while a NUL, a byte order mark or a second record is not. Image content is not
    // compared with the hash or the MIME type.
    const std::vector<DecodeCase> cases = {
        {"11 bytes", std::string("TORIMG01\0\0\0", 11), codes::invalid_image_frame},
        {"12 bytes, H = 0", frame_of("", ""), codes::invalid_image_metadata},
        {"empty", "", codes::invalid_image_frame},
        {"lower-case magic", frame_of(header, kImages, "torimg01"), codes::invalid_image_frame},
        {"H = 32,769 with that many bytes", frame_of(huge_header, ""),
         codes::image_metadata_too_large},
        {"H = 32,768 passes that test", frame_of(largest_header, ""),
         codes::invalid_image_metadata},
        {"H past the end", "TORIMG01" + be32(100) + header.substr(0, 99),
         codes::image_frame_length_mismatch},
        {"H = 2^32 - 1", "TORIMG01" + be32(0xffffffff), codes::image_metadata_too_large},
        {"header with an extra key", frame_of(text_with_extra, kImages),
         codes::invalid_image_metadata},
        {"header with a trailing x", frame_of(header + "x", kImages),
         codes::invalid_image_metadata},
        {"header with a trailing NUL", frame_of(header + std::string(1, '\0'), kImages),
         codes::invalid_image_metadata},
        {"header with trailing spaces and line feeds", frame_of(header + "  \n\r\n\t", kImages),
         std::nullopt},
        {"header with leading white space", frame_of("\n " + header, kImages), std::nullopt},
        {"two comments in the header", frame_of(header + header, kImages),
         codes::invalid_image_metadata},
        {"header with a byte order mark", frame_of("\xEF\xBB\xBF" + header, kImages),
         codes::invalid_image_metadata},
        {"an invalid comment with a wrong total",
         frame_of(json::to_text(duplicate), kImages + "extra"), codes::duplicate_image_id},
        {"one byte too many", frame_of(header, kImages + "x"), codes::image_frame_length_mismatch},
        {"one byte too few", frame_of(header, kImages.substr(1)),
         codes::image_frame_length_mismatch},
        {"no images at all", frame_of(header, ""), codes::image_frame_length_mismatch},
        {"image bytes that are no PNG and hash to nothing", frame_of(header, "abcdefghij"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = ImageFrame::decode(c.bytes);
        if (c.code) {
            // An assertion leaves the test at once, so error() is not read from a successful
            // result; the remaining cases are then skipped.
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.code) << c.name;
        } else {
            ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
            EXPECT_EQ(decoded->comment, two_images()) << c.name;
            ASSERT_EQ(decoded->image_bytes.size(), 2u) << c.name;
            // The images are the last 4 + 6 = 10 bytes of the input, whatever white space the
            // header has.
            EXPECT_EQ(decoded->image_bytes[0] + decoded->image_bytes[1],
                      c.bytes.substr(c.bytes.size() - 10))
                << c.name;
        }
    }
}

TEST(ImageFrameDecode, SizeLimitComesFirst) {
    // 21,004,300 bytes pass the size test and fail on what they hold; one
    // more byte is too large whatever it holds, a valid frame's start included.
    const ImageFrame valid{two_images(), {kImages.substr(0, 4), kImages.substr(4)}};
    std::string bytes = *valid.encode();
    // The padding keeps the valid frame at the front, so the magic and header still pass and only
    // the image total is wrong.
    bytes.resize(21'004'300, 'x');
    EXPECT_EQ(ImageFrame::decode(bytes).error(), codes::image_frame_length_mismatch);
    bytes.push_back('x');
    EXPECT_EQ(ImageFrame::decode(bytes).error(), codes::image_frame_too_large);
    // Zeros do not even start with the magic, so this code shows that the size is tested before
    // it.
    std::string zeros(21'004'301, '\0');
    EXPECT_EQ(ImageFrame::decode(zeros).error(), codes::image_frame_too_large);
}

TEST(ImageFrameDecode, LargestFrameDecodes) {
    ImageComment c = comment(4);
    std::vector<std::string> images;
    for (int i = 0; i < 4; ++i) {
        // Four images at the limit make 20,971,520 bytes. With the 12 bytes before the header and
        // a header of 32,768, the frame comes to 21,004,300.
        c.images[i].byte_length = 5'242'880;
        images.emplace_back(5'242'880, static_cast<char>('a' + i));
    }
    // A body of 16,384 bytes, quotes (two bytes written) and letters, that
    // makes the header as long as a header may be.
    c.body = "";
    // With the body empty, this is the room left for its written form. Each quote takes one byte
    // in the body and two in the header, so the quotes must supply the excess over 16,384. If
    // 31,000 bytes were left, 14,616 quotes and 1,768 letters would fill both limits. The room
    // must be at least 16,384, or the unsigned subtraction wraps.
    const std::size_t rest = 32'768 - json::text_size(c);
    const std::size_t quotes = rest - 16'384;
    c.body = repeat("\"", quotes) + repeat("b", rest - 2 * quotes);
    ASSERT_EQ(c.body.size(), 16'384u);
    ASSERT_EQ(json::text_size(c), 32'768u);
    const ImageFrame frame{c, images};
    const auto bytes = frame.encode();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), 21'004'300u);
    const auto decoded = ImageFrame::decode(*bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, frame);
}

struct EncodeCase {
    const char* name;
    ImageFrame frame;
    std::optional<std::string_view> code;
};

TEST(ImageFrameEncode, Table) {
    ImageComment invalid = two_images();
    invalid.body = " ";
    ImageComment quotes = comment();
    // Escaping doubles these to 32,768 bytes, which fills the header limit before any other field
    // is written.
    quotes.body = repeat("\"", 16'384);
    ImageComment long_header = comment();
    long_header.body = repeat("b", 16'384);
    for (auto& image : long_header.images) image.caption = repeat("\x01", 85);  // invalid
    // Lengths are compared image by image, since swapped strings with the right total still fail.
    // An invalid comment is reported ahead of mismatched strings.
    const std::vector<EncodeCase> cases = {
        {"two images, one byte string",
         {two_images(), {kImages}},
         codes::image_frame_length_mismatch},
        {"two images, three byte strings",
         {two_images(), {"abcd", "abcdef", ""}},
         codes::image_frame_length_mismatch},
        {"swapped lengths of an equal total",
         {two_images(), {"abcdef", "abcd"}},
         codes::image_frame_length_mismatch},
        {"invalid comment, mismatched strings",
         {invalid, {"x"}},
         codes::invalid_image_comment_body},
        {"16,384 double quotes", {quotes, {"abcd"}}, codes::image_metadata_too_large},
        {"valid", {two_images(), {"abcd", "abcdef"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bytes = c.frame.encode();
        if (c.code) {
            ASSERT_FALSE(bytes) << c.name;
            EXPECT_EQ(bytes.error(), *c.code) << c.name;
        } else {
            ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        }
    }
    // Shows that the failure above comes from the header limit and not from the body rule.
    EXPECT_TRUE(quotes.validate()) << "the quotes fit as a body";
}

TEST(ImageFrameEncode, LayoutAndRoundTrips) {
    ImageComment c = two_images();
    // The tab and quotes need escapes in the header, so its length differs from that of the raw
    // text.
    c.images[0].caption = "tab\there \"quoted\"";
    c.origin = ImageOrigin::agent(kBinding, 2);
    const ImageFrame frame{c, {kImages.substr(0, 4), kImages.substr(4)}};
    const auto bytes = frame.encode();
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string header = json::to_text(c);
    EXPECT_EQ(*bytes, frame_of(header, kImages));

    const auto decoded = ImageFrame::decode(*bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, frame);
    EXPECT_EQ(decoded->encode(), bytes);

    // A header with white space around it encodes back without it.
    const auto spaced = ImageFrame::decode(frame_of(" " + header + "\n", kImages));
    ASSERT_TRUE(spaced) << spaced.error();
    // Encoding writes the header anew from the record, so the spacing that was read is not kept.
    EXPECT_EQ(spaced->encode(), bytes);
}

}  // namespace
}  // namespace image_frame_test
