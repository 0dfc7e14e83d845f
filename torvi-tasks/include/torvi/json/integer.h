// The integer test of an in-memory JSON value, as the rules over service rows
// use it: nlohmann calls 4.0 a number and holds large values unsigned, so
// neither its kind test nor a conversion alone says whether a value is a
// signed 64-bit integer. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace torvi::json {

// The value when it is a JSON integer within the signed 64-bit range: 4.0,
// 9223372036854775808 and "4" are none.
std::optional<std::int64_t> as_integer(const nlohmann::json& value);

}  // namespace torvi::json
