/*
 * Tests the image comment records in three respects: the rules they must meet, the JSON they are
 * read from, and the JSON they are written to. Validation cases start from a valid fixture, change
 * it and expect one error code or success, with doubly broken records showing which rule is
 * applied first. Reading is tested apart from validation, because a record can be well formed as
 * JSON and still break the rules. The last tests pin the two written forms and the lists of error
 * codes, whose spelling and order are compared exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "json/reading_cases.h"
#include "torvi/json/record.h"
#include "torvi_tasks/attachments/image_codes.h"
#include "torvi_tasks/attachments/image_records.h"

namespace image_records_test {
namespace {

namespace json = torvi::json;
namespace codes = torvi_tasks::attachments::codes;
using namespace image_fixtures;
using torvi_tasks::attachments::safe_text;
using torvi_tasks::attachments::uuid;

// The change is applied to a fresh comment with one image, so a case does not see what an earlier
// one did.
struct CommentCase {
    const char* name;
    std::function<void(ImageComment&)> change;
    std::optional<std::string_view> code;  // nullopt: valid
};

void expect_codes(const std::vector<CommentCase>& cases) {
    for (const auto& c : cases) {
        ImageComment record = comment();
        c.change(record);
        const ImageComment before = record;
        const auto valid = record.validate();
        // Validation must leave the record as it was, for example by not trimming the body it
        // checks.
        EXPECT_EQ(record, before) << c.name;
        if (c.code) {
            // A failed assertion returns from this helper, so the later cases in the list do not
            // run.
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error(), *c.code) << c.name;
        } else {
            EXPECT_TRUE(valid) << c.name << ": " << valid.error();
        }
    }
}

// A change to the first image only.
std::function<void(ImageComment&)> first_image(std::function<void(ImageMetadata&)> change) {
    // The inner function is captured by value because the returned one outlives this parameter.
    // The comment must still have an image when it is called.
    return [change](ImageComment& c) { change(c.images[0]); };
}

const std::string e_acute = "\xC3\xA9";        // two bytes
const std::string ideograph = "\xE6\xBC\xA2";  // three bytes

// Image rules apply in the order metadata, hash, byte size, pixels, caption. The pixel limit is on
// the product: 5000 x 4000 gives 20,000,000 and passes, while one more row gives 20,005,000 and
// fails. The case of 65,536 x 65,536 is exactly 2^32, which would become 0 in 32 bits. Caption
// length is counted in bytes, not characters: 171 three-byte characters make 513, one past the
// limit of 512.
TEST(ImageValidation, RulesAndEdges) {
    // For the comment, the task anchor comes first, then the body, the image count, the images in
    // turn and last the origin. Each image is checked by its own rules before its id is compared
    // with earlier ones, so an invalid duplicate gets the image's code. A duplicate in second
    // place is still reported ahead of a broken third image. The body limit counts untrimmed
    // bytes: 16,384 letters and a space are too long. Ids must be in the lower-case hyphenated
    // form, and the nil id is refused.
    expect_codes({
        {"valid", [](auto&) {}, std::nullopt},
        // Metadata, in rule order.
        {"byte_length 0", first_image([](auto& m) { m.byte_length = 0; }), codes::image_too_large},
        {"byte_length 5 MiB", first_image([](auto& m) { m.byte_length = 5'242'880; }),
         std::nullopt},
        {"byte_length 5 MiB + 1", first_image([](auto& m) { m.byte_length = 5'242'881; }),
         codes::image_too_large},
        {"5000 x 4000", first_image([](auto& m) { m.width = 5000, m.height = 4000; }),
         std::nullopt},
        {"5000 x 4001", first_image([](auto& m) { m.width = 5000, m.height = 4001; }),
         codes::image_pixel_limit},
        {"width 0", first_image([](auto& m) { m.width = 0, m.height = 1; }),
         codes::image_pixel_limit},
        {"height 0", first_image([](auto& m) { m.height = 0; }), codes::image_pixel_limit},
        {"product past 32 bits", first_image([](auto& m) { m.width = 65'536, m.height = 65'536; }),
         codes::image_pixel_limit},
        {"caption empty", first_image([](auto& m) { m.caption = ""; }), std::nullopt},
        {"caption 512", first_image([](auto& m) { m.caption = repeat("c", 512); }), std::nullopt},
        {"caption 513", first_image([](auto& m) { m.caption = repeat("c", 513); }),
         codes::invalid_image_caption},
        {"caption 171 three-byte characters",
         first_image([](auto& m) { m.caption = repeat(ideograph, 171); }),
         codes::invalid_image_caption},
        {"caption NUL", first_image([](auto& m) { m.caption = std::string("a\0b", 3); }),
         codes::invalid_image_caption},
        {"caption ESC", first_image([](auto& m) { m.caption = "a\x1B"; }),
         codes::invalid_image_caption},
        {"caption DEL", first_image([](auto& m) { m.caption = "a\x7F"; }),
         codes::invalid_image_caption},
        {"caption NEL", first_image([](auto& m) { m.caption = "a\xC2\x85"; }),
         codes::invalid_image_caption},
        {"caption invalid UTF-8", first_image([](auto& m) { m.caption = "a\xC3"; }),
         codes::invalid_image_caption},
        {"caption tab, line feed, carriage return",
         first_image([](auto& m) { m.caption = "a\tb\nc\rd"; }), std::nullopt},
        {"sha256 one upper-case letter", first_image([](auto& m) { m.sha256[10] = 'C'; }),
         codes::invalid_image_hash},
        {"sha256 63 digits", first_image([](auto& m) { m.sha256.pop_back(); }),
         codes::invalid_image_hash},
        {"sha256 65 digits", first_image([](auto& m) { m.sha256 += "0"; }),
         codes::invalid_image_hash},
        {"mime image/PNG", first_image([](auto& m) { m.mime_type = "image/PNG"; }),
         codes::invalid_image_metadata},
        {"media_version 2", first_image([](auto& m) { m.media_version = 2; }),
         codes::invalid_image_metadata},
        {"media_version 0", first_image([](auto& m) { m.media_version = 0; }),
         codes::invalid_image_metadata},
        {"id nil", first_image([](auto& m) { m.id = "00000000-0000-0000-0000-000000000000"; }),
         codes::invalid_image_metadata},
        {"id all ones", first_image([](auto& m) { m.id = "ffffffff-ffff-ffff-ffff-ffffffffffff"; }),
         std::nullopt},
        {"id version 1",
         first_image([](auto& m) { m.id = "c232ab00-9414-11ec-b3c8-9f6bdeced846"; }), std::nullopt},
        {"id upper case",
         first_image([](auto& m) { m.id = "0000000A-0000-4000-8000-000000000001"; }),
         codes::invalid_image_metadata},
        {"id braces", first_image([](auto& m) { m.id = "{" + image_id(1) + "}"; }),
         codes::invalid_image_metadata},
        {"id URN", first_image([](auto& m) { m.id = "urn:uuid:" + image_id(1); }),
         codes::invalid_image_metadata},
        {"id without hyphens",
         first_image([](auto& m) { m.id = "00000000000040008000000000000001"; }),
         codes::invalid_image_metadata},
        {"bad id before bad sha256", first_image([](auto& m) { m.id = "x", m.sha256 = "x"; }),
         codes::invalid_image_metadata},
        {"bad sha256 before size", first_image([](auto& m) { m.sha256 = "", m.byte_length = 0; }),
         codes::invalid_image_hash},
        {"size before pixels", first_image([](auto& m) { m.byte_length = 0, m.width = 0; }),
         codes::image_too_large},
        {"pixels before caption",
         first_image([](auto& m) { m.width = 0, m.caption = repeat("c", 513); }),
         codes::image_pixel_limit},
        // The comment.
        {"task nil", [](auto& c) { c.task_id = "00000000-0000-0000-0000-000000000000"; },
         codes::invalid_task_anchor},
        {"task upper case", [](auto& c) { c.task_id = "0A1B2C3D-4E5F-4A7B-8C9D-AEBFC0D1E2F3"; },
         codes::invalid_task_anchor},
        {"task_version 0", [](auto& c) { c.task_version = 0; }, codes::invalid_task_anchor},
        {"task_version -1", [](auto& c) { c.task_version = -1; }, codes::invalid_task_anchor},
        {"bad anchor before blank body", [](auto& c) { c.task_version = 0, c.body = " "; },
         codes::invalid_task_anchor},
        {"body 16384", [](auto& c) { c.body = repeat("b", 16'384); }, std::nullopt},
        {"body 16385 that fits trimmed", [](auto& c) { c.body = repeat("b", 16'384) + " "; },
         codes::invalid_image_comment_body},
        {"body empty", [](auto& c) { c.body = ""; }, codes::invalid_image_comment_body},
        {"body spaces", [](auto& c) { c.body = "   "; }, codes::invalid_image_comment_body},
        {"body tabs", [](auto& c) { c.body = "\t\t"; }, codes::invalid_image_comment_body},
        {"body line breaks", [](auto& c) { c.body = "\r\n\n"; }, codes::invalid_image_comment_body},
        {"body U+00A0", [](auto& c) { c.body = "\xC2\xA0"; }, codes::invalid_image_comment_body},
        {"body U+3000", [](auto& c) { c.body = "\xE3\x80\x80"; },
         codes::invalid_image_comment_body},
        {"body U+2028 beside text",
         [](auto& c) {
             // The literal is split because a hex escape takes every hex digit that follows, and
             // the letter b is one. The line separator alone would be blank; the letters beside it
             // make the body count as text.
             c.body =
                 "a\xE2\x80\xA8"
                 "b";
         },
         std::nullopt},
        {"body with line breaks and tabs", [](auto& c) { c.body = "a\r\n\tb " + e_acute; },
         std::nullopt},
        {"body ESC", [](auto& c) { c.body = "a\x1B"; }, codes::invalid_image_comment_body},
        {"body NEL", [](auto& c) { c.body = "a\xC2\x85"; }, codes::invalid_image_comment_body},
        {"body before count", [](auto& c) { c.body = "", c.images.clear(); },
         codes::invalid_image_comment_body},
        {"no image", [](auto& c) { c.images.clear(); }, codes::invalid_image_count},
        {"four images", [](auto& c) { c = comment(4); }, std::nullopt},
        {"five images, one invalid", [](auto& c) { c = comment(5), c.images[0].media_version = 2; },
         codes::invalid_image_count},
        {"duplicate second, invalid third",
         [](auto& c) { c = comment(3), c.images[1].id = c.images[0].id, c.images[2].sha256 = "x"; },
         codes::duplicate_image_id},
        {"invalid duplicate second",
         [](auto& c) { c = comment(2), c.images[1].id = c.images[0].id, c.images[1].width = 0; },
         codes::image_pixel_limit},
        {"invalid second before a bad origin",
         [](auto& c) {
             // The commas run left to right, so the two-image comment is in place before its
             // second caption changes. The origin is broken as well, yet the caption is reported
             // because images are checked first.
             c = comment(2), c.images[1].caption = "\x07", c.origin = ImageOrigin::agent("x", 0);
         },
         codes::invalid_image_caption},
        {"agent", [](auto& c) { c.origin = ImageOrigin::agent(kBinding, 1); }, std::nullopt},
        {"agent binding_generation 0", [](auto& c) { c.origin = ImageOrigin::agent(kBinding, 0); },
         codes::invalid_image_origin},
        {"agent binding_id braced",
         [](auto& c) { c.origin = ImageOrigin::agent("{" + kBinding + "}", 1); },
         codes::invalid_image_origin},
        {"agent binding_id nil",
         [](auto& c) { c.origin = ImageOrigin::agent("00000000-0000-0000-0000-000000000000", 1); },
         codes::invalid_image_origin},
    });
}

// Calls the two shared rules directly, without a record around them.
TEST(ImageValidation, RulesOnTheirOwn) {
    EXPECT_TRUE(uuid("ffffffff-ffff-ffff-ffff-ffffffffffff"));
    EXPECT_FALSE(uuid(""));
    // Surrounding space is not trimmed away before the check.
    EXPECT_FALSE(uuid(image_id(1) + " "));
    EXPECT_TRUE(safe_text(""));
    // 256 two-byte characters are exactly 512 bytes; the x on the next line makes 513.
    EXPECT_TRUE(safe_text(repeat(e_acute, 256)));
    EXPECT_FALSE(safe_text(repeat(e_acute, 256) + "x"));
    // Spaces are acceptable characters here. Refusing a blank body is a separate rule of the
    // comment.
    EXPECT_TRUE(safe_text("   "));
}

TEST(ImageRecordReading, Table) {
    using json::ReadFailure;
    using json_testing::NamedReadingCase;
    // Left without the closing brace and the caption, so that a case can append a caption, leave
    // it out or add another key.
    const std::string meta_fields =
        R"("id":")" + image_id(1) + R"(","media_version":1,"sha256":")" + kHash +
        R"(","mime_type":"image/png","byte_length":4,"width":2,"height":3)";
    // The kind decides how strict reading is. A manual origin ignores extra keys and writes back
    // only its kind, whereas an agent origin refuses them. The kind may stand last, so the other
    // keys cannot be judged until it is known. Its spelling is case-sensitive: a capital M makes
    // it an invalid value, while a number in its place is an invalid type.
    json_testing::expect_named_reading_cases<ImageOrigin>({
        {"manual with extra binding_id", R"({"binding_id":"x","kind":"manual"})", std::nullopt,
         R"({"kind":"manual"})"},
        {"manual with every extra", R"({"kind":"manual","a":[1],"b":{"c":null}})", std::nullopt,
         R"({"kind":"manual"})"},
        {"agent, kind last",
         R"({"binding_id":")" + kBinding + R"(","binding_generation":2,"kind":"agent"})",
         std::nullopt,
         R"({"kind":"agent","binding_id":")" + kBinding + R"(","binding_generation":2})"},
        {"agent with an extra key",
         R"({"kind":"agent","binding_id":"b","binding_generation":2,"extra":1})",
         ReadFailure::unknown_field},
        {"agent without binding_generation", R"({"kind":"agent","binding_id":"b"})",
         ReadFailure::missing_field},
        {"agent binding_generation as text",
         R"({"kind":"agent","binding_id":"b","binding_generation":"2"})",
         ReadFailure::invalid_type},
        {"no kind", R"({"binding_id":"b","binding_generation":2})", ReadFailure::missing_field},
        {"kind twice", R"({"kind":"manual","kind":"manual"})", ReadFailure::duplicate_field},
        {"kind unknown", R"({"kind":"Manual"})", ReadFailure::invalid_value},
        {"kind not text", R"({"kind":1})", ReadFailure::invalid_type},
    });
    // A number of the right kind but out of range is an invalid value, as with 2^32 for the
    // version or -1 for the width. The largest 32-bit value, 4,294,967,295, is still read. A
    // number written as 4.0 is an invalid type even though it is whole, and null does not stand
    // for an empty caption. The empty hash and zero sizes pass here, since reading checks only
    // form.
    json_testing::expect_named_reading_cases<ImageMetadata>({
        {"every field", "{" + meta_fields + R"(,"caption":""})", std::nullopt,
         "{" + meta_fields + R"(,"caption":""})"},
        {"an extra key", "{" + meta_fields + R"(,"caption":"","alt":""})",
         ReadFailure::unknown_field},
        {"caption missing", "{" + meta_fields + "}", ReadFailure::missing_field},
        {"a key twice", "{" + meta_fields + R"(,"caption":"","width":2})",
         ReadFailure::duplicate_field},
        {"media_version 2^32",
         R"({"id":"i","media_version":4294967296,"sha256":"","mime_type":"","byte_length":0,"width":0,"height":0,"caption":""})",
         ReadFailure::invalid_value},
        {"media_version 2^32 - 1",
         R"({"id":"i","media_version":4294967295,"sha256":"","mime_type":"","byte_length":0,"width":0,"height":0,"caption":""})",
         std::nullopt},
        {"negative width",
         R"({"id":"i","media_version":1,"sha256":"","mime_type":"","byte_length":0,"width":-1,"height":0,"caption":""})",
         ReadFailure::invalid_value},
        {"byte_length as a fraction",
         R"({"id":"i","media_version":1,"sha256":"","mime_type":"","byte_length":4.0,"width":1,"height":1,"caption":""})",
         ReadFailure::invalid_type},
        {"caption null",
         R"({"id":"i","media_version":1,"sha256":"","mime_type":"","byte_length":4,"width":1,"height":1,"caption":null})",
         ReadFailure::invalid_type},
    });
    // The large task version is 2^63, one more than a signed 64-bit integer holds. The image with
    // one strange key also lacks its required fields, and the unknown key is what gets reported.
    // The last case reads successfully although its version, body and image count would each fail
    // validation, so a caller must validate after reading.
    json_testing::expect_named_reading_cases<ImageComment>({
        {"origin missing", R"({"task_id":"t","task_version":1,"body":"b","images":[]})",
         ReadFailure::missing_field},
        {"task_version past i64",
         R"({"task_id":"t","task_version":9223372036854775808,"body":"b","images":[],"origin":{"kind":"manual"}})",
         ReadFailure::invalid_value},
        {"an image with an extra key",
         R"({"task_id":"t","task_version":1,"body":"b","images":[{"x":1}],"origin":{"kind":"manual"}})",
         ReadFailure::unknown_field},
        {"read without validating",
         R"({"task_id":"t","task_version":0,"body":"","images":[],"origin":{"kind":"manual"}})",
         std::nullopt},
    });
}

// Reads from a value already in memory instead of from text, and expects the same strictness on
// that path.
TEST(ImageRecordReading, MetadataFromAnInMemoryValue) {
    const ImageMetadata m = image();
    const auto read = json::read_value<ImageMetadata>(json::to_value(m));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, m);
    auto value = json::to_value(m);
    value["extra"] = 1;
    EXPECT_FALSE(json::read_value<ImageMetadata>(value));
    // The extra key has to go first; otherwise the next failure could come from it and not from
    // the negative width.
    value.erase("extra");
    value["width"] = -1;
    EXPECT_FALSE(json::read_value<ImageMetadata>(value));
}

TEST(ImageRecordForms, TextAndValueForms) {
    ImageComment c = comment();
    // Mixes characters that JSON must escape (quote, backslash, tab and a control character) with
    // a line separator and an accented letter, which are expected unescaped as plain UTF-8.
    c.images[0].caption = std::string("q\"b\\t\t\x1F") + "\xE2\x80\xA8" + e_acute;
    c.origin = ImageOrigin::agent(kBinding, 7);
    // Written out by hand in the field order of the text form, and used again below as the image
    // inside the whole comment.
    const std::string meta =
        R"({"id":")" + image_id(1) + R"(","media_version":1,"sha256":")" + kHash +
        R"(","mime_type":"image/png","byte_length":4,"width":640,"height":480,"caption":"q\"b\\t\t\u001f)" +
        "\xE2\x80\xA8" + e_acute + R"("})";
    EXPECT_EQ(json::to_text(c.images[0]), meta);
    EXPECT_EQ(json::to_text(c), R"({"task_id":")" + kTask +
                                    R"(","task_version":3,"body":"See the screenshot","images":[)" +
                                    meta + R"(],"origin":{"kind":"agent","binding_id":")" +
                                    kBinding + R"(","binding_generation":7}})");
    // The value form sorts keys by name, so the kind comes last here but first in the text form.
    // Code that compares or hashes the output must not mix the two.
    EXPECT_EQ(json::value_text(c.origin),
              R"({"binding_generation":7,"binding_id":")" + kBinding + R"(","kind":"agent"})");
    EXPECT_EQ(json::value_text(ImageOrigin::manual()), R"({"kind":"manual"})");
    // The same image as above with sorted keys: byte_length now leads and width ends the object,
    // while the escapes stay the same.
    EXPECT_EQ(json::value_text(c.images[0]),
              R"({"byte_length":4,"caption":"q\"b\\t\t\u001f)" + std::string("\xE2\x80\xA8") +
                  e_acute + R"(","height":480,"id":")" + image_id(1) +
                  R"(","media_version":1,"mime_type":"image/png","sha256":")" + kHash +
                  R"(","width":640})");

    // Both forms read back to an equal record.
    const auto from_text = json::read_text<ImageComment>(json::to_text(c));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, c);
    // This input has its keys in sorted order, so it also shows that reading does not depend on
    // the order of fields.
    const auto from_value = json::read_text<ImageComment>(json::value_text(c));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, c);
    // The plain fixture differs from this record in its caption and origin.
    EXPECT_NE(*from_value, comment()) << "equality looks at every field";
}

// Spells the codes out as literals instead of using the constants, so renaming, reordering, adding
// or removing one in either list fails here.
TEST(ImageCodes, OneTable) {
    const std::vector<std::string_view> expected = {
        "invalid_image_metadata",     "invalid_image_hash",    "image_too_large",
        "image_pixel_limit",          "invalid_image_caption", "invalid_task_anchor",
        "invalid_image_comment_body", "invalid_image_count",   "duplicate_image_id",
        "invalid_image_origin"};
    // Copied into a vector so that length, order and text are compared in one step.
    EXPECT_EQ(std::vector<std::string_view>(codes::validation.begin(), codes::validation.end()),
              expected);
    // The second argument is in parentheses because braces do not shield commas from the
    // preprocessor, which would otherwise split the list into several macro arguments.
    EXPECT_EQ(
        std::vector<std::string_view>(codes::frame.begin(), codes::frame.end()),
        (std::vector<std::string_view>{"invalid_image_frame", "image_frame_too_large",
                                       "image_metadata_too_large", "image_frame_length_mismatch"}));
}

}  // namespace
}  // namespace image_records_test
