#pragma once
// The image feedback route of the workspace model: the upload frame read by the fake's own
// parser (never the client's), its checks, the feedback row and the receipt, and the effects a
// test asks of the row ("lag", "edit", "author"). Internal to the fake service; runs under the
// model's mutex.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

struct ImageRows {
    // The current row lists ("tasks", "bindings", "feedback", ...).
    std::map<std::string, nlohmann::json>& lists;
    // The identity the receipt and the row name.
    std::string user_id;
    std::string device_id;
    // Logs an event and lets the rows follow it; returns the event.
    std::function<nlohmann::json(const std::string& type, nlohmann::json data)> append;
    // The uploaded images' bytes by "feedback/version/image".
    std::map<std::string, std::string>& images;
    // New feedback ids kept out of the snapshot for that many more snapshot requests.
    std::map<std::string, std::size_t>& lagging;
};

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_of(std::string_view bytes);

// The media type the route accepts.
inline constexpr const char* kImageFrameType = "application/vnd.torvi.image-feedback";

// POST tasks/{t}/image-feedback, its media type and key already checked; `effects` are the
// fault entries of kind "lag", "edit" or "author" that take this request.
Reply post_image_feedback(ImageRows rows, const RecordedRequest& request,
                          const std::vector<nlohmann::json>& effects);

// GET tasks/{t}/feedback/{f}/versions/{v}/images/{i}: the image's bytes as uploaded (or as
// the seed gave them), "Content-Type: image/png"; 404 {"error":{"code":"not_found"}} else.
Reply feedback_image(const std::map<std::string, std::string>& images,
                     const RecordedRequest& request);

// Reply changes of the download faults: the Content-Type given (null: none), one byte in the
// middle changed, `bytes` more bytes appended.
Reply typed_reply(Reply reply, const nlohmann::json& content_type);
Reply flipped_reply(Reply reply);
Reply extended_reply(Reply reply, std::size_t bytes);

// The snapshot without the rows still lagging; each hides once more.
void hide_lagging(nlohmann::json& snapshot, std::map<std::string, std::size_t>& lagging);

// A reply change of the image faults: an RFC 7386 merge patch, or padding to exactly `bytes`
// with an extra key. A body that is not a JSON object goes out as it is.
Reply patch_reply(Reply reply, const nlohmann::json& patch);
Reply pad_reply(Reply reply, std::size_t bytes);

}  // namespace torvi::testing
