/*
 * Turns encoded image bytes, or an image already decoded, into a PNG with its hash and size; both
 * entries meet at the encoding step, and the first error is handed on unchanged.
 */
#include "torvi_media/normalize.h"

#include "torvi/crypto/sha256.h"
#include "torvi_media/decode.h"
#include "torvi_media/encode.h"

namespace torvi_media {

std::expected<NormalizedImage, MediaError> normalize_image(std::string_view bytes) {
    auto image = decode(bytes, false);
    if (!image) return std::unexpected(image.error());
    return normalize_decoded(*image);
}

std::expected<NormalizedImage, MediaError> normalize_decoded(const DecodedImage& image) {
    auto png = encode(image, max_normalized_bytes);
    if (!png) return std::unexpected(png.error());
    NormalizedImage normalized{std::move(*png), {}, image.width, image.height};
    // Hashes the string now held by the result, because png has been moved from.
    normalized.sha256 = torvi::crypto::sha256_hex(normalized.png);
    return normalized;
}

}  // namespace torvi_media
