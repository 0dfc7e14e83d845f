#include "torvi/json/strict_equal.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace torvi::json {
namespace {

using Type = nlohmann::json::value_t;

bool is_integer(const nlohmann::json& value) {
    return value.type() == Type::number_integer || value.type() == Type::number_unsigned;
}

bool same_integer(const nlohmann::json& a, const nlohmann::json& b) {
    // nlohmann keeps non-negative integers read from text as unsigned, but an
    // in-memory value may hold them as signed.
    const bool a_negative = a.type() == Type::number_integer && a.get<std::int64_t>() < 0;
    const bool b_negative = b.type() == Type::number_integer && b.get<std::int64_t>() < 0;
    if (a_negative || b_negative)
        return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// Every member of `from` has its match in `in`.
bool members_match(const nlohmann::json& from, const nlohmann::json& in, Missing missing) {
    for (auto member = from.begin(); member != from.end(); ++member) {
        auto other = in.find(member.key());
        if (other == in.end()) {
            if (missing == Missing::as_null && member.value().is_null()) continue;
            return false;
        }
        if (!strict_equal(member.value(), *other, missing)) return false;
    }
    return true;
}

}  // namespace

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b, Missing missing) {
    if (is_integer(a) && is_integer(b)) return same_integer(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::null:
            return true;
        case Type::boolean:
            return a.get<bool>() == b.get<bool>();
        case Type::number_float:
            return a.get<double>() == b.get<double>();
        case Type::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Type::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!strict_equal(a[i], b[i], missing)) return false;
            return true;
        }
        case Type::object:
            // Both directions: a member only `b` holds must be checked too.
            return members_match(a, b, missing) && members_match(b, a, missing);
        case Type::binary:
            return a == b;
        default:
            // Discarded values (a failed parse) equal nothing, not even each other.
            return false;
    }
}

}  // namespace torvi::json
