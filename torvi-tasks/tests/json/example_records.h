// A worked example of the record layer: copy these shapes for new records.
// `Drawing` holds one field of every kind, `Shape` is a tagged record with a
// shape that has no fields. example_record_test.cpp shows both written forms,
// the array form and how failures read.
#pragma once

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
    return json::units<Colour>({{Colour::red, "red"}, {Colour::dark_green, "dark_green"}})
        .with_object_form();
}

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Point&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("x", &Point::x), json::field("y", &Point::y));
    }
};

struct Drawing {
    std::string title;                     // text
    bool visible = false;                  // bool
    std::int64_t version = 0;              // i64
    std::uint64_t bytes = 0;               // u64
    std::uint32_t layer = 0;               // u32
    Colour colour = Colour::red;           // unit enumeration
    Point origin;                          // nested record
    std::vector<Point> points;             // list of records
    std::vector<std::string> tags;         // list of texts
    std::optional<std::string> note;       // optional: missing or null, written as null
    std::optional<std::string> parent_id;  // required member whose value may be null
    std::optional<std::uint64_t> cursor;   // optional, left out when absent
    json::Value extra;                     // any JSON, kept as read
    bool operator==(const Drawing&) const = default;

    static constexpr auto json_fields() {
        return json::fields(
            json::field("title", &Drawing::title), json::field("visible", &Drawing::visible),
            json::field("version", &Drawing::version), json::field("bytes", &Drawing::bytes),
            json::field("layer", &Drawing::layer), json::field("colour", &Drawing::colour),
            json::field("origin", &Drawing::origin), json::field("points", &Drawing::points),
            json::field("tags", &Drawing::tags), json::field("note", &Drawing::note),
            json::nullable_field("parent_id", &Drawing::parent_id),
            json::omittable_field("cursor", &Drawing::cursor),
            json::field("extra", &Drawing::extra));
    }
};

struct Circle {
    Point centre;
    std::uint32_t radius = 0;
    bool operator==(const Circle&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("centre", &Circle::centre),
                            json::field("radius", &Circle::radius));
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
    static constexpr auto json_fields() {
        return json::tagged("kind", &Shape::shape, "circle", "segment", "clear");
    }
};

}  // namespace example
