#include "torvi_media/bounded_output.h"

#include <cstdint>

namespace torvi_media {

std::expected<void, MediaError> BoundedOutput::write(std::string_view bytes) {
    const std::size_t held = bytes_.size();
    // Saturating: a size that would wrap counts as past any limit.
    const std::size_t total =
        bytes.size() > SIZE_MAX - held ? SIZE_MAX : held + bytes.size();
    if (total > limit_) return std::unexpected(MediaError(codes::image_output_limit));
    bytes_.append(bytes);
    return {};
}

}  // namespace torvi_media
