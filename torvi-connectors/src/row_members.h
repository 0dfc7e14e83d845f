#pragma once
// Reading the coordinator's JSON rows: whether a row's member is a given text. Any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/value_classes.h"

namespace torvi_connectors::detail {

inline bool text_match(const nlohmann::json& row, std::string_view name, std::string_view text) {
    return torvi::json::text_equals(torvi::json::member(row, name), text);
}

}  // namespace torvi_connectors::detail
