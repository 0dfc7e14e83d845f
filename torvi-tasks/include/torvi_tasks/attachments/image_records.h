// The records of image feedback: one normalised image (ImageMetadata), a
// comment on one task version carrying one to four of them (ImageComment), and
// who publishes it (ImageOrigin). Plain values with the record layer's two
// JSON forms (text form in declaration order, value form with sorted keys);
// reading never validates, `validate` names the first broken rule by its code
// (image_codes.h). Pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_tasks::attachments {

// Limits of one image and one comment.
inline constexpr std::uint64_t max_image_bytes = 5'242'880;
inline constexpr std::uint64_t max_image_pixels = 20'000'000;
inline constexpr std::size_t max_caption_bytes = 512;
inline constexpr std::size_t max_body_bytes = 16'384;
inline constexpr std::size_t max_images = 4;

// A UUID in canonical text (lower case, hyphenated, 36 characters) that is
// not the nil UUID; any version and variant.
bool uuid(std::string_view text);

// At most 512 bytes of valid UTF-8 with no control character but tab, line
// feed and carriage return; the empty text passes.
bool safe_text(std::string_view text);

struct ImageMetadata {
    std::string id;
    std::uint32_t media_version = 0;
    std::string sha256;
    std::string mime_type;
    std::uint64_t byte_length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string caption;

    bool operator==(const ImageMetadata&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &ImageMetadata::id),
                            json::field("media_version", &ImageMetadata::media_version),
                            json::field("sha256", &ImageMetadata::sha256),
                            json::field("mime_type", &ImageMetadata::mime_type),
                            json::field("byte_length", &ImageMetadata::byte_length),
                            json::field("width", &ImageMetadata::width),
                            json::field("height", &ImageMetadata::height),
                            json::field("caption", &ImageMetadata::caption));
    }

    // "invalid_image_metadata", "invalid_image_hash", "image_too_large",
    // "image_pixel_limit" or "invalid_image_caption", the first that applies.
    std::expected<void, std::string_view> validate() const;
};

struct ImageOrigin {
    // The user at the desktop application. Other keys beside "kind" are
    // accepted and ignored on reading.
    struct Manual {
        bool operator==(const Manual&) const = default;
        static constexpr auto json_fields() { return torvi::json::fields().ignoring_unknown(); }
    };
    // A coding agent, through the binding of its conversation to the task.
    struct Agent {
        std::string binding_id;
        std::int64_t binding_generation = 0;
        bool operator==(const Agent&) const = default;
        static constexpr auto json_fields() {
            namespace json = torvi::json;
            return json::fields(json::field("binding_id", &Agent::binding_id),
                                json::field("binding_generation", &Agent::binding_generation));
        }
    };

    std::variant<Manual, Agent> kind;

    static ImageOrigin manual() { return {Manual{}}; }
    static ImageOrigin agent(std::string binding_id, std::int64_t binding_generation) {
        return {Agent{std::move(binding_id), binding_generation}};
    }

    bool operator==(const ImageOrigin&) const = default;

    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &ImageOrigin::kind, "manual", "agent");
    }
};

struct ImageComment {
    std::string task_id;
    std::int64_t task_version = 0;
    std::string body;
    std::vector<ImageMetadata> images;
    ImageOrigin origin;

    bool operator==(const ImageComment&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &ImageComment::task_id),
                            json::field("task_version", &ImageComment::task_version),
                            json::field("body", &ImageComment::body),
                            json::field("images", &ImageComment::images),
                            json::field("origin", &ImageComment::origin));
    }

    // "invalid_task_anchor", "invalid_image_comment_body",
    // "invalid_image_count", an image's own code or "duplicate_image_id" (in
    // list order, nothing after the first failed image looked at), then
    // "invalid_image_origin".
    std::expected<void, std::string_view> validate() const;
};

}  // namespace torvi_tasks::attachments

// Compiled once, in torvi-tasks/src/attachments/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::attachments::ImageMetadata);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::attachments::ImageOrigin::Manual);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::attachments::ImageOrigin::Agent);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::attachments::ImageOrigin);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::attachments::ImageComment);
