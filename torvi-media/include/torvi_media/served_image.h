// The check of an image served by the workspace service before it is shown
// or cached: its metadata valid, its length and SHA-256 those of the
// metadata (both before any decoding), a strict PNG within every limit, the
// metadata's size, and byte for byte what the canonical encoder makes of its
// own pixels. Pure: any thread (callers serialise image work process-wide).
#pragma once

#include <expected>
#include <string_view>

#include "torvi_tasks/attachments/image_records.h"

namespace torvi_media {

// The first failure's code (static text): ImageMetadata::validate's own
// code, "image_content_mismatch", decode's codes, "image_dimension_mismatch",
// "normalized_image_too_large" or "image_not_normalized".
std::expected<void, std::string_view> validate_normalized_image(
    std::string_view bytes, const torvi_tasks::attachments::ImageMetadata& metadata);

}  // namespace torvi_media
