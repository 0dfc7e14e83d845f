// The worked example records in use: both written forms, the array form,
// tagged records and how failures read.
#include "json/example_records.h"

#include <gtest/gtest.h>

namespace example_record_test {
namespace {

using namespace example;
namespace json = torvi::json;

// Fills the fields with awkward values: quotes, a tab, a slash and a non-ASCII letter in the
// title, and the largest unsigned numbers. note, parent_id and cursor stay absent, which lets the
// tests see how each kind of optional is written.
Drawing sample_drawing() {
    Drawing d;
    d.title = "Plan \"A\"\t/é";
    d.visible = true;
    d.version = -3;
    d.bytes = 18446744073709551615u;
    d.layer = 4294967295u;
    d.colour = Colour::dark_green;
    d.origin = {1, -1};
    d.points = {{0, 0}, {2, 3}};
    d.tags = {"a", "b"};
    // "z" stands before "a" on purpose, so that kept order and sorted order give different texts.
    d.extra = *json::parse(R"({"z":[1,2.5],"a":null})");
    return d;
}

// The tab and quotes appear escaped, while the slash and the é stand as they are. No cursor
// appears: an absent omittable field leaves no key behind, whereas the other two optionals become
// null.
constexpr std::string_view sample_text =
    R"({"title":"Plan \"A\"\t/é","visible":true,"version":-3,"bytes":18446744073709551615,)"
    R"("layer":4294967295,"colour":"dark_green","origin":{"x":1,"y":-1},"points":[{"x":0,"y":0},{"x":2,"y":3}],)"
    R"("tags":["a","b"],"note":null,"parent_id":null,"extra":{"z":[1,2.5],"a":null}})";

TEST(JsonExampleRecord, TextFormIsInDeclarationOrderWithAbsentOptionalsAsNull) {
    const Drawing d = sample_drawing();
    EXPECT_EQ(json::to_text(d), sample_text);
    EXPECT_EQ(json::text_size(d), sample_text.size());
}

TEST(JsonExampleRecord, ValueFormSortsKeysAtEveryLevel) {
    Drawing d = sample_drawing();
    // With a value the omittable field is written, so all thirteen keys take part in the sorting.
    d.cursor = 7;
    EXPECT_EQ(
        json::value_text(d),
        R"({"bytes":18446744073709551615,"colour":"dark_green","cursor":7,"extra":{"a":null,"z":[1,2.5]},)"
        R"("layer":4294967295,"note":null,"origin":{"x":1,"y":-1},"parent_id":null,)"
        R"("points":[{"x":0,"y":0},{"x":2,"y":3}],"tags":["a","b"],"title":"Plan \"A\"\t/é",)"
        R"("version":-3,"visible":true})");
    // text_size measures the declaration-order form, but sorting only moves members about, so both
    // forms have the same length.
    EXPECT_EQ(json::text_size(d), json::value_text(d).size());
}

TEST(JsonExampleRecord, ValueTextIsTheTextOfTheValueForm) {
    // The value text is written without building the value; it must be the value's text to
    // the byte, since content hashes are computed over it.
    Drawing with_cursor = sample_drawing();
    with_cursor.cursor = 7;
    Drawing empty;
    // Covers what a direct writer could get wrong: nested keys out of order, an empty list, a
    // control character and a negative zero.
    empty.extra = *json::parse(R"({"b":{"d":[],"c":"\u0001"},"a":-0})");
    for (const Drawing& d : {sample_drawing(), with_cursor, empty})
        EXPECT_EQ(json::value_text(d), json::dump(json::to_value(d)));
    for (const Shape& shape :
         {Shape{Circle{{1, 2}, 3}}, Shape{Segment{{0, 1}, {2, 3}}}, Shape{Clear{}}})
        EXPECT_EQ(json::value_text(shape), json::dump(json::to_value(shape)));
    // A list with an absent element checks that tagged records and nulls are also written alike
    // inside containers.
    const std::vector<std::optional<Shape>> shapes = {Shape{Circle{{-1, 0}, 9}}, std::nullopt};
    EXPECT_EQ(json::value_text(shapes), json::dump(json::to_value(shapes)));
}

TEST(JsonExampleRecord, ReadsItsTextFormBackAndFromAnInMemoryValue) {
    const Drawing d = sample_drawing();
    EXPECT_EQ(json::read_text<Drawing>(sample_text), d);
    EXPECT_EQ(json::read_value<Drawing>(nlohmann::json::parse(sample_text)).value().title, d.title);
}

TEST(JsonExampleRecord, ReadsTheArrayForm) {
    // The array form has one slot per field in declaration order, thirteen here, and cursor takes
    // its slot like any other. The colour comes in its object form, and the origin is itself an
    // array.
    const auto read =
        json::read_text<Drawing>(R"(["t",false,1,2,3,{"red":null},[5,6],[],[],"n","p",9,[]])");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->colour, Colour::red);
    EXPECT_EQ(read->origin, (Point{5, 6}));
    EXPECT_EQ(read->note, "n");
    EXPECT_EQ(read->parent_id, "p");
    EXPECT_EQ(read->cursor, 9u);
    EXPECT_EQ(read->extra, json::Value(json::Value::Array{}));
}

TEST(JsonExampleRecord, TaggedRecordWritesItsTagFirstAndReadsItAnywhere) {
    const Shape circle{Circle{{1, 2}, 3}};
    EXPECT_EQ(json::to_text(circle), R"({"kind":"circle","centre":{"x":1,"y":2},"radius":3})");
    // In the value form the tag is sorted as an ordinary key, so it lands between "centre" and
    // "radius".
    EXPECT_EQ(json::value_text(circle), R"({"centre":{"x":1,"y":2},"kind":"circle","radius":3})");
    // The tag comes after a member that belongs to the alternative it selects, so reading cannot
    // depend on having seen the tag first.
    EXPECT_EQ(json::read_text<Shape>(R"({"radius":3,"kind":"circle","centre":{"y":2,"x":1}})"),
              circle);
    EXPECT_EQ(json::read_text<Shape>(R"(["circle",[1,2],3])"), circle);

    const Shape clear{Clear{}};
    EXPECT_EQ(json::to_text(clear), R"({"kind":"clear"})");
    EXPECT_EQ(json::read_text<Shape>(R"(["clear"])"), clear);
}

TEST(JsonExampleRecord, FailuresNameTheFieldButNeverTheValue) {
    // The bad value sits two levels down, to show that the path is built through the nested
    // record.
    const auto read = json::read_text<Shape>(
        R"({"kind":"segment","from":{"x":1,"y":2},"to":{"x":"secret","y":0}})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().failure, json::ReadFailure::invalid_type);
    // The message gives the kind found, the kind expected and the path; the word "secret" must not
    // turn up in it.
    EXPECT_EQ(read.error().message(), "invalid type: string, expected an integer (i64) at to.x");
}

}  // namespace
}  // namespace example_record_test
