/*
 * Has WebKit paint pages on the processor where OpenGL would run in software: when
 * LIBGL_ALWAYS_SOFTWARE reads as true or /dev/dri shows no render node. A value already in the
 * environment for WebKit's setting stays.
 */
#include "torvi/platform/page_painting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace torvi::platform {

namespace {

bool has_render_node(const std::filesystem::path& dri) {
    // With an error code nothing throws for a missing or unreadable directory; it counts as having
    // no render node.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dri, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

// Mesa's reading of a true value; anything else is false.
bool mesa_true(const char* value) {
    if (value == nullptr) return false;
    std::string lower(value);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // "TRUE" matches once lowered; "on" and "2" do not.
    constexpr std::array<std::string_view, 4> yes{"1", "true", "yes", "y"};
    return std::ranges::find(yes, lower) != yes.end();
}

}  // namespace

bool opengl_is_software(const std::filesystem::path& dri, const char* always_software) {
    return mesa_true(always_software) || !has_render_node(dri);
}

void paint_pages_on_the_processor_without_a_gpu() {
    if (opengl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")))
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
}

}  // namespace torvi::platform
