/*
 * Gives the JSON payloads of the image operations a typed form that `read_payload` can produce.
 * Each record names its members once in `json_fields`, which supplies both the keys and the order
 * for reading. The size limits are plain constants that no `json_fields` refers to, so reading a
 * record does not apply them.
 */
#pragma once
// The payloads of the agents' image operations, read strictly like every
// bridge payload (see bridge_request.h): "get_feedback_image" (`GetImage`),
// "stage_image" (`StageImage`), "discard_staged_image" (`DiscardImage`) and
// "post_image_comment" (`PostImage`); "list_staged_images" takes the empty
// object. Plain values: any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_connectors::attachments {

// Limits of the members, in bytes or ids.
inline constexpr std::size_t kMaxStagePath = 4096;
// Bytes, not characters: 256 two-byte UTF-8 letters already fill the 512.
inline constexpr std::size_t kMaxStageCaption = 512;
inline constexpr std::size_t kMaxCommentBody = 4096;
inline constexpr std::size_t kMaxCommentImages = 4;

// The first three members match `Acknowledge`, which `Engine::feedback_grant` takes, so they can
// fill one for that check.
struct GetImage {
    std::string delivery_id;
    std::string feedback_id;
    // The 0 is only for values built in code; a payload without this member is invalid.
    std::int64_t feedback_version = 0;
    std::string image_id;

    bool operator==(const GetImage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        // The order is part of the format: the array ["d","f",3,"i"] reads as version 3 of
        // feedback "f". Swapping two string members would still compile and read, with their
        // values exchanged.
        return json::fields(json::field("delivery_id", &GetImage::delivery_id),
                            json::field("feedback_id", &GetImage::feedback_id),
                            json::field("feedback_version", &GetImage::feedback_version),
                            json::field("image_id", &GetImage::image_id))
            .named("GetImage");
    }
};

struct StageImage {
    std::string path;
    std::string caption;

    bool operator==(const StageImage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("path", &StageImage::path),
                            json::field("caption", &StageImage::caption))
            .named("StageImage");
    }
};

struct DiscardImage {
    std::string stage_id;

    bool operator==(const DiscardImage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("stage_id", &DiscardImage::stage_id)).named("DiscardImage");
    }
};

struct PostImage {
    std::string body;
    std::vector<std::string> stage_ids;
    std::string operation_id;

    // The order of `stage_ids` counts here: the same ids in another order compare unequal.
    bool operator==(const PostImage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("body", &PostImage::body),
                            json::field("stage_ids", &PostImage::stage_ids),
                            json::field("operation_id", &PostImage::operation_id))
            .named("PostImage");
    }
};

}  // namespace torvi_connectors::attachments

// Compiled once, in torvi-connectors/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::attachments::GetImage);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::attachments::StageImage);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::attachments::DiscardImage);
// A new record needs its own line here and its codec in that source file.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::attachments::PostImage);
