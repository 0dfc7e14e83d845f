/*
 * Checks image comments and the metadata of their images, returning the code of the first rule
 * that fails. ImageComment::validate runs ImageMetadata::validate on its images in order and
 * passes a failure on unchanged. Only the described values are checked, not image bytes.
 */
#include "torvi_tasks/attachments/image_records.h"

#include <set>

#include "torvi/crypto/sha256.h"
#include "torvi/text/rules.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/attachments/image_codes.h"

namespace torvi_tasks::attachments {

// Printing the parsed value and comparing it with the input admits one spelling per identifier,
// which lets the duplicate check below compare plain text. The nil UUID is refused.
bool uuid(std::string_view text) {
    const auto parsed = torvi::uuid::parse(text);
    if (!parsed || *parsed == torvi::uuid::Uuid{}) return false;
    return torvi::uuid::to_text(*parsed) == text;
}

bool safe_text(std::string_view text) {
    return torvi::text::multiline(text, max_caption_bytes, torvi::text::Blank::allowed);
}

std::expected<void, std::string_view> ImageMetadata::validate() const {
    if (!uuid(id) || media_version != 1 || mime_type != "image/png")
        return std::unexpected(codes::invalid_image_metadata);
    if (!torvi::crypto::is_sha256_hex(sha256)) return std::unexpected(codes::invalid_image_hash);
    if (byte_length < 1 || byte_length > max_image_bytes)
        return std::unexpected(codes::image_too_large);
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and pass the limit.
    const std::uint64_t pixels = std::uint64_t{width} * std::uint64_t{height};
    if (width < 1 || height < 1 || pixels > max_image_pixels)
        return std::unexpected(codes::image_pixel_limit);
    if (!safe_text(caption)) return std::unexpected(codes::invalid_image_caption);
    return {};
}

std::expected<void, std::string_view> ImageComment::validate() const {
    if (!uuid(task_id) || task_version < 1) return std::unexpected(codes::invalid_task_anchor);
    if (!torvi::text::multiline(body, max_body_bytes, torvi::text::Blank::refused))
        return std::unexpected(codes::invalid_image_comment_body);
    if (images.empty() || images.size() > max_images)
        return std::unexpected(codes::invalid_image_count);
    // Holds views into the images' own ids, so images must stay unchanged while the set is in use.
    std::set<std::string_view> seen;
    for (const auto& image : images) {
        if (auto valid = image.validate(); !valid) return valid;
        if (!seen.insert(image.id).second) return std::unexpected(codes::duplicate_image_id);
    }
    // A manual origin has nothing to check here.
    if (const auto* agent = std::get_if<ImageOrigin::Agent>(&origin.kind)) {
        if (!uuid(agent->binding_id) || agent->binding_generation < 1)
            return std::unexpected(codes::invalid_image_origin);
    }
    return {};
}

}  // namespace torvi_tasks::attachments
