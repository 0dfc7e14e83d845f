/*
 * Builds integer nodes, and names, compares and searches the nodes of a JSON tree.
 */
#include "torvi/json/value.h"

namespace torvi::json {

static_assert(sizeof(Value) == 16, "a tree node is one tag and one word");

// Non-negative numbers are held unsigned, so a signed 5 equals an unsigned 5 in operator==, which
// compares the tag too.
Value::Value(std::int64_t i) {
    if (i < 0) {
        data = i;
    } else {
        data = static_cast<std::uint64_t>(i);
    }
}

std::string_view Value::type_name() const {
    static constexpr std::string_view names[] = {"null",   "boolean", "integer", "integer",
                                                 "number", "string",  "array",   "object"};
    return names[data.index()];
}

bool Value::operator==(const Value& other) const {
    return data == other.data;
}

// The last of several equal keys wins, hence no early exit.
const Value* last_member(const Value& value, std::string_view key) {
    const Value::Object* members = value.object();
    if (!members) return nullptr;
    const Value* found = nullptr;
    for (const Member& m : *members)
        if (m.key == key) found = &m.value;
    return found;
}

}  // namespace torvi::json
