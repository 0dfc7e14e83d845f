#pragma once
// Native file and folder pickers: what the caller asks for and what the picker answers.
// Plain data: any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torvi::platform {

struct PickerFilter {
    std::string name;                     // shown to the user, e.g. "PNG or JPEG images"
    std::vector<std::string> extensions;  // without the dot, e.g. "png"
};

struct PickerRequest {
    enum class Kind { file, files, folder };
    Kind kind = Kind::file;
    std::string title;
    std::vector<PickerFilter> filters;
};

struct PickerCancelled {
    bool operator==(const PickerCancelled&) const = default;
};
// The user chose something that has no path on this computer: `chosen` entries in all, local or
// not, for a caller whose limit on their number speaks first.
struct PickerNotLocal {
    std::size_t chosen = 1;
    bool operator==(const PickerNotLocal&) const = default;
};

// The picker's answer. When the picker gives none at all (the window is gone, the application
// ends while it is open), the one-shot channel's receiver gets none.
using PickerAnswer = std::variant<PickerCancelled, std::vector<std::filesystem::path>, PickerNotLocal>;

// Test builds only: answers in place of the native dialog, which WebDriver cannot drive; none
// stands for "no answer".
using ScriptedPicker = std::function<std::optional<PickerAnswer>(const PickerRequest&)>;

}  // namespace torvi::platform
