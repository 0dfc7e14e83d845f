// Properties of the two written forms over many generated records: the text
// form reads back to the same record and the same bytes, the counting sink
// agrees with it, its sorted dump is the value form, and member order in the
// input does not matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "json/example_records.h"
#include "torvi/json/strict_equal.h"

namespace properties_test {
namespace {

using namespace example;
namespace json = torvi::json;

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::string text() {
        static const std::vector<std::string> pieces = {
            "a",    "Z",    " ", "\"",     "\\", "/",        "\t", "\n", "\x01",
            "\x1f", "\x7f", "é", "\u2028", "😀",  "\xc2\x85", "{",  "]",  ":"};
        std::string out;
        const auto length = below(8);
        for (std::size_t i = 0; i < length; ++i) out += pieces[below(pieces.size())];
        return out;
    }
    std::int64_t i64() {
        static const std::int64_t edges[] = {0, -1, 1, INT64_MIN, INT64_MAX};
        return below(3) ? edges[below(5)] : static_cast<std::int64_t>(random_());
    }
    std::uint64_t u64() { return below(2) ? UINT64_MAX : random_(); }
    std::uint32_t u32() { return below(2) ? UINT32_MAX : static_cast<std::uint32_t>(random_()); }
    bool coin() { return below(2) == 1; }
    Point point() { return {i64(), i64()}; }

    json::Value raw(int depth = 0) {
        switch (below(depth > 2 ? 4 : 6)) {
            case 0:
                return json::Value(nullptr);
            case 1:
                return json::Value(coin());
            case 2:
                return json::Value(i64());
            case 3:
                return json::Value(text());
            case 4: {
                json::Value::Array array;
                for (std::size_t i = 0, n = below(3); i < n; ++i) array.push_back(raw(depth + 1));
                return json::Value(std::move(array));
            }
            default: {
                // Distinct keys: duplicates would not survive the value form.
                json::Value::Object object;
                for (std::size_t i = 0, n = below(4); i < n; ++i) {
                    object.push_back({text() + "#" + std::to_string(i), raw(depth + 1)});
                }
                return json::Value(std::move(object));
            }
        }
    }

    Drawing drawing() {
        Drawing d;
        d.title = text();
        d.visible = coin();
        d.version = i64();
        d.bytes = u64();
        d.layer = u32();
        d.colour = coin() ? Colour::red : Colour::dark_green;
        d.origin = point();
        for (std::size_t i = 0, n = below(3); i < n; ++i) d.points.push_back(point());
        for (std::size_t i = 0, n = below(3); i < n; ++i) d.tags.push_back(text());
        if (coin()) d.note = text();
        if (coin()) d.parent_id = text();
        if (coin()) d.cursor = u64();
        d.extra = raw();
        return d;
    }

    Shape shape() {
        switch (below(3)) {
            case 0:
                return {Circle{point(), u32()}};
            case 1:
                return {Segment{point(), point()}};
            default:
                return {Clear{}};
        }
    }

    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  private:
    std::mt19937_64 random_;
};

template <class R>
void expect_form_properties(const R& record) {
    const std::string text = json::to_text(record);
    EXPECT_EQ(json::text_size(record), text.size());
    const auto read = json::read_text<R>(text);
    ASSERT_TRUE(read) << text << " -> " << read.error().message();
    EXPECT_EQ(*read, record) << text;
    EXPECT_EQ(json::to_text(*read), text);

    const auto tree = json::parse(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(json::dump(json::to_nlohmann(*tree)), json::value_text(record));

    // A tree read in place stays whole; one handed over gives its parts away
    // and reads to the same record.
    json::Value kept = *tree;
    EXPECT_EQ(json::read_tree<R>(kept), record);
    EXPECT_EQ(kept, *tree);
    EXPECT_EQ(json::read_tree<R>(std::move(kept)), record);

    // The value form reads back too, as an in-memory value.
    const auto from_value = json::read_value<R>(json::to_value(record));
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(json::value_text(*from_value), json::value_text(record));
    // A record handed over gives the same value form, its members moved.
    R handed = record;
    EXPECT_TRUE(json::strict_equal(json::to_value(std::move(handed)), json::to_value(record)));

    // Members in reverse order read to the same record.
    json::Value reversed = *tree;
    auto* members = reversed.object();
    ASSERT_NE(members, nullptr);
    std::reverse(members->begin(), members->end());
    EXPECT_EQ(json::read_tree<R>(reversed), record);
}

TEST(JsonFormProperties, GeneratedDrawingsAndShapes) {
    Generator generate(20261215);
    for (int i = 0; i < 300; ++i) {
        expect_form_properties(generate.drawing());
        expect_form_properties(generate.shape());
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace properties_test
