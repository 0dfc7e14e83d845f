// A failure of image decoding, normalisation or file reading: exactly one
// code, a fixed snake_case text, which is also its whole display form. Every
// code is a constant below and listed once in `codes::all`. Plain value:
// any thread.
#pragma once

#include <array>
#include <ostream>
#include <string_view>

namespace torvi_media {

namespace codes {

inline constexpr std::string_view unsupported_image_type = "unsupported_image_type";
inline constexpr std::string_view corrupt_image = "corrupt_image";
inline constexpr std::string_view animated_image_not_supported = "animated_image_not_supported";
inline constexpr std::string_view image_metadata_not_stripped = "image_metadata_not_stripped";
inline constexpr std::string_view corrupt_or_excessive_image = "corrupt_or_excessive_image";
inline constexpr std::string_view image_pixel_limit = "image_pixel_limit";
inline constexpr std::string_view corrupt_image_metadata = "corrupt_image_metadata";
inline constexpr std::string_view image_allocation_limit = "image_allocation_limit";
inline constexpr std::string_view image_too_large = "image_too_large";
inline constexpr std::string_view image_output_limit = "image_output_limit";
inline constexpr std::string_view normalized_image_too_large = "normalized_image_too_large";
inline constexpr std::string_view image_not_normalized = "image_not_normalized";
inline constexpr std::string_view image_dimension_mismatch = "image_dimension_mismatch";
inline constexpr std::string_view image_content_mismatch = "image_content_mismatch";
// Reading an explicitly named file.
inline constexpr std::string_view invalid_image_path = "invalid_image_path";
inline constexpr std::string_view image_path_outside_assignment = "image_path_outside_assignment";
inline constexpr std::string_view image_file_unavailable = "image_file_unavailable";
inline constexpr std::string_view image_path_changed = "image_path_changed";
inline constexpr std::string_view image_file_not_regular = "image_file_not_regular";
inline constexpr std::string_view image_path_not_safe = "image_path_not_safe";

inline constexpr std::array<std::string_view, 20> all = {
    unsupported_image_type,
    corrupt_image,
    animated_image_not_supported,
    image_metadata_not_stripped,
    corrupt_or_excessive_image,
    image_pixel_limit,
    corrupt_image_metadata,
    image_allocation_limit,
    image_too_large,
    image_output_limit,
    normalized_image_too_large,
    image_not_normalized,
    image_dimension_mismatch,
    image_content_mismatch,
    invalid_image_path,
    image_path_outside_assignment,
    image_file_unavailable,
    image_path_changed,
    image_file_not_regular,
    image_path_not_safe,
};

}  // namespace codes

class MediaError {
  public:
    // `code` is one of the constants above (static text).
    constexpr explicit MediaError(std::string_view code) : code_(code) {}

    constexpr std::string_view code() const { return code_; }
    // The display form: the code alone.
    constexpr std::string_view text() const { return code_; }

    friend bool operator==(const MediaError&, const MediaError&) = default;
    friend bool operator==(const MediaError& error, std::string_view code) {
        return error.code_ == code;
    }
    friend std::ostream& operator<<(std::ostream& out, const MediaError& error) {
        return out << error.code_;
    }

  private:
    std::string_view code_;
};

}  // namespace torvi_media
