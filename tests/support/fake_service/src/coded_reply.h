#pragma once
// The service's refusals: a status with a body that holds only the refusal's code. Internal.

#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

inline Reply coded(int status, std::string_view code) {
    return Reply::json(status, nlohmann::json{{"code", code}}.dump());
}

// 409 with the precondition's code.
inline Reply conflict(std::string_view code) { return coded(409, code); }

}  // namespace torvi::testing
