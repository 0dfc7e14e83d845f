#include "torvi/platform/page_painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "torvi/testing/temp_directory.h"

namespace torvi::platform {
namespace {

TEST(PagePainting, OpenGlIsSoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
    struct Case {
        const char* node;  // the file under the device folder, or null for no folder
        const char* always_software;
        bool software;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},       // no device folder at all, as in a container
        {"card0", nullptr, true},       // a display device without a render node
        {"renderD128", nullptr, false},
        {"renderD128", "1", true},
        {"renderD128", "true", true},
        {"renderD128", "Yes", true},
        {"renderD128", "y", true},
        {"renderD128", "0", false},
        {"renderD128", "false", false},
        {"renderD128", "", false},
        {"renderD128", "2", false},     // Mesa reads only its true words as true
        {nullptr, "0", true},           // saying no does not make a GPU
    };
    for (const Case& c : cases) {
        testing::TempDirectory scratch;
        const auto dri = scratch.path() / "dri";
        if (c.node) {
            std::filesystem::create_directory(dri);
            testing::write_file(dri / c.node, "");
        }
        EXPECT_EQ(opengl_is_software(dri, c.always_software), c.software)
            << (c.node ? c.node : "(no folder)") << " with "
            << (c.always_software ? c.always_software : "(unset)");
    }
}

TEST(PagePainting, AChoiceAlreadyInTheEnvironmentStays) {
    constexpr const char* name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    const char* before = std::getenv(name);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv(name, "0", 1);
    paint_pages_on_the_processor_without_a_gpu();
    EXPECT_STREQ(std::getenv(name), "0");
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace
}  // namespace torvi::platform
