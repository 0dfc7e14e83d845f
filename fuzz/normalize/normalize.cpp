// Fuzz target for normalisation: an accepted image comes out as a strict PNG
// that passes the served-image check with its own metadata, normalises again
// to the same bytes, and has a thumbnail unless the thumbnail is too large.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../decoded_checks.h"
#include "torvi_media/normalize.h"
#include "torvi_media/png_chunks.h"
#include "torvi_media/served_image.h"
#include "torvi_media/thumbnail.h"
#include "../fuzz_target.h"

namespace normalize_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    using fuzz_checks::check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto normalized = torvi_media::normalize_image(bytes);
    if (!normalized) {
        check(!normalized.error().code().empty());
        return 0;
    }
    check(!normalized->png.empty() && normalized->png.size() <= torvi_media::max_normalized_bytes);
    check(torvi_media::png_chunks(normalized->png, true).has_value());
    const torvi_tasks::attachments::ImageMetadata metadata{
        "0b3f8a4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b", 1, normalized->sha256,   "image/png",
        normalized->png.size(),                 normalized->width, normalized->height, ""};
    check(torvi_media::validate_normalized_image(normalized->png, metadata).has_value());
    const auto again = torvi_media::normalize_image(normalized->png);
    check(again.has_value() && *again == *normalized);
    const auto thumbnail = torvi_media::thumbnail_png(normalized->png);
    check(thumbnail.has_value() || thumbnail.error() == "normalized_image_too_large");
    return 0;
}

}  // namespace normalize_fuzz
