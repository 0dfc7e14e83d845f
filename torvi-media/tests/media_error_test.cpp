/*
 * Pins the full list of media error codes, in order, and checks that an error made from one code
 * shows exactly that code's text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "torvi_media/media_error.h"

namespace {

TEST(MediaError, EveryCodeOnceAndShownAlone) {
    const std::vector<std::string_view> expected = {
        "unsupported_image_type",
        "corrupt_image",
        "animated_image_not_supported",
        "image_metadata_not_stripped",
        "corrupt_or_excessive_image",
        "image_pixel_limit",
        "corrupt_image_metadata",
        "image_allocation_limit",
        "image_too_large",
        "image_output_limit",
        "normalized_image_too_large",
        "image_not_normalized",
        "image_dimension_mismatch",
        "image_content_mismatch",
        "invalid_image_path",
        "image_path_outside_assignment",
        "image_file_unavailable",
        "image_path_changed",
        "image_file_not_regular",
        "image_path_not_safe",
    };
    // Vector equality compares length, order and content, so a code that is added, dropped,
    // repeated or moved in codes::all fails here until the expected list is changed to match.
    EXPECT_EQ(std::vector<std::string_view>(torvi_media::codes::all.begin(),
                                            torvi_media::codes::all.end()),
              expected);
    const torvi_media::MediaError error(torvi_media::codes::corrupt_image);
    std::ostringstream shown;
    // Streaming must add no prefix or detail to the code.
    shown << error;
    EXPECT_EQ(shown.str(), "corrupt_image");
    EXPECT_EQ(error.text(), "corrupt_image");
}

}  // namespace
