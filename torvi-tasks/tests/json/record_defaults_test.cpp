// A record's own defaults for missing fields, fields that may be left off the end of the array
// form and out of both written forms, and the parser's depth limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"

namespace record_defaults_test {
namespace {

namespace json = torvi::json;

// Page combines a required field, a field whose fallback is its own initialiser, and two trailing
// fields that may be absent. The first test reads each text, compares the record, writes it back
// and checks that text_size agrees with the written length. The second builds nested arrays to
// find where parse begins to refuse.
struct Page {
    std::string profile;
    bool preview = true;
    std::optional<std::int64_t> before;
    std::optional<std::string> task;
    bool operator==(const Page&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("profile", &Page::profile),
                            json::defaulted_field("preview", &Page::preview),
                            json::trailing_field("before", &Page::before),
                            json::trailing_field("task", &Page::task));
    }
};

TEST(RecordDefaults, MissingFieldsTakeTheRecordsOwnDefaultAndTrailingFieldsMayGo) {
    struct Case {
        const char* text;
        // Empty when the text must fail; written is then not looked at.
        std::optional<Page> read;
        const char* written;
    };
    // A trailing field with no value is left out of the written object even when a later one is
    // set. In ["p",true,null,"t"] the null just holds the place of before, and the output goes
    // from preview straight to task.
    const Case cases[] = {
        {R"({"profile":"p"})", Page{"p", true, {}, {}}, R"({"profile":"p","preview":true})"},
        {R"(["p"])", Page{"p", true, {}, {}}, R"({"profile":"p","preview":true})"},
        {R"(["p",false,4])", Page{"p", false, 4, {}},
         R"({"profile":"p","preview":false,"before":4})"},
        {R"(["p",true,null,"t"])", Page{"p", true, {}, "t"},
         R"({"profile":"p","preview":true,"task":"t"})"},
        {R"({"profile":"p","preview":null})", std::nullopt, ""},
        {R"([])", std::nullopt, ""},
        {R"(["p",true,null,null,null])", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::read_text<Page>(c.text);
        // Stops the test on a mismatch, so both optionals hold a value when they are dereferenced
        // below.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!read) continue;
        EXPECT_EQ(*read, *c.read);
        EXPECT_EQ(json::to_text(*read), c.written);
        EXPECT_EQ(json::text_size(*read), std::string(c.written).size());
    }
}

TEST(RecordDefaults, ParseTakesADepthLimit) {
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // The limit is inclusive, by default and when passed in: 127 levels parse under a limit of
    // 127, and 128 do not.
    EXPECT_TRUE(json::parse(nested(json::max_depth)));
    EXPECT_FALSE(json::parse(nested(json::max_depth + 1)));
    EXPECT_TRUE(json::parse(nested(127), 127));
    EXPECT_FALSE(json::parse(nested(128), 127));
}

}  // namespace
}  // namespace record_defaults_test
