// The upload frame of one image comment: "TORIMG01", the header length H as
// 4 big-endian bytes, the comment's text form (H bytes, at most 32,768), then
// each image's PNG bytes in the order of the comment's images, with nothing
// between or after them. The checks are structural: neither operation hashes
// or parses the images. A failure is one code (image_codes.h, or a validation
// code of the comment) and leaves no partial output. Pure: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_tasks/attachments/image_records.h"

namespace torvi_tasks::attachments {

inline constexpr std::string_view frame_magic = "TORIMG01";
inline constexpr std::size_t frame_prefix_bytes = 12;
inline constexpr std::size_t max_frame_header_bytes = 32'768;
// The fixed part, the largest header and four images of the largest size.
inline constexpr std::size_t max_frame_bytes =
    frame_prefix_bytes + max_frame_header_bytes + max_images * max_image_bytes;

struct ImageFrame {
    ImageComment comment;
    // One byte string per entry of comment.images, in the same order.
    std::vector<std::string> image_bytes;

    bool operator==(const ImageFrame&) const = default;

    // The frame's bytes, built in one allocation of their final size; or the
    // comment's validation code, "image_frame_length_mismatch" (count or a
    // length that differs from its byte_length), "invalid_image_metadata" or
    // "image_metadata_too_large".
    std::expected<std::string, std::string_view> encode() const;

    // The comment (strict reader, JSON white space allowed around it) and a
    // copy of each image; or "image_frame_too_large", "invalid_image_frame",
    // "image_metadata_too_large", "image_frame_length_mismatch",
    // "invalid_image_metadata" or the comment's validation code.
    static std::expected<ImageFrame, std::string_view> decode(std::string_view bytes);
};

}  // namespace torvi_tasks::attachments
