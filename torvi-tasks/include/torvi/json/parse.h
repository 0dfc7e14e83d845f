// The strict JSON text reader and the bridge to in-memory nlohmann values.
// parse: exactly one value, nothing after it but white space, valid UTF-8, no
// lone surrogates, no byte order mark, at most `max_depth` (or the given
// limit) nested arrays and objects; object members stay in input order with
// duplicates visible.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvi/json/error.h"
#include "torvi/json/value.h"

namespace torvi::json {

// Deeper input fails, so later recursive copies and writes stay bounded.
inline constexpr std::size_t max_depth = 128;

// `depth_limit`: how many levels of nested arrays and objects are accepted.
Read<Value> parse(std::string_view text, std::size_t depth_limit = max_depth);

// A member repeated in one object: the last one kept, as an in-memory value holds it, or the
// whole text refused.
enum class Repeated { keep_last, refuse };

// The same strict reader building an in-memory value straight away: it accepts exactly what
// `parse` accepts and gives what to_nlohmann(*parse(text)) gives (repeated members keep the
// last unless refused), without the intermediate tree. Its failures carry no position.
Read<nlohmann::json> parse_nlohmann(std::string_view text, std::size_t depth_limit = max_depth,
                                    Repeated repeated = Repeated::keep_last);

// An in-memory value (a service reply, command arguments): it holds each key
// once, having kept the last of repeated members. Fails only beyond max_depth.
Read<Value> from_nlohmann(const nlohmann::json& value);

// Objects keep the last of repeated members, as an in-memory value does.
nlohmann::json to_nlohmann(const Value& value);

}  // namespace torvi::json
