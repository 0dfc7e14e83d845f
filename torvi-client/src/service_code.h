#pragma once
// The error code of a refusal from the workspace service, read the one way every feature reads
// it: a top-level "code" decides when the key is there, whatever its type; otherwise
// "/error/code". Only text is a code. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/value.h"

namespace torvi_client {

std::optional<std::string> service_code(const nlohmann::json& body);

// True when either place holds exactly this code, the top-level "code" or "/error/code": the
// rule of the refusals that look for one code wherever the service put it.
bool names_code(const nlohmann::json& body, std::string_view code);

// The same on the strict tree, whose members are read as an in-memory value keeps them: the
// last of repeated keys.
std::optional<std::string> service_code(const torvi::json::Value& body);

}  // namespace torvi_client
