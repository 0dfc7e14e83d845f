/*
 * Takes a whole image file in memory, checks its size, and hands it to the PNG or JPEG decoder by
 * its first bytes.
 */
#include "torvi_media/decode.h"

#include "decoder_memory.h"
#include "decoders.h"
#include "png_walk.h"
#include "torvi_media/limits.h"

namespace torvi_media {

namespace detail {

std::expected<void, MediaError> check_header_limits(std::uint32_t width, std::uint32_t height,
                                                    SampleLayout layout) {
    // Widened before multiplying: in 32 bits 65,536 × 65,536 would wrap to 0 and pass the maximum.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (width < 1 || height < 1 || pixels > max_pixels)
        return std::unexpected(MediaError(codes::image_pixel_limit));
    // At 4 bytes a pixel, 20,000,000 pixels make exactly 80,000,000 bytes and pass; at 8 bytes,
    // 10,000,000 pixels are the most.
    if (pixels * bytes_per_pixel(layout) > max_decoder_bytes)
        return std::unexpected(MediaError(codes::image_allocation_limit));
    return {};
}

}  // namespace detail

std::expected<DecodedImage, MediaError> decode(std::string_view bytes, bool png_only) {
    // Stands before the first check, so a refused input also resets this thread's high-water mark.
    const detail::DecoderMemory accounting;
    if (bytes.empty() || bytes.size() > max_input_bytes)
        return std::unexpected(MediaError(codes::image_too_large));
    const bool png = bytes.starts_with(detail::png_signature);
    const bool jpeg = bytes.starts_with("\xFF\xD8\xFF");
    if (png) {
        auto chunks = detail::walk_png(bytes, png_only);
        if (!chunks) return std::unexpected(chunks.error());
        return detail::decode_png(*chunks);
    }
    if (jpeg && !png_only) return detail::decode_jpeg(bytes);
    return std::unexpected(MediaError(codes::unsupported_image_type));
}

}  // namespace torvi_media
