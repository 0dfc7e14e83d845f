/*
 * Reads a JSON value as a signed 64-bit integer, or gives nothing if it is no integer or does not
 * fit.
 */
#include "torvi/json/integer.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace torvi::json {

std::optional<std::int64_t> as_integer(const nlohmann::json& value) {
    // Tested first because is_number_integer is also true for unsigned values, which would then
    // skip the range check.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace torvi::json
