// The reading rules, case by case: strict text, number classes and widths,
// duplicates, undeclared and missing members, array lengths, tags and units.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/reading_cases.h"
#include "torvi/json/record.h"

namespace reading_rules_test {
namespace rules {

namespace json = torvi::json;

// The small types here each exercise one part of the reader: integer widths, nullable and optional
// members, ignored members, a tagged variant, units and defaulted members. Most tests pass a table
// of texts to expect_reading_cases, which reads each one with read_text and checks either that it
// succeeds or that it fails with the listed failure and matching opening words. A table row proves
// that a text reads, not what it reads to, so tests that care about the resulting value or the
// exact message call the reader directly. The tests share no state and can run in any order.
enum class Status { open, in_progress };
constexpr auto json_units(Status) {
    return json::units<Status>({{Status::open, "open"}, {Status::in_progress, "in_progress"}})
        .with_object_form();
}
enum class Word { yes };
// Without with_object_form, {"yes":null} is refused as invalid_type, while the same shape is
// accepted for Status.
constexpr auto json_units(Word) {
    return json::units<Word>({{Word::yes, "yes"}});
}

// One field for each integer range under test: signed 64-bit, unsigned 64-bit and unsigned 32-bit.
struct Numbers {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::uint32_t w = 0;
    bool operator==(const Numbers&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("i", &Numbers::i), json::field("u", &Numbers::u),
                            json::field("w", &Numbers::w));
    }
};

struct Inner {
    std::optional<std::string> note;
    bool operator==(const Inner&) const = default;
    static constexpr auto json_fields() { return json::fields(json::field("note", &Inner::note)); }
};

struct Outer {
    std::string name;
    std::optional<std::string> head;  // nullable: present, possibly null
    Inner inner;
    std::vector<std::uint32_t> list;
    Status status = Status::open;
    // A plain optional field, unlike head: it may be left out or null, and both read.
    std::optional<Word> word;
    bool operator==(const Outer&) const = default;
    // The order of this list matters beyond layout, because the first missing field in it is the
    // one an error names.
    static constexpr auto json_fields() {
        return json::fields(
            json::field("name", &Outer::name), json::nullable_field("head", &Outer::head),
            json::field("inner", &Outer::inner), json::field("list", &Outer::list),
            json::field("status", &Outer::status), json::field("word", &Outer::word));
    }
};

struct Lenient {
    std::string name;
    bool operator==(const Lenient&) const = default;
    static constexpr auto json_fields() {
        // An undeclared member is skipped whatever its value, but its name still counts when
        // repeats are looked for.
        return json::fields(json::field("name", &Lenient::name)).ignoring_unknown();
    }
};

struct Grant {
    std::string who;
    bool operator==(const Grant&) const = default;
    static constexpr auto json_fields() { return json::fields(json::field("who", &Grant::who)); }
};
struct Revoke {
    std::string who;
    // Optional in an object, yet the array form still needs its place: ["revoke","a",null] reads
    // and ["revoke","a"] fails with invalid_length.
    std::optional<std::string> reason;
    bool operator==(const Revoke&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("who", &Revoke::who),
                            json::field("reason", &Revoke::reason));
    }
};
struct Entry {
    std::variant<Grant, Revoke> body;
    bool operator==(const Entry&) const = default;
    static constexpr auto json_fields() {
        // The tag names pair with the variant's alternatives by position, grant with Grant and
        // revoke with Revoke. Reordering one list without the other would read a body as the wrong
        // shape.
        return json::tagged("disposition", &Entry::body, "grant", "revoke");
    }
};

struct Flags {
    std::string a;
    bool x = false;
    bool y = false;
    bool operator==(const Flags&) const = default;
    // The name given to the record is what messages print, as in "expected struct Flags".
    static constexpr auto json_fields() {
        return json::fields(json::field("a", &Flags::a), json::defaulted_field("x", &Flags::x),
                            json::defaulted_field("y", &Flags::y))
            .named("Flags");
    }
};

}  // namespace rules

namespace {

using namespace rules;
namespace json = torvi::json;
using F = json::ReadFailure;

using json_testing::expect_reading_cases;

TEST(JsonReadingRules, IntegerClassesAndWidths) {
    // The failure depends on whether the number is an integer at all before its range is checked.
    // 9223372036854775808 still fits 64 unsigned bits, so for i it is an integer out of range,
    // invalid_value. One below the signed minimum, or one above the unsigned maximum, fits neither
    // 64-bit type and becomes invalid_type. 3.0 and 1e2 are also invalid_type although their
    // values are whole.
    expect_reading_cases<Numbers>({
        {R"({"i":-9223372036854775808,"u":18446744073709551615,"w":4294967295})", {}},
        {R"({"i":9223372036854775807,"u":0,"w":0})", {}},
        {R"({"i":9223372036854775808,"u":0,"w":0})", F::invalid_value},
        {R"({"i":-9223372036854775809,"u":0,"w":0})", F::invalid_type},
        {R"({"i":0,"u":18446744073709551616,"w":0})", F::invalid_type},
        {R"({"i":0,"u":-1,"w":0})", F::invalid_value},
        {R"({"i":0,"u":0,"w":4294967296})", F::invalid_value},
        {R"({"i":0,"u":0,"w":-1})", F::invalid_value},
        {R"({"i":3.0,"u":0,"w":0})", F::invalid_type},
        {R"({"i":1e2,"u":0,"w":0})", F::invalid_type},
        {R"({"i":"1","u":0,"w":0})", F::invalid_type},
        {R"({"i":-0,"u":0,"w":0})", {}},
    });
}

TEST(JsonReadingRules, MembersDuplicatesAndPresence) {
    // Repeats are refused even when both values are equal, and inside nested records too. Names
    // match by exact case, so "Name" is an unknown field and not a second name. A bad element
    // fails the whole record with its own failure: -1 in list gives invalid_value, as it does for
    // a lone unsigned field.
    expect_reading_cases<Outer>({
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"open","word":null})", {}},
        {R"({"word":"yes","status":"open","list":[1],"inner":{"note":"x"},"head":"h","name":"n"})",
         {}},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"open"})", {}},
        // a required member whose value may be null must be present
        {R"({"name":"n","inner":{},"list":[],"status":"open"})", F::missing_field},
        {R"({"name":"n","name":"n","head":null,"inner":{},"list":[],"status":"open"})",
         F::duplicate_field},
        {R"({"name":"n","head":null,"head":null,"inner":{},"list":[],"status":"open"})",
         F::duplicate_field},
        {R"({"name":"n","head":null,"inner":{"note":null,"note":"x"},"list":[],"status":"open"})",
         F::duplicate_field},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"open","Name":"n"})",
         F::unknown_field},
        {R"({"name":"n","head":null,"inner":{"other":1},"list":[],"status":"open"})",
         F::unknown_field},
        {R"({"name":null,"head":null,"inner":{},"list":[],"status":"open"})", F::invalid_type},
        {R"({"name":"n","head":null,"inner":{},"list":{},"status":"open"})", F::invalid_type},
        {R"({"name":"n","head":null,"inner":{},"list":[1,-1],"status":"open"})", F::invalid_value},
        {R"("n")", F::invalid_type},
    });
}

TEST(JsonReadingRules, FirstMissingFieldInDeclarationOrderIsNamed) {
    // The text lacks name, head, inner and list, all of them required, so the message shows which
    // one is picked. The absent word is optional and plays no part.
    const auto read = json::read_text<Outer>(R"({"status":"open"})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "missing field: `name`");
}

TEST(JsonReadingRules, OptionalMissingAndNullReadAlikeAndWriteAsNull) {
    const auto missing = json::read_text<Inner>("{}");
    const auto null = json::read_text<Inner>(R"({"note":null})");
    ASSERT_TRUE(missing && null);
    // Both texts end as an empty optional, so the record keeps no trace of which was read and can
    // be written in just one way, with an explicit null.
    EXPECT_EQ(*missing, *null);
    EXPECT_EQ(json::to_text(*missing), R"({"note":null})");
}

TEST(JsonReadingRules, UndeclaredMembersCanBeIgnoredButNotRepeated) {
    // Skipping undeclared members does not relax the declared ones: {"other":1} still fails
    // because name is missing.
    expect_reading_cases<Lenient>({
        {R"({"name":"n","other":[1,{"x":2}]})", {}},
        {R"({"other":1,"other":2,"name":"n"})", F::duplicate_field},
        {R"({"other":1})", F::missing_field},
    });
}

TEST(JsonReadingRules, ArrayFormHasExactlyOneElementPerField) {
    expect_reading_cases<Numbers>({
        {R"([1,2,3])", {}},
        {R"([1,2])", F::invalid_length},
        {R"([1,2,3,4])", F::invalid_length},
        {R"([])", F::invalid_length},
    });
    // A record with a single field still takes the array form, with one element that may be null
    // because the field is optional.
    expect_reading_cases<Inner>({{R"([null])", {}}, {R"(["x"])", {}}});
}

TEST(JsonReadingRules, DefaultedFieldsMayBeLeftOutButNotNull) {
    // Defaulted fields can be dropped from the end of an array, so one to three elements read
    // here, while a alone is required. A null is not the same as leaving a field out: it is
    // checked against bool and fails with invalid_type.
    expect_reading_cases<Flags>({
        {R"({"a":"s"})", {}},
        {R"({"y":true,"a":"s"})", {}},
        {R"(["s"])", {}},
        {R"(["s",true])", {}},
        {R"(["s",true,false])", {}},
        {R"({"a":"s","x":null})", F::invalid_type},
        {R"(["s",null])", F::invalid_type},
        {R"([])", F::invalid_length},
        {R"(["s",true,false,true])", F::invalid_length},
    });
    // The second element fills x, and y, left off the end, takes false.
    EXPECT_EQ(json::read_text<Flags>(R"(["s",true])"), (Flags{"s", true, false}));
    // Defaulted fields are written even when they hold their default.
    EXPECT_EQ(json::to_text(Flags{"s", false, false}), R"({"a":"s","x":false,"y":false})");
    const auto wrong = json::read_text<Flags>("[]");
    ASSERT_FALSE(wrong);
    // The expected count covers every field, defaulted ones included, although a single element
    // would have been enough.
    EXPECT_EQ(wrong.error().message(),
              "invalid length: 0 elements, expected struct Flags with 3 elements");
    const auto not_record = json::read_text<Flags>("7");
    ASSERT_FALSE(not_record);
    // The message gives the kind of the value found, integer, and not the 7 itself.
    EXPECT_EQ(not_record.error().message(), "invalid type: integer, expected struct Flags");
}

TEST(JsonReadingRules, TagStandsAnywhereOnceAndNamesAShape) {
    // In an object the tag may follow the members it governs, so the shape cannot be settled from
    // the first member. In an array the tag comes first, so ["who","a"] takes "who" as a tag and
    // fails with invalid_value. The chosen shape then sets the rules: reason is unknown under
    // grant, and grant needs two elements where revoke needs three.
    expect_reading_cases<Entry>({
        {R"({"disposition":"grant","who":"a"})", {}},
        {R"({"who":"a","disposition":"grant"})", {}},
        {R"({"who":"a","reason":null,"disposition":"revoke"})", {}},
        {R"(["revoke","a",null])", {}},
        {R"(["grant","a"])", {}},
        {R"({"disposition":"grant","who":"a","disposition":"grant"})", F::duplicate_field},
        {R"({"who":"a"})", F::missing_field},
        {R"({"disposition":"Grant","who":"a"})", F::invalid_value},
        {R"({"disposition":0,"who":"a"})", F::invalid_type},
        {R"({"disposition":null,"who":"a"})", F::invalid_type},
        {R"({"disposition":"grant","who":"a","reason":null})", F::unknown_field},
        {R"(["grant","a",null])", F::invalid_length},
        {R"(["revoke","a"])", F::invalid_length},
        {R"([])", F::invalid_length},
        {R"(["who","a"])", F::invalid_value},
    });
}

TEST(JsonReadingRules, UnitValuesAsStringsOrSingleNullMembers) {
    // The object form must hold exactly one member, and its value must be null: two members give
    // invalid_length and a 1 gives invalid_type. An unlisted string is invalid_value, since its
    // type is right, while 0 is invalid_type.
    expect_reading_cases<Outer>({
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"in_progress"})", {}},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":{"in_progress":null}})", {}},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":{"in_progress":1}})",
         F::invalid_type},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":{"open":null,"in_progress":null}})",
         F::invalid_length},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"In_progress"})",
         F::invalid_value},
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":0})", F::invalid_type},
        // a unit without the object form takes only its string
        {R"({"name":"n","head":null,"inner":{},"list":[],"status":"open","word":{"yes":null}})",
         F::invalid_type},
    });
}

TEST(JsonReadingRules, InMemoryValueKeepsTheLaterMember) {
    // nlohmann's own parser keeps the last of repeated members.
    const auto value = nlohmann::json::parse(R"({"note":"first","note":"second"})");
    // The repeat is already gone when read_value sees the value, so it cannot be reported. The
    // same text given to read_text is refused below.
    const auto read = json::read_value<Inner>(value);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->note, "second");
    EXPECT_FALSE(json::read_text<Inner>(R"({"note":"first","note":"second"})"));
}

TEST(JsonReadingRules, MessagesTruncateAndEscapeKeysAndNeverEchoValues) {
    const std::string long_key(100, 'k');
    // The doubled backslash puts a JSON escape in the text and not a raw control character, which
    // strict JSON does not allow inside a string.
    const auto read = json::read_text<Inner>("{\"" + long_key + "\\u0001\":\"secret-value\"}");
    ASSERT_FALSE(read);
    const std::string message = read.error().message();
    // The key is cut after 64 characters and the dots stand outside the closing quote. The control
    // character comes after the cut, so escaping is checked separately through quoted_key.
    EXPECT_TRUE(message.starts_with("unknown field: `" + std::string(64, 'k') + "`...")) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos);
    // The bytes c2 85 are the UTF-8 form of U+0085, so they come out as one escape and not two.
    EXPECT_EQ(json::quoted_key("a\x01\x7f\xc2\x85z"), "`a\\u0001\\u007f\\u0085z`");

    // A value of the wrong type must stay out of the message as well, not just one under an
    // unknown key.
    const auto wrong = json::read_text<Inner>(R"({"note":12345678})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message().find("12345678"), std::string::npos);
}

}  // namespace
}  // namespace reading_rules_test
