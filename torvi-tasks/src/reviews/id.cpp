/*
 * Turns review identifiers into canonical UUID text; anything the UUID parser refuses becomes the
 * single code invalid_review_uuid.
 */
#include "torvi_tasks/reviews/id.h"

#include "torvi/uuid/uuid.h"

namespace torvi_tasks::reviews {

std::expected<std::string, std::string_view> id(std::string_view text) {
    auto canonical = torvi::uuid::canonical(text);
    if (!canonical) return std::unexpected(std::string_view{"invalid_review_uuid"});
    return std::move(*canonical);
}

}  // namespace torvi_tasks::reviews
