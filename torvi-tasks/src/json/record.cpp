// The parts of a record's codec that do not depend on its type, compiled once.
#include "torvi/json/record.h"

namespace torvi::json::detail {

namespace {

// The names as a failure lists them: "`a`, `b`".
std::string listed_names(std::span<const std::string_view> names) {
    std::string listed;
    for (const auto name : names) {
        if (!listed.empty()) listed += ", ";
        listed += "`" + std::string(name) + "`";
    }
    return listed;
}

}  // namespace

// The offending key comes from the input and goes through quoted_key, while the expected names are
// listed as they are. A record without fields reads "expected one of nothing".
std::unexpected<ReadError> unknown_field(std::string_view key,
                                         std::span<const std::string_view> names) {
    const std::string expected = listed_names(names);
    return fail(ReadFailure::unknown_field, quoted_key(key) + ", expected one of " +
                                                (expected.empty() ? std::string("nothing") : expected));
}

std::unexpected<ReadError> missing_field(std::string_view name) {
    return fail(ReadFailure::missing_field, "`" + std::string(name) + "`");
}

std::unexpected<ReadError> wrong_length(std::size_t expected, std::size_t found,
                                        std::string_view name) {
    // An empty name stands for a record without one, which is described by its shape: "3 elements,
    // expected an array of 2 elements".
    std::string what =
        name.empty() ? std::string("an array of ") : "struct " + std::string(name) + " with ";
    return fail(ReadFailure::invalid_length, std::to_string(found) + " elements, expected " + what +
                                                 std::to_string(expected) + " elements");
}

std::unexpected<ReadError> not_a_record(const Value& found, std::string_view name) {
    return wrong_type(found, name.empty() ? std::string("an object or an array")
                                          : "struct " + std::string(name));
}

// Matches an object's members to the record's names and stops at the first failure. On entry seen
// must be all false, with one entry per name; order and values need room for as many. With names
// a, b, c and members c, a, it leaves order as 2, 0, count as 2 and only b unseen. The values
// point into the object, so its member list must not change while they are in use.
ObjectScan scan_object(Value::Object& object, std::span<const std::string_view> names,
                       Unknown unknown, std::string_view skip, std::span<bool> seen,
                       std::span<std::size_t> order, std::span<Value*> values) {
    ObjectScan scan;
    std::vector<std::string_view> ignored;
    for (auto& member : object) {
        // A member with the skipped key is neither unknown nor a duplicate here, however often it
        // occurs.
        if (!skip.empty() && member.key == skip) continue;
        // The number of names is no valid index, so it stands for "not found".
        std::size_t index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == member.key) {
                index = i;
                break;
            }
        }
        if (index == names.size()) {
            if (unknown == Unknown::rejected) {
                scan.failure = unknown_field(member.key, names);
                return scan;
            }
            // Ignored members still may not repeat, so their keys are remembered too. The views
            // point at the keys inside the object.
            for (const auto name : ignored) {
                if (name == member.key) {
                    scan.failure = fail(ReadFailure::duplicate_field, quoted_key(member.key));
                    return scan;
                }
            }
            ignored.push_back(member.key);
            continue;
        }
        if (seen[index]) {
            scan.failure = fail(ReadFailure::duplicate_field, quoted_key(member.key));
            return scan;
        }
        seen[index] = true;
        // Recorded in the order of the input, which may differ from the order of the names.
        order[scan.count] = index;
        values[scan.count] = &member.value;
        ++scan.count;
    }
    return scan;
}

// Returns the index of the first required field that was not seen, or the number of fields when
// none is missing. Unseen optional fields are marked in fill for a default; after an early return,
// fill covers only the fields before the missing one.
std::size_t missing_defaults(std::span<const bool> seen, std::span<const bool> required,
                             std::span<bool> fill) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i]) continue;
        if (required[i]) return i;
        fill[i] = true;
    }
    return seen.size();
}

// Finds which variant a tagged value names and returns its index in names. An object carries the
// tag as a member at any position, an array as its first element. Both pointers null means that
// the value is neither, which is a type error.
std::expected<std::size_t, ReadError> tagged_shape(const Value& v, const Value::Object* object,
                                                   const Value::Array* array,
                                                   std::string_view tag,
                                                   std::span<const std::string_view> names) {
    const Value* tag_value = nullptr;
    if (object) {
        for (const auto& member : *object) {
            // The loop goes on after a match, so that a second tag is refused instead of being
            // ignored.
            if (member.key != tag) continue;
            if (tag_value) return fail(ReadFailure::duplicate_field, "`" + std::string(tag) + "`");
            tag_value = &member.value;
        }
        if (!tag_value) return fail(ReadFailure::missing_field, "`" + std::string(tag) + "`");
    } else if (array) {
        if (array->empty())
            return fail(ReadFailure::invalid_length, "expected the tag first, found no elements");
        tag_value = &array->front();
    } else {
        return wrong_type(v, "an object or an array");
    }
    const std::string* name = tag_value->string();
    if (!name) {
        auto failure = wrong_type(*tag_value, "a string");
        // Adds the tag to the error's path. inside returns the error itself, so the wrapper is
        // kept in a variable and returned afterwards.
        failure.error().inside(tag);
        return failure;
    }
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) index = i;
    }
    if (index == names.size()) {
        auto failure = fail(ReadFailure::invalid_value,
                            "unknown variant, expected one of " + listed_names(names));
        failure.error().inside(tag);
        return failure;
    }
    return index;
}

// Gives the field indices in the byte order of their keys, with the number of names standing for
// the tag. Names b, a and the tag "kind" give 1, 0, 2: a, b, kind.
std::vector<std::size_t> sorted_keys(std::span<const std::string_view> names,
                                     std::string_view tag) {
    const std::size_t n = names.size();
    // The keys by index, the tag last (a record may have no fields at all).
    std::vector<std::string_view> keys(names.begin(), names.end());
    // Makes keys[n] valid for the comparison below, where n is the tag's index.
    keys.push_back(tag);
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < n; ++i) indices.push_back(i);
    // An empty tag means there is none, and a tag that is also a field name is left out so that
    // its key does not appear twice.
    if (!tag.empty() && std::find(names.begin(), names.end(), tag) == names.end())
        indices.push_back(n);
    // Sorts the indices and not the keys, so the caller can still tell which field each position
    // belongs to.
    std::sort(indices.begin(), indices.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return indices;
}

}  // namespace torvi::json::detail
