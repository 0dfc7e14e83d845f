// The snake_case codes of image comments and their upload frame: the
// validation codes of the records and the frame's own structural codes. One
// constant each, and `all` lists every one, so callers and tests compare them
// exactly. Constants: any thread.
#pragma once

#include <array>
#include <string_view>

namespace torvi_tasks::attachments::codes {

// Validation of ImageMetadata and ImageComment, in the order of their rules.
inline constexpr std::string_view invalid_image_metadata = "invalid_image_metadata";
inline constexpr std::string_view invalid_image_hash = "invalid_image_hash";
inline constexpr std::string_view image_too_large = "image_too_large";
inline constexpr std::string_view image_pixel_limit = "image_pixel_limit";
inline constexpr std::string_view invalid_image_caption = "invalid_image_caption";
inline constexpr std::string_view invalid_task_anchor = "invalid_task_anchor";
inline constexpr std::string_view invalid_image_comment_body = "invalid_image_comment_body";
inline constexpr std::string_view invalid_image_count = "invalid_image_count";
inline constexpr std::string_view duplicate_image_id = "duplicate_image_id";
inline constexpr std::string_view invalid_image_origin = "invalid_image_origin";

// The upload frame.
inline constexpr std::string_view invalid_image_frame = "invalid_image_frame";
inline constexpr std::string_view image_frame_too_large = "image_frame_too_large";
inline constexpr std::string_view image_metadata_too_large = "image_metadata_too_large";
inline constexpr std::string_view image_frame_length_mismatch = "image_frame_length_mismatch";

inline constexpr std::array<std::string_view, 10> validation = {
    invalid_image_metadata,     invalid_image_hash,    image_too_large,
    image_pixel_limit,          invalid_image_caption, invalid_task_anchor,
    invalid_image_comment_body, invalid_image_count,   duplicate_image_id,
    invalid_image_origin,
};

inline constexpr std::array<std::string_view, 4> frame = {
    invalid_image_frame,
    image_frame_too_large,
    image_metadata_too_large,
    image_frame_length_mismatch,
};

}  // namespace torvi_tasks::attachments::codes
