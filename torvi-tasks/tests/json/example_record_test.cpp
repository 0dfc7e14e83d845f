// A worked example of the record layer: copy these shapes for new records.
// `Drawing` holds one field of every kind, `Shape` is a tagged record with a
// shape that has no fields, and the tests show both written forms, the array
// form and how failures read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvi/json/record.h"

namespace example {

namespace json = torvi::json;

// A unit enumeration: written as a string; with_object_form() also reads
// {"dark_green":null}.
enum class Colour { red, dark_green };
constexpr auto json_units(Colour) {
  return json::units<Colour>({{Colour::red, "red"}, {Colour::dark_green, "dark_green"}}).with_object_form();
}

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Point&) const = default;
  static constexpr auto json_fields() { return json::fields(json::field("x", &Point::x), json::field("y", &Point::y)); }
};

struct Drawing {
  std::string title;                      // text
  bool visible = false;                   // bool
  std::int64_t version = 0;               // i64
  std::uint64_t bytes = 0;                // u64
  std::uint32_t layer = 0;                // u32
  Colour colour = Colour::red;            // unit enumeration
  Point origin;                           // nested record
  std::vector<Point> points;              // list of records
  std::vector<std::string> tags;          // list of texts
  std::optional<std::string> note;        // optional: missing or null, written as null
  std::optional<std::string> parent_id;   // required member whose value may be null
  std::optional<std::uint64_t> cursor;    // optional, left out when absent
  json::Value extra;                      // any JSON, kept as read
  bool operator==(const Drawing&) const = default;

  static constexpr auto json_fields() {
    return json::fields(json::field("title", &Drawing::title), json::field("visible", &Drawing::visible),
                        json::field("version", &Drawing::version), json::field("bytes", &Drawing::bytes),
                        json::field("layer", &Drawing::layer), json::field("colour", &Drawing::colour),
                        json::field("origin", &Drawing::origin), json::field("points", &Drawing::points),
                        json::field("tags", &Drawing::tags), json::field("note", &Drawing::note),
                        json::nullable_field("parent_id", &Drawing::parent_id),
                        json::omittable_field("cursor", &Drawing::cursor), json::field("extra", &Drawing::extra));
  }
};

struct Circle {
  Point centre;
  std::uint32_t radius = 0;
  bool operator==(const Circle&) const = default;
  static constexpr auto json_fields() {
    return json::fields(json::field("centre", &Circle::centre), json::field("radius", &Circle::radius));
  }
};

struct Segment {
  Point from;
  Point to;
  bool operator==(const Segment&) const = default;
  static constexpr auto json_fields() {
    return json::fields(json::field("from", &Segment::from), json::field("to", &Segment::to));
  }
};

// A shape with no fields is written as an object holding only its tag.
struct Clear {
  bool operator==(const Clear&) const = default;
  static constexpr auto json_fields() { return json::fields(); }
};

// A tagged record: the tag "kind" names the alternative of `shape`.
struct Shape {
  std::variant<Circle, Segment, Clear> shape;
  bool operator==(const Shape&) const = default;
  static constexpr auto json_fields() { return json::tagged("kind", &Shape::shape, "circle", "segment", "clear"); }
};

}  // namespace example

namespace {

using namespace example;
namespace json = torvi::json;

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
  d.extra = *json::parse(R"({"z":[1,2.5],"a":null})");
  return d;
}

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
  d.cursor = 7;
  EXPECT_EQ(json::value_text(d),
            R"({"bytes":18446744073709551615,"colour":"dark_green","cursor":7,"extra":{"a":null,"z":[1,2.5]},)"
            R"("layer":4294967295,"note":null,"origin":{"x":1,"y":-1},"parent_id":null,)"
            R"("points":[{"x":0,"y":0},{"x":2,"y":3}],"tags":["a","b"],"title":"Plan \"A\"\t/é",)"
            R"("version":-3,"visible":true})");
  EXPECT_EQ(json::text_size(d), json::value_text(d).size());
}

TEST(JsonExampleRecord, ReadsItsTextFormBackAndFromAnInMemoryValue) {
  const Drawing d = sample_drawing();
  EXPECT_EQ(json::read_text<Drawing>(sample_text), d);
  EXPECT_EQ(json::read_value<Drawing>(nlohmann::json::parse(sample_text)).value().title, d.title);
}

TEST(JsonExampleRecord, ReadsTheArrayForm) {
  const auto read = json::read_text<Drawing>(
      R"(["t",false,1,2,3,{"red":null},[5,6],[],[],"n","p",9,[]])");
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
  EXPECT_EQ(json::value_text(circle), R"({"centre":{"x":1,"y":2},"kind":"circle","radius":3})");
  EXPECT_EQ(json::read_text<Shape>(R"({"radius":3,"kind":"circle","centre":{"y":2,"x":1}})"), circle);
  EXPECT_EQ(json::read_text<Shape>(R"(["circle",[1,2],3])"), circle);

  const Shape clear{Clear{}};
  EXPECT_EQ(json::to_text(clear), R"({"kind":"clear"})");
  EXPECT_EQ(json::read_text<Shape>(R"(["clear"])"), clear);
}

TEST(JsonExampleRecord, FailuresNameTheFieldButNeverTheValue) {
  const auto read = json::read_text<Shape>(R"({"kind":"segment","from":{"x":1,"y":2},"to":{"x":"secret","y":0}})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().failure, json::ReadFailure::invalid_type);
  EXPECT_EQ(read.error().message(), "invalid type: string, expected an integer (i64) at to.x");
}

}  // namespace
