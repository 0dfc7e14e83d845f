#pragma once
// The ten tools the MCP server offers an agent: what `tools/list` shows of
// them (names, descriptions, input schemas, the one annotation) and the
// argument check that runs before a call leaves the process. A validated
// call becomes one bridge exchange: the operation word is the tool's name,
// the payload the arguments as they came, under the tool's deadline.
// Pure functions over constant tables: any thread.

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/value.h"

namespace torvi_bridge::protocol {

// The `tools/list` entries in their fixed order, built afresh on every call.
nlohmann::json tools();

// One entry without `annotations`: {description, inputSchema, name}, the
// schema closed with `additionalProperties` false.
nlohmann::json tool_schema(std::string_view name, std::string_view description,
                           nlohmann::json properties, nlohmann::json required);

// Whether `arguments` (as read, number classes and repeated keys visible) is
// a call of the tool `name`: stricter than the advertised schema, lengths in
// UTF-8 bytes.
bool tool_arguments(std::string_view name, const torvi::json::Value& arguments);

// How long the bridge exchange of a known tool may take, counted from the
// moment its arguments passed; none for an unknown name.
std::optional<std::chrono::milliseconds> tool_deadline(std::string_view name);

// Whether the tool's result carries an image transfer to verify and attach.
bool tool_returns_image(std::string_view name);

}  // namespace torvi_bridge::protocol
