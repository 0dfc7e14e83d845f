#pragma once
// Reading a command's argument record, with one sentence that names the command, the key and
// the reason. Pure: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "torvi/json/record.h"

namespace torvi::shell::commands {

// How a scalar or list argument is named in a refusal; empty for records, whose own reader
// says what was wrong.
template <class T>
constexpr std::string_view expected_form() {
    if constexpr (json::is_optional_v<T>) {
        return expected_form<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a string";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "an integer";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "true or false";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return "a list of strings";
    } else {
        return {};
    }
}

// The expected form of the argument `key` of `Args`.
template <class Args>
std::string_view expected_form_of(std::string_view key) {
    std::string_view form;
    std::apply(
        [&](const auto&... f) {
            ((f.name == key
                  ? (form = expected_form<typename std::decay_t<decltype(f)>::member_type>(), 0)
                  : 0),
             ...);
        },
        Args::json_fields().list);
    return form;
}

// The sentence for a failed read of `Args`.
template <class Args>
std::string argument_failure(std::string_view command, const json::ReadError& error) {
    const std::string prefix = "Command " + std::string(command) + ": ";
    if (error.location.empty()) {
        if (error.failure == json::ReadFailure::missing_field) {
            std::string key = error.detail;
            if (key.size() >= 2 && key.front() == '`' && key.back() == '`')
                key = key.substr(1, key.size() - 2);
            return prefix + "argument " + key + " is missing.";
        }
        return prefix + "the arguments could not be read: " + error.message() + ".";
    }
    const std::string key = error.location.substr(0, error.location.find_first_of(".["));
    if (const auto form = expected_form_of<Args>(key); !form.empty())
        return prefix + "argument " + key + " must be " + std::string(form) + ".";
    json::ReadError inner = error;
    inner.location.erase(0, key.size());
    if (!inner.location.empty() && inner.location.front() == '.') inner.location.erase(0, 1);
    return prefix + "argument " + key + " is invalid: " + inner.message() + ".";
}

}  // namespace torvi::shell::commands
