// Equality of in-memory JSON values that keeps number kinds apart: nlohmann's
// own `==` holds 3 equal to 3.0, which lets a service reply pass a check that
// expects an integer. Every comparison of a reply with expected state uses
// this one. Pure: any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace torvi::json {

// How a member present on one side and absent on the other compares.
enum class Missing {
    distinct,  // never equal
    as_null,   // equal when the present member is null
};

// A number written with a fraction or an exponent never equals an integer
// (3 != 3.0); a signed and an unsigned integer of one value are equal;
// strings compare byte for byte, arrays element by element, objects member
// by member in any order. `missing` applies at every level of nesting.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b,
                  Missing missing = Missing::distinct);

}  // namespace torvi::json
