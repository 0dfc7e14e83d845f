// Records and their JSON forms, driven by one field table per record.
// Pure functions of their arguments: any thread.
//
// Usage guide
// -----------
// A record is a plain struct with a defaulted operator== and a static
// constexpr json_fields() that names its members in declaration order:
//
//   struct DiffLine {
//     LineKind kind;
//     std::string text;
//     std::optional<std::uint32_t> old_line;
//     bool operator==(const DiffLine&) const = default;
//     static constexpr auto json_fields() {
//       return json::fields(json::field("kind", &DiffLine::kind),
//                           json::field("text", &DiffLine::text),
//                           json::field("old_line", &DiffLine::old_line));
//     }
//   };
//
// Field types: std::string (text), bool, std::int64_t, std::uint64_t,
// std::uint32_t, another record, a unit enumeration (below), std::vector<T>
// (a JSON array), std::optional<T>, json::Value (any JSON, kept as read) and
// nlohmann::json (any JSON, in-memory). Other types can be given a
// specialization of json::Codec<T> (see the built-in ones below).
//
// Field kinds:
//   json::field(name, &R::m)            required, or optional when m is a
//                                       std::optional: missing or null leave
//                                       it absent; written as null.
//   json::nullable_field(name, &R::m)   required member whose value may be
//                                       null (m is a std::optional).
//   json::omittable_field(name, &R::m)  optional, left out of both written
//                                       forms when absent.
//   json::trailing_field(name, &R::m)   optional, left out of both written
//                                       forms when absent, and may also be
//                                       left off the end of the array form.
//   json::defaulted_field(name, &R::m)  may be missing (reads as m's value
//                                       in a default-constructed record, also
//                                       at the end of the array form); null
//                                       is refused; always written.
// Tables:
//   json::fields(...)                   undeclared members fail the read.
//   json::fields(...).ignoring_unknown() undeclared members are skipped.
//   json::fields(...).named("FileDiff")  failures say "expected struct FileDiff".
//   json::tagged("kind", &R::shape, "first_name", "second_name", ...)
//       R holds one std::variant member whose alternatives are records (an
//       alternative with no fields has json::fields()); the names go with the
//       alternatives in order. The tag may stand anywhere in the object,
//       exactly once, and must be a string naming a shape.
//
// Unit enumerations get a names table found by argument-dependent lookup:
//   enum class LineKind { context, addition, deletion };
//   constexpr auto json_units(LineKind) {
//     return json::units<LineKind>({{LineKind::context, "context"}, ...});
//   }
// They are written as strings; `.with_object_form()` also reads
// {"context":null}.
//
// Reading (every failure is a json::ReadError, never an exception):
//   json::read_text<R>(text)    strict JSON text; a member given twice fails.
//   json::read_value<R>(value)  an in-memory nlohmann value, where a later
//                               member has already replaced an earlier one.
//   json::read_tree<R>(value)   a json::Value already parsed (buffered members);
//                               given as an rvalue, its parts are moved out.
// A record reads from its object form or from its array form (the field
// values in declaration order, exactly as many, the tag first for a tagged
// record). Reading never validates.
//
// Writing:
//   json::to_text(r)     the text form: compact, declaration order, tag first,
//                        absent optionals as null.
//   json::text_size(r)   the text form's length in bytes, without building it.
//   json::to_value(r)    the value form: an nlohmann value, keys sorted by
//                        byte order at every level; from an rvalue record
//                        its members are moved, not copied.
//   json::value_text(r)  the value form written compactly (hash input).
// Both forms carry the same bytes in a different order, so text_size also
// measures the value form.
//
// A record in a component's public header has its codec compiled once, in
// the component, rather than in every source that uses it: the header ends
// with TORVI_JSON_EXTERN_RECORD(ns::R); and a record_codecs.cpp of the
// component holds TORVI_JSON_RECORD_CODEC(ns::R); (a record left out of both
// is compiled where it is used, as a test's own records are).
//
// A worked example with every field kind is in
// torvi-tasks/tests/json/example_record_test.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/error.h"
#include "torvi/json/parse.h"
#include "torvi/json/value.h"
#include "torvi/json/write.h"

namespace torvi::json {

// ---------------------------------------------------------------- tables

// required: must be present and not null; optional: missing or null leave it
// absent; nullable: must be present, null leaves it absent; defaulted: may
// be missing (then the member's default value), null is refused.
enum class Presence { required, optional, nullable, defaulted };
enum class Absent { null, omitted };

template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    std::string_view name;
    M R::*member;
    Presence presence;
    Absent absent;
    bool droppable = false;  // may be left off the end of the array form
};

template <class M>
inline constexpr bool is_optional_v = false;
template <class U>
inline constexpr bool is_optional_v<std::optional<U>> = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
    return {name, member, is_optional_v<M> ? Presence::optional : Presence::required, Absent::null};
}

template <class R, class M>
constexpr Field<R, M> nullable_field(std::string_view name, M R::*member) {
    static_assert(is_optional_v<M>, "a nullable field holds a std::optional");
    return {name, member, Presence::nullable, Absent::null};
}

template <class R, class M>
constexpr Field<R, M> omittable_field(std::string_view name, M R::*member) {
    static_assert(is_optional_v<M>, "an omittable field holds a std::optional");
    return {name, member, Presence::optional, Absent::omitted};
}

template <class R, class M>
constexpr Field<R, M> trailing_field(std::string_view name, M R::*member) {
    static_assert(is_optional_v<M>, "a trailing field holds a std::optional");
    return {name, member, Presence::optional, Absent::omitted, true};
}

template <class R, class M>
constexpr Field<R, M> defaulted_field(std::string_view name, M R::*member) {
    static_assert(!is_optional_v<M>, "a defaulted field holds a plain value");
    return {name, member, Presence::defaulted, Absent::null};
}

enum class Unknown { rejected, ignored };

template <class... F>
struct Fields {
    std::tuple<F...> list;
    Unknown unknown = Unknown::rejected;
    std::string_view name;  // for messages: "expected struct NAME"

    static constexpr std::size_t size = sizeof...(F);
    constexpr Fields ignoring_unknown() const {
        Fields copy = *this;
        copy.unknown = Unknown::ignored;
        return copy;
    }
    constexpr Fields named(std::string_view record_name) const {
        Fields copy = *this;
        copy.name = record_name;
        return copy;
    }
    // Defaulted and trailing fields at the end may be left off the array form.
    constexpr std::size_t min_elements() const {
        std::size_t required = size;
        std::apply(
            [&](const auto&... f) {
                bool trailing = true;
                std::size_t i = size;
                const bool droppable[] = {(f.presence == Presence::defaulted || f.droppable)...,
                                          false};
                while (i > 0 && trailing) {
                    trailing = droppable[i - 1];
                    if (trailing) --i;
                }
                required = i;
            },
            list);
        return required;
    }
    constexpr std::array<std::string_view, sizeof...(F)> names() const {
        return std::apply(
            [](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; },
            list);
    }
};

template <class... F>
constexpr Fields<F...> fields(F... f) {
    return Fields<F...>{std::tuple<F...>{f...}, Unknown::rejected, {}};
}

template <class R, class V, std::size_t N>
struct Tagged {
    std::string_view tag;
    V R::*member;
    std::array<std::string_view, N> names;
};

template <class R, class V, class... Names>
constexpr auto tagged(std::string_view tag, V R::*member, Names... names) {
    static_assert(sizeof...(Names) == std::variant_size_v<V>,
                  "one name for each alternative of the variant");
    return Tagged<R, V, sizeof...(Names)>{tag, member, {std::string_view(names)...}};
}

template <class E, std::size_t N>
struct Units {
    std::array<std::pair<E, std::string_view>, N> names;
    bool object_form = false;
    constexpr Units with_object_form() const {
        Units copy = *this;
        copy.object_form = true;
        return copy;
    }
};

template <class E, std::size_t N>
constexpr Units<E, N> units(const std::pair<E, std::string_view> (&names)[N]) {
    Units<E, N> table{};
    for (std::size_t i = 0; i < N; ++i) table.names[i] = names[i];
    return table;
}

template <class T>
concept Record = requires {
    T::json_fields();
};

template <class T>
concept UnitEnum = std::is_enum_v<T> && requires(T e) {
    json_units(e);
};

// ---------------------------------------------------------------- codecs

// Codec<T>: read(const Value&, T&) -> Status; write(Sink&, const T&) for the
// text form; value(const T&) -> nlohmann::json for the value form. A codec
// may also take read(Value&&, T&), to move text and kept values out of a tree
// that is read once, instead of copying them; without one, the const form
// reads such a tree too. The codecs of records, vectors and optionals read
// both through one read_shared(Value&, T&, bool owned), so each is compiled
// once: a tree that is not owned is only read, never changed.
template <class T>
struct Codec;

namespace detail {

template <class T>
concept SharedReader = requires(Value& part, T& out) { Codec<T>::read_shared(part, out, true); };

// A part of a tree handed on to the codec of its field or element: moved out
// when the reader owns the tree.
template <class T>
Status read_part(Value& part, T& out, bool owned) {
    if constexpr (SharedReader<T>) {
        return Codec<T>::read_shared(part, out, owned);
    } else {
        if (owned) return Codec<T>::read(std::move(part), out);
        return Codec<T>::read(std::as_const(part), out);
    }
}

// The two entry points of a codec that reads through read_shared: a const tree is only read.
template <class Self, class T>
struct SharedReads {
    static Status read(const Value& v, T& out) {
        return Self::read_shared(const_cast<Value&>(v), out, false);
    }
    static Status read(Value&& v, T& out) { return Self::read_shared(v, out, true); }
};

inline std::unexpected<ReadError> wrong_type(const Value& found, std::string_view expected) {
    return fail(ReadFailure::invalid_type,
                std::string(found.type_name()) + ", expected " + std::string(expected));
}

template <class Sink>
void write_key(Sink& sink, std::string_view name) {
    write_string(sink, name);
    sink.append(':');
}

}  // namespace detail

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out) {
        const auto* s = v.string();
        if (!s) return detail::wrong_type(v, "a string");
        out = *s;
        return {};
    }
    static Status read(Value&& v, std::string& out) {
        auto* s = v.string();
        if (!s) return detail::wrong_type(v, "a string");
        out = std::move(*s);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const std::string& v) {
        write_string(sink, v);
    }
    static nlohmann::json value(const std::string& v) { return v; }
    static nlohmann::json value(std::string&& v) { return std::move(v); }
};

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out) {
        const auto* b = std::get_if<bool>(&v.data);
        if (!b) return detail::wrong_type(v, "a boolean");
        out = *b;
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, bool v) {
        sink.append(std::string_view(v ? "true" : "false"));
    }
    static nlohmann::json value(bool v) { return v; }
};

namespace detail {

// Integers: only JSON integers within the width; fractions, exponents,
// integers beyond 64 bits and digit strings are a wrong type.
template <class I>
Status read_integer(const Value& v, I& out, std::string_view name) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return fail(ReadFailure::invalid_value,
                        "integer out of range for " + std::string(name));
        }
        out = static_cast<I>(*u);
        return {};
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
        if constexpr (std::is_unsigned_v<I>) {
            return fail(ReadFailure::invalid_value,
                        "integer out of range for " + std::string(name));
        } else {
            out = *i;
            return {};
        }
    }
    return wrong_type(v, "an integer (" + std::string(name) + ")");
}

}  // namespace detail

template <>
struct Codec<std::int64_t> {
    static Status read(const Value& v, std::int64_t& out) {
        return detail::read_integer(v, out, "i64");
    }
    template <class Sink>
    static void write(Sink& sink, std::int64_t v) {
        write_integer(sink, v);
    }
    static nlohmann::json value(std::int64_t v) { return v; }
};

template <>
struct Codec<std::uint64_t> {
    static Status read(const Value& v, std::uint64_t& out) {
        return detail::read_integer(v, out, "u64");
    }
    template <class Sink>
    static void write(Sink& sink, std::uint64_t v) {
        write_integer(sink, v);
    }
    static nlohmann::json value(std::uint64_t v) { return v; }
};

template <>
struct Codec<std::uint32_t> {
    static Status read(const Value& v, std::uint32_t& out) {
        return detail::read_integer(v, out, "u32");
    }
    template <class Sink>
    static void write(Sink& sink, std::uint32_t v) {
        write_integer(sink, static_cast<std::uint64_t>(v));
    }
    static nlohmann::json value(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
};

// Any JSON, kept as read: members in input order, duplicates included.
template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out) {
        out = v;
        return {};
    }
    static Status read(Value&& v, Value& out) {
        out = std::move(v);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const Value& v) {
        write_value(sink, v);
    }
    static nlohmann::json value(const Value& v) { return to_nlohmann(v); }
};

// Any JSON as an in-memory value: a repeated member keeps its last value, and
// the text form writes keys sorted.
template <>
struct Codec<nlohmann::json> {
    static Status read(const Value& v, nlohmann::json& out) {
        out = to_nlohmann(v);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const nlohmann::json& v) {
        write_value(sink, v);
    }
    static nlohmann::json value(const nlohmann::json& v) { return v; }
    static nlohmann::json value(nlohmann::json&& v) { return std::move(v); }
};

template <class U>
struct Codec<std::optional<U>> : detail::SharedReads<Codec<std::optional<U>>, std::optional<U>> {
    static Status read_shared(Value& v, std::optional<U>& out, bool owned) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        U inner{};
        if (auto status = detail::read_part(v, inner, owned); !status) return status;
        out = std::move(inner);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const std::optional<U>& v) {
        if (v) {
            Codec<U>::write(sink, *v);
        } else {
            sink.append(std::string_view("null"));
        }
    }
    static nlohmann::json value(const std::optional<U>& v) {
        return v ? Codec<U>::value(*v) : nlohmann::json(nullptr);
    }
    static nlohmann::json value(std::optional<U>&& v) {
        return v ? Codec<U>::value(std::move(*v)) : nlohmann::json(nullptr);
    }
};

template <class U>
struct Codec<std::vector<U>> : detail::SharedReads<Codec<std::vector<U>>, std::vector<U>> {
    static Status read_shared(Value& v, std::vector<U>& out, bool owned) {
        auto* array = v.array();
        if (!array) return detail::wrong_type(v, "an array");
        out.clear();
        out.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            U element{};
            if (auto status = detail::read_part((*array)[i], element, owned); !status) {
                status.error().inside(i);
                return status;
            }
            out.push_back(std::move(element));
        }
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const std::vector<U>& v) {
        sink.append('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) sink.append(',');
            Codec<U>::write(sink, v[i]);
        }
        sink.append(']');
    }
    static nlohmann::json value(const std::vector<U>& v) {
        auto array = nlohmann::json::array();
        for (const auto& element : v) array.push_back(Codec<U>::value(element));
        return array;
    }
};

template <UnitEnum E>
struct Codec<E> {
    static constexpr auto table = json_units(E{});

    static Status read(const Value& v, E& out) {
        const std::string* name = v.string();
        if (!name && table.object_form) {
            if (const auto* object = v.object()) {
                if (object->size() != 1) {
                    return fail(ReadFailure::invalid_length,
                                "expected an object with one member, found " +
                                    std::to_string(object->size()));
                }
                if (!object->front().value.is_null())
                    return detail::wrong_type(object->front().value, "null");
                name = &object->front().key;
            }
        }
        if (!name)
            return detail::wrong_type(v, table.object_form ? "a string or an object" : "a string");
        for (const auto& [unit, unit_name] : table.names) {
            if (*name == unit_name) {
                out = unit;
                return {};
            }
        }
        return fail(ReadFailure::invalid_value,
                    "unknown variant, expected one of " + expected_names());
    }
    static std::string_view name_of(E v) {
        for (const auto& [unit, unit_name] : table.names) {
            if (unit == v) return unit_name;
        }
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, E v) {
        write_string(sink, name_of(v));
    }
    static nlohmann::json value(E v) { return std::string(name_of(v)); }

  private:
    static std::string expected_names() {
        std::string text;
        for (const auto& [unit, unit_name] : table.names) {
            if (!text.empty()) text += ", ";
            text += "`" + std::string(unit_name) + "`";
        }
        return text;
    }
};

namespace detail {

template <class T>
inline constexpr bool is_fields_v = false;
template <class... F>
inline constexpr bool is_fields_v<Fields<F...>> = true;

// A record's table, and one field of a table, as constants: the code that reads and writes a
// field takes its name and member from here, not through a call, and is shared by every field of
// the same type (read_member, write_field, add_field below) rather than made for each field of
// each record, which was most of a codec's code.
template <class R>
inline constexpr auto table_v = R::json_fields();

template <const auto& table, std::size_t I>
inline constexpr auto field_v = std::get<I>(table.list);

template <const auto& table>
inline constexpr auto names_v = table.names();

template <const auto& table>
using indices_of = std::make_index_sequence<std::decay_t<decltype(table)>::size>;

// Fields that must be given: a missing one fails the read rather than taking its default.
template <const auto& table>
inline constexpr auto required_v = std::apply(
    [](const auto&... f) {
        return std::array<bool, sizeof...(f)>{
            (f.presence == Presence::required || f.presence == Presence::nullable)...};
    },
    table.list);

// Reads one member's value into its field: null leaves an optional absent. A failure is left in
// `status`.
template <class M>
void read_member(Status& status, Value& v, M& target, std::string_view name, bool owned) {
    if constexpr (is_optional_v<M>) {
        if (v.is_null()) {
            target.reset();
            return;
        }
    }
    if (auto read = read_part(v, target, owned); !read) {
        read.error().inside(name);
        status = std::move(read);
    }
}

template <const auto& table, class R, std::size_t... I>
Status read_field_at([[maybe_unused]] std::size_t index, [[maybe_unused]] Value& v,
                     [[maybe_unused]] R& record, [[maybe_unused]] bool owned,
                     std::index_sequence<I...>) {
    Status status;
    ((I == index ? read_member(status, v, record.*(field_v<table, I>.member),
                               field_v<table, I>.name, owned)
                 : void()),
     ...);
    return status;
}

// A missing field's value: the member of a default-constructed record, so that a record's own
// default (a `dry_run` that is true) holds. `fill` names the fields that take it.
template <class M>
void take_default(M& target, M& source) {
    target = std::move(source);
}

template <const auto& table, class R, std::size_t... I>
void fill_defaults([[maybe_unused]] R& record, [[maybe_unused]] const bool* fill,
                   std::index_sequence<I...>) {
    [[maybe_unused]] R defaults{};
    ((fill[I] ? take_default(record.*(field_v<table, I>.member),
                             defaults.*(field_v<table, I>.member))
              : void()),
     ...);
}

// The failures of a record's read that do not depend on its type (record.cpp).
std::unexpected<ReadError> unknown_field(std::string_view key,
                                         std::span<const std::string_view> names);
std::unexpected<ReadError> missing_field(std::string_view name);
std::unexpected<ReadError> wrong_length(std::size_t expected, std::size_t found,
                                        std::string_view name = {});
// Neither an object nor an array; `name` is the table's (Fields::named).
std::unexpected<ReadError> not_a_record(const Value& found, std::string_view name);

// The members of an object that name fields, in the object's order: the k-th names field
// `order[k]`, whose value is `values[k]`, and `seen` marks each field named. A member that no
// field names (unless they are ignored) or that names a field again ends the scan with its
// failure, which comes after the reads of the members before it. `skip` names a member that
// belongs to an enclosing tagged record (already checked).
struct ObjectScan {
    std::size_t count = 0;
    Status failure;
};
ObjectScan scan_object(Value::Object& object, std::span<const std::string_view> names,
                       Unknown unknown, std::string_view skip, std::span<bool> seen,
                       std::span<std::size_t> order, std::span<Value*> values);

// After an object's members are read: the first required field not given, or the number of
// fields; `fill` is set for each field before it that was not given and takes its default.
std::size_t missing_defaults(std::span<const bool> seen, std::span<const bool> required,
                             std::span<bool> fill);

template <const auto& table, class R>
Status read_object(Value::Object& object, R& record, bool owned, std::string_view skip = {}) {
    constexpr std::size_t n = std::decay_t<decltype(table)>::size;
    std::array<bool, n> seen{};
    std::array<std::size_t, n> order{};
    std::array<Value*, n> values{};
    auto scan = scan_object(object, names_v<table>, table.unknown, skip, seen, order, values);
    for (std::size_t k = 0; k < scan.count; ++k) {
        if (auto status = read_field_at<table>(order[k], *values[k], record, owned,
                                               indices_of<table>{});
            !status)
            return status;
    }
    if (!scan.failure) return scan.failure;
    if constexpr (n > 0) {
        std::array<bool, n> fill{};
        const std::size_t missing = missing_defaults(seen, required_v<table>, fill);
        if (std::find(fill.begin(), fill.end(), true) != fill.end())
            fill_defaults<table>(record, fill.data(), indices_of<table>{});
        if (missing < n) return missing_field(names_v<table>[missing]);
    }
    return {};
}

// Object members read as they are where the caller holds them: moved out of a
// tree it owns (not const), copied from one it does not.
template <const auto& table, class R>
Status read_object(Value::Object& object, R& record) {
    return read_object<table>(object, record, true);
}
template <const auto& table, class R>
Status read_object(const Value::Object& object, R& record) {
    return read_object<table>(const_cast<Value::Object&>(object), record, false);
}

// Reads array elements [first, first + fields) into the fields in order; fields left off the
// end take their defaults.
template <const auto& table, class R>
Status read_elements(Value::Array& array, std::size_t first, R& record, bool owned) {
    constexpr std::size_t n = std::decay_t<decltype(table)>::size;
    const std::size_t given = array.size() > first ? std::min(n, array.size() - first) : 0;
    for (std::size_t i = 0; i < given; ++i) {
        if (auto status =
                read_field_at<table>(i, array[first + i], record, owned, indices_of<table>{});
            !status)
            return status;
    }
    if constexpr (n > 0) {
        if (given < n) {
            std::array<bool, n> fill{};
            std::fill(fill.begin() + given, fill.end(), true);
            fill_defaults<table>(record, fill.data(), indices_of<table>{});
        }
    }
    return {};
}

template <const auto& table, class R>
Status read_fields_record(Value& v, R& record, bool owned) {
    constexpr std::size_t n = std::decay_t<decltype(table)>::size;
    if (auto* object = v.object()) return read_object<table>(*object, record, owned);
    if (auto* array = v.array()) {
        constexpr std::size_t min = table.min_elements();
        if (array->size() < min || array->size() > n) {
            return wrong_length(n, array->size(), table.name);
        }
        return read_elements<table>(*array, 0, record, owned);
    }
    return not_a_record(v, table.name);
}

// A tagged record's shape: the index of the alternative its tag names, or the failure
// (record.cpp). `object` or `array` is the record's form.
std::expected<std::size_t, ReadError> tagged_shape(const Value& v, const Value::Object* object,
                                                   const Value::Array* array,
                                                   std::string_view tag,
                                                   std::span<const std::string_view> names);

// Reads the shape `A` into the record's variant.
template <class A, class V>
Status read_shape(Value::Object* object, Value::Array* array, V& shape_member, bool owned,
                  std::string_view tag) {
    constexpr const auto& shape_table = table_v<A>;
    constexpr std::size_t n = std::decay_t<decltype(shape_table)>::size;
    constexpr std::size_t min = shape_table.min_elements();
    A shape{};
    Status status;
    if (object) {
        status = read_object<table_v<A>>(*object, shape, owned, tag);
    } else if (array->size() < 1 + min || array->size() > 1 + n) {
        status = wrong_length(1 + n, array->size());
    } else {
        status = read_elements<table_v<A>>(*array, 1, shape, owned);
    }
    if (status) shape_member = std::move(shape);
    return status;
}

template <const auto& table, class R>
Status read_tagged_record(Value& v, R& record, bool owned) {
    using V = std::decay_t<decltype(record.*(table.member))>;
    auto* array = v.array();
    auto* object = v.object();
    auto index = tagged_shape(v, object, array, table.tag, table.names);
    if (!index) return std::unexpected(std::move(index.error()));
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == *index ? (void)(status = read_shape<std::variant_alternative_t<I, V>>(
                                   object, array, record.*(table.member), owned, table.tag))
                      : void()),
         ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return status;
}

// Writes one field's member, preceded by its key and by a comma unless it is the first in the
// object; an absent optional that is omitted writes nothing.
template <class Sink, class M>
void write_field(Sink& sink, std::string_view name, Absent absent, const M& member, bool& first) {
    if constexpr (is_optional_v<M>) {
        if (absent == Absent::omitted && !member) return;
    }
    if (!first) sink.append(',');
    first = false;
    write_key(sink, name);
    Codec<M>::write(sink, member);
}

template <const auto& table, class Sink, class R, std::size_t... I>
void write_fields([[maybe_unused]] Sink& sink, [[maybe_unused]] const R& record,
                  [[maybe_unused]] bool first, std::index_sequence<I...>) {
    (write_field(sink, field_v<table, I>.name, field_v<table, I>.absent,
                 record.*(field_v<table, I>.member), first),
     ...);
}

// Writes the members of a fields table, the first preceded by a comma unless `first`.
template <const auto& table, class Sink, class R>
void write_members(Sink& sink, const R& record, bool first) {
    write_fields<table>(sink, record, first, indices_of<table>{});
}

template <class M>
void add_field(nlohmann::json& object, std::string_view name, Absent absent, const M& member) {
    if constexpr (is_optional_v<M>) {
        if (absent == Absent::omitted && !member) return;
    }
    object[std::string(name)] = Codec<M>::value(member);
}

// From a record given as an rvalue, each member is moved into its value.
template <class M>
void add_moved_field(nlohmann::json& object, std::string_view name, Absent absent, M& member) {
    if constexpr (is_optional_v<M>) {
        if (absent == Absent::omitted && !member) return;
    }
    object[std::string(name)] = Codec<M>::value(std::move(member));
}

template <const auto& table, class R, std::size_t... I>
void add_fields([[maybe_unused]] nlohmann::json& object, [[maybe_unused]] const R& record,
                std::index_sequence<I...>) {
    (add_field(object, field_v<table, I>.name, field_v<table, I>.absent,
               record.*(field_v<table, I>.member)),
     ...);
}

template <const auto& table, class R, std::size_t... I>
void add_moved_fields([[maybe_unused]] nlohmann::json& object, [[maybe_unused]] R& record,
                      std::index_sequence<I...>) {
    (add_moved_field(object, field_v<table, I>.name, field_v<table, I>.absent,
                     record.*(field_v<table, I>.member)),
     ...);
}

template <const auto& table, class R>
void add_members(nlohmann::json& object, const R& record) {
    add_fields<table>(object, record, indices_of<table>{});
}

template <const auto& table, class R>
void add_moved_members(nlohmann::json& object, R& record) {
    add_moved_fields<table>(object, record, indices_of<table>{});
}

// A record's codec. Its members are defined outside the class, so that they are not inline and a
// header can declare them compiled elsewhere (TORVI_JSON_EXTERN_RECORD below); it is a class of its
// own because g++ 12 gives the out-of-class members of a constrained partial specialization to
// the wrong one when there are several, as there are of Codec.
template <class R>
struct RecordCodec : SharedReads<RecordCodec<R>, R> {
    static constexpr auto table = R::json_fields();

    static Status read_shared(Value& v, R& out, bool owned);
    static void write(StringSink& sink, const R& record);
    static void write(CountingSink& sink, const R& record);
    template <class Sink>
    static void write(Sink& sink, const R& record) {
        write_to(sink, record);
    }
    static nlohmann::json value(const R& record);
    static nlohmann::json value(R&& record);

  private:
    template <class Sink>
    static void write_to(Sink& sink, const R& record);
};

template <class R>
Status RecordCodec<R>::read_shared(Value& v, R& out, bool owned) {
    if constexpr (is_fields_v<std::decay_t<decltype(table)>>) {
        return read_fields_record<table>(v, out, owned);
    } else {
        return read_tagged_record<table>(v, out, owned);
    }
}

template <class R>
void RecordCodec<R>::write(StringSink& sink, const R& record) {
    write_to(sink, record);
}

template <class R>
void RecordCodec<R>::write(CountingSink& sink, const R& record) {
    write_to(sink, record);
}

template <class R>
template <class Sink>
void RecordCodec<R>::write_to(Sink& sink, const R& record) {
    sink.append('{');
    if constexpr (is_fields_v<std::decay_t<decltype(table)>>) {
        write_members<table>(sink, record, true);
    } else {
        const auto& shape = record.*(table.member);
        write_key(sink, table.tag);
        write_string(sink, table.names[shape.index()]);
        std::visit(
            [&](const auto& alternative) {
                using A = std::decay_t<decltype(alternative)>;
                write_members<table_v<A>>(sink, alternative, false);
            },
            shape);
    }
    sink.append('}');
}

template <class R>
nlohmann::json RecordCodec<R>::value(const R& record) {
    auto object = nlohmann::json::object();
    if constexpr (is_fields_v<std::decay_t<decltype(table)>>) {
        add_members<table>(object, record);
    } else {
        const auto& shape = record.*(table.member);
        object[std::string(table.tag)] = std::string(table.names[shape.index()]);
        std::visit(
            [&](const auto& alternative) {
                using A = std::decay_t<decltype(alternative)>;
                add_members<table_v<A>>(object, alternative);
            },
            shape);
    }
    return object;
}

template <class R>
nlohmann::json RecordCodec<R>::value(R&& record) {
    if constexpr (is_fields_v<std::decay_t<decltype(table)>>) {
        auto object = nlohmann::json::object();
        add_moved_members<table>(object, record);
        return object;
    } else {
        return value(static_cast<const R&>(record));
    }
}

}  // namespace detail

template <Record R>
struct Codec<R> : detail::RecordCodec<R> {};

// A codec is most of the code of a source that reads or writes its record: these compile it once
// (see the usage guide at the top), at global scope.
#define TORVI_JSON_EXTERN_RECORD(...) extern template struct torvi::json::detail::RecordCodec<__VA_ARGS__>
#define TORVI_JSON_RECORD_CODEC(...) template struct torvi::json::detail::RecordCodec<__VA_ARGS__>

// ---------------------------------------------------------------- entry points

template <class T>
Read<T> read_tree(const Value& value) {
    T out{};
    if (auto status = Codec<T>::read(value, out); !status)
        return std::unexpected(std::move(status.error()));
    return out;
}

// A tree read once: its text and kept values are moved into the record.
template <class T>
Read<T> read_tree(Value&& value) {
    T out{};
    if (auto status = Codec<T>::read(std::move(value), out); !status)
        return std::unexpected(std::move(status.error()));
    return out;
}

template <class T>
Read<T> read_text(std::string_view text) {
    auto tree = parse(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_tree<T>(std::move(*tree));
}

template <class T>
Read<T> read_value(const nlohmann::json& value) {
    auto tree = from_nlohmann(value);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_tree<T>(std::move(*tree));
}

template <class Sink, class T>
void write_text(Sink& sink, const T& record) {
    Codec<T>::write(sink, record);
}

template <class T>
std::string to_text(const T& record) {
    StringSink sink;
    Codec<T>::write(sink, record);
    return sink.take();
}

template <class T>
std::uint64_t text_size(const T& record) {
    CountingSink sink;
    Codec<T>::write(sink, record);
    return sink.bytes();
}

template <class T>
nlohmann::json to_value(const T& record) {
    return Codec<T>::value(record);
}

// A record given as an rvalue: its texts and in-memory values are moved into the value form.
template <class T>
    requires(!std::is_reference_v<T> && !std::is_const_v<T>)
nlohmann::json to_value(T&& record) {
    return Codec<T>::value(std::move(record));
}

namespace detail {

template <class T>
inline constexpr bool is_vector_v = false;
template <class U>
inline constexpr bool is_vector_v<std::vector<U>> = true;

template <class Sink, class T>
void write_value_form(Sink& sink, const T& value);

// A table's field indices in the order their keys sort by bytes, with `tag` (an enclosing
// tagged record's tag member, unless a field has its name) as index names.size() (record.cpp).
std::vector<std::size_t> sorted_keys(std::span<const std::string_view> names,
                                     std::string_view tag);

template <class Sink, class M>
void write_value_field(Sink& sink, std::string_view name, Absent absent, const M& member,
                       bool& first) {
    if constexpr (is_optional_v<M>) {
        if (absent == Absent::omitted && !member) return;
    }
    if (!first) sink.append(',');
    first = false;
    write_key(sink, name);
    write_value_form(sink, member);
}

template <const auto& table, class Sink, class R, std::size_t... I>
void write_value_field_at([[maybe_unused]] Sink& sink, [[maybe_unused]] std::size_t index,
                          [[maybe_unused]] const R& record, [[maybe_unused]] bool& first,
                          std::index_sequence<I...>) {
    ((I == index ? write_value_field(sink, field_v<table, I>.name, field_v<table, I>.absent,
                                     record.*(field_v<table, I>.member), first)
                 : void()),
     ...);
}

// The members of a record's value form in the order its keys sort by bytes, as the
// in-memory value keeps them; `tag` names an enclosing tagged record's tag member, which
// sorts in among them (a field of the same name replaces it, as in the value).
template <const auto& table, class Sink, class R>
void write_sorted_members(Sink& sink, const R& record, std::string_view tag = {},
                          std::string_view tag_value = {}) {
    constexpr std::size_t n = std::decay_t<decltype(table)>::size;
    std::vector<std::size_t> tagged;
    if (!tag.empty()) tagged = sorted_keys(names_v<table>, tag);
    // Without a tag the order depends on the record type alone, so it is sorted once.
    const std::vector<std::size_t>& order = tag.empty() ? [&]() -> const std::vector<std::size_t>& {
        static const std::vector<std::size_t> untagged = sorted_keys(names_v<table>, {});
        return untagged;
    }()
        : tagged;
    bool first = true;
    for (const std::size_t index : order) {
        if (index == n) {
            if (!first) sink.append(',');
            first = false;
            write_key(sink, tag);
            write_string(sink, tag_value);
            continue;
        }
        write_value_field_at<table>(sink, index, record, first, indices_of<table>{});
    }
}

// The value form's text without the value: the text `dump(Codec<T>::value(value))` gives.
// Records, lists, optionals and the plain scalars are written directly; any other codec's
// value is made and written.
template <class Sink, class T>
void write_value_form(Sink& sink, const T& value) {
    if constexpr (std::is_base_of_v<RecordCodec<T>, Codec<T>>) {
        constexpr const auto& table = RecordCodec<T>::table;
        sink.append('{');
        if constexpr (is_fields_v<std::decay_t<decltype(table)>>) {
            write_sorted_members<RecordCodec<T>::table>(sink, value);
        } else {
            const auto& shape = value.*(table.member);
            const std::string_view name = table.names[shape.index()];
            std::visit(
                [&](const auto& alternative) {
                    using A = std::decay_t<decltype(alternative)>;
                    write_sorted_members<table_v<A>>(sink, alternative, table.tag, name);
                },
                shape);
        }
        sink.append('}');
    } else if constexpr (is_optional_v<T>) {
        if (value)
            write_value_form(sink, *value);
        else
            sink.append(std::string_view("null"));
    } else if constexpr (is_vector_v<T>) {
        sink.append('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) sink.append(',');
            write_value_form(sink, value[i]);
        }
        sink.append(']');
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(sink, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        sink.append(std::string_view(value ? "true" : "false"));
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        write_integer(sink, value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        write_integer(sink, static_cast<std::uint64_t>(value));
    } else if constexpr (UnitEnum<T>) {
        write_string(sink, Codec<T>::name_of(value));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        write_value(sink, value);
    } else {
        write_value(sink, Codec<T>::value(value));
    }
}

}  // namespace detail

// Written directly, without the in-memory value: a record's value form is most of its
// value text's cost, a large one's mostly allocation.
template <class T>
std::string value_text(const T& record) {
    StringSink sink;
    detail::write_value_form(sink, record);
    return sink.take();
}

}  // namespace torvi::json
