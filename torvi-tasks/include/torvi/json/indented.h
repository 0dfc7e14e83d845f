// Indented JSON writing, beside the compact writer of write.h and with its escapes: two spaces
// per level, `"key": value`, one member or element per line, `{}` and `[]` when empty, keys in
// the value's own (sorted, so ascending byte) order and no final line feed. For files that a
// person may read and that a program reads back. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/write.h"

namespace torvi::json {

template <class Sink>
void write_indented(Sink& sink, const nlohmann::json& value, std::size_t depth = 0) {
    const auto newline = [&](std::size_t level) {
        sink.append('\n');
        for (std::size_t i = 0; i < level; ++i) sink.append(std::string_view("  "));
    };
    if (value.is_array() && !value.empty()) {
        sink.append('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) sink.append(',');
            first = false;
            newline(depth + 1);
            write_indented(sink, element, depth + 1);
        }
        newline(depth);
        sink.append(']');
    } else if (value.is_object() && !value.empty()) {
        sink.append('{');
        bool first = true;
        for (const auto& [key, element] : value.items()) {
            if (!first) sink.append(',');
            first = false;
            newline(depth + 1);
            write_string(sink, key);
            sink.append(std::string_view(": "));
            write_indented(sink, element, depth + 1);
        }
        newline(depth);
        sink.append('}');
    } else {
        write_value(sink, value);
    }
}

std::string dump_indented(const nlohmann::json& value);

}  // namespace torvi::json
