#pragma once
// The answer of a command whose precondition does not hold. Internal.

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

// 409 with the precondition's code.
inline Reply conflict(const char* code) {
    return Reply::json(409, nlohmann::json{{"code", code}}.dump());
}

}  // namespace torvi::testing
