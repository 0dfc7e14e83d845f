/*
 * Checks that the given bytes match their metadata and are exactly what this library's encoder
 * writes. The checks run from cheap comparisons to a full decode and re-encode, and the first one
 * to fail gives the returned code.
 */
#include "torvi_media/served_image.h"

#include "torvi/crypto/sha256.h"
#include "torvi_media/decode.h"
#include "torvi_media/encode.h"
#include "torvi_media/normalize.h"

namespace torvi_media {

std::expected<void, std::string_view> validate_normalized_image(
    std::string_view bytes, const torvi_tasks::attachments::ImageMetadata& metadata) {
    if (auto valid = metadata.validate(); !valid) return valid;
    // Length and digest first: a tampered image is refused without decoding.
    if (bytes.size() != metadata.byte_length ||
        torvi::crypto::sha256_hex(bytes) != metadata.sha256) {
        return std::unexpected(codes::image_content_mismatch);
    }
    const auto image = decode(bytes, true);
    if (!image) return std::unexpected(image.error().code());
    if (image->width != metadata.width || image->height != metadata.height)
        return std::unexpected(codes::image_dimension_mismatch);
    // Equal pixels are not enough: a PNG of the same image compressed another way can pass the
    // checks above and is refused here.
    const auto again = encode(*image, max_normalized_bytes);
    if (!again) return std::unexpected(again.error().code());
    if (*again != bytes) return std::unexpected(codes::image_not_normalized);
    return {};
}

}  // namespace torvi_media
