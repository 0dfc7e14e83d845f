// Compact JSON writing with the system's escapes, into any sink.
// Strings: \" and \\, \b \t \n \f \r, other characters below U+0020 as
// lower-case \u00xx, everything else (U+007F, "/", non-ASCII) as raw bytes.
// A sink is any type with append(std::string_view) and append(char):
// StringSink builds the text, CountingSink only measures it, so a size limit
// is checked in one pass without holding the text.
// Pure functions: any thread; a sink belongs to one writer at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/value.h"

namespace torvi::json {

class StringSink {
  public:
    void append(std::string_view bytes) { text_.append(bytes); }
    void append(char byte) { text_.push_back(byte); }
    std::string& text() { return text_; }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

class CountingSink {
  public:
    void append(std::string_view bytes) { bytes_ += bytes.size(); }
    void append(char) { ++bytes_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    std::uint64_t bytes_ = 0;
};

// A quoted, escaped JSON string.
template <class Sink>
void write_string(Sink& sink, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    sink.append('"');
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        sink.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
            case '"':
                sink.append(std::string_view("\\\""));
                break;
            case '\\':
                sink.append(std::string_view("\\\\"));
                break;
            case '\b':
                sink.append(std::string_view("\\b"));
                break;
            case '\t':
                sink.append(std::string_view("\\t"));
                break;
            case '\n':
                sink.append(std::string_view("\\n"));
                break;
            case '\f':
                sink.append(std::string_view("\\f"));
                break;
            case '\r':
                sink.append(std::string_view("\\r"));
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
                sink.append(std::string_view(escape, sizeof escape));
            }
        }
    }
    sink.append(text.substr(run));
    sink.append('"');
}

template <class Sink>
void write_integer(Sink& sink, std::int64_t number) {
    sink.append(std::string_view(std::to_string(number)));
}
template <class Sink>
void write_integer(Sink& sink, std::uint64_t number) {
    sink.append(std::string_view(std::to_string(number)));
}

// A parsed value, members in their stored order (duplicates included).
template <class Sink>
void write_value(Sink& sink, const Value& value) {
    value.visit(
        [&](const auto& held) {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, std::nullptr_t>) {
                sink.append(std::string_view("null"));
            } else if constexpr (std::is_same_v<H, bool>) {
                sink.append(std::string_view(held ? "true" : "false"));
            } else if constexpr (std::is_same_v<H, std::int64_t> ||
                                 std::is_same_v<H, std::uint64_t>) {
                write_integer(sink, held);
            } else if constexpr (std::is_same_v<H, Float>) {
                sink.append(std::string_view(held.lexeme));
            } else if constexpr (std::is_same_v<H, std::string>) {
                write_string(sink, held);
            } else if constexpr (std::is_same_v<H, Value::Array>) {
                sink.append('[');
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (i) sink.append(',');
                    write_value(sink, held[i]);
                }
                sink.append(']');
            } else {
                sink.append('{');
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (i) sink.append(',');
                    write_string(sink, held[i].key);
                    sink.append(':');
                    write_value(sink, held[i].value);
                }
                sink.append('}');
            }
        });
}

// An nlohmann value, keys in its own (sorted) order: the value form's text.
template <class Sink>
void write_value(Sink& sink, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            sink.append(std::string_view("null"));
            return;
        case nlohmann::json::value_t::boolean:
            sink.append(std::string_view(value.get<bool>() ? "true" : "false"));
            return;
        case nlohmann::json::value_t::number_integer:
            write_integer(sink, value.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            write_integer(sink, value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            sink.append(std::string_view(value.dump()));
            return;
        case nlohmann::json::value_t::string:
            write_string(sink, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            sink.append('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) sink.append(',');
                first = false;
                write_value(sink, element);
            }
            sink.append(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            sink.append('{');
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) sink.append(',');
                first = false;
                write_string(sink, key);
                sink.append(':');
                write_value(sink, element);
            }
            sink.append('}');
            return;
        }
        case nlohmann::json::value_t::binary:
            sink.append(std::string_view("null"));
            return;
    }
}

std::string dump(const Value& value);
// Compact text of an in-memory value with the system's escapes; for a record's
// value form this is the text that content hashes are computed over.
std::string dump(const nlohmann::json& value);

}  // namespace torvi::json
