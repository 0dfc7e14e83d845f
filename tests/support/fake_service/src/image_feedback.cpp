/*
 * Takes an uploaded feedback frame through parsing and checks to a stored row and a receipt, and
 * serves the stored image bytes back. An upload is refused at the first check that fails; state
 * changes only after the last one passes, through the references held in ImageRows. The upload and
 * the download share one key form, "feedback/version/image", so the two must change together. The
 * remaining functions are independent alterations of a finished reply or snapshot; hide_lagging
 * uses up the counts that the upload's "lag" effect writes.
 */
#include "image_feedback.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <openssl/evp.h>

#include "json_lookups.h"
#include "paths.h"
#include "random_ids.h"
#include "torvi/platform/web_url.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kMagic = "TORIMG01";

// The task id of "/v1/workspaces/{w}/tasks/{t}/image-feedback", percent-decoded.
std::string task_of(const RecordedRequest& request) {
    // Keeps the string alive, as the views below point into it.
    const std::string whole = path_of(request.target);
    std::string_view path = whole;
    // Each pass drops the text up to and including the next slash, so five passes remove "/",
    // "v1/", "workspaces/", "{w}/" and "tasks/". With no slash left, npos + 1 wraps to 0 and the
    // path stays as it is.
    for (int i = 0; i < 5; ++i) path.remove_prefix(std::min(path.size(), path.find('/') + 1));
    return platform::percent_decode(path.substr(0, path.find('/')));
}

// `images[i]` holds the bytes described by `header["images"][i]`; read_frame fills both in the
// same order and the hash check relies on it.
struct Frame {
    json header;
    std::vector<std::string> images;
};

// The presence test must come first, because indexing a const json object with a missing key is
// undefined.
bool has_text(const json& object, const char* key) {
    return object.contains(key) && object[key].is_string();
}

// The fake's reading of a frame: the magic, the header length, a header of the comment's shape
// and image lengths that add up to what follows it.
std::optional<Frame> read_frame(std::string_view bytes) {
    // At least 12 bytes are needed for the magic and the length; this also keeps the `size() - 12`
    // below from wrapping.
    if (bytes.size() < 12 || bytes.substr(0, 8) != kMagic) return std::nullopt;
    std::uint32_t length = 0;
    // The length is big-endian: bytes 00 00 01 02 give 258.
    for (int i = 8; i < 12; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    if (length > bytes.size() - 12) return std::nullopt;
    Frame frame;
    // With exceptions off, malformed JSON yields a discarded value, which the is_object test below
    // refuses.
    frame.header = json::parse(bytes.substr(12, length), nullptr, false);
    const json& header = frame.header;
    if (!header.is_object() || !has_text(header, "task_id") || !has_text(header, "body") ||
        !header.contains("task_version") || !header["task_version"].is_number_integer() ||
        !header.contains("images") || !header["images"].is_array() ||
        header["images"].empty() || header["images"].size() > 4 || !header.contains("origin") ||
        !header["origin"].is_object() || !has_text(header["origin"], "kind"))
        return std::nullopt;
    // `at` never passes the end of `bytes`, so the subtraction in the loop cannot wrap even for a
    // huge declared size. A 200-byte header with images of 10 and 20 bytes needs a frame of
    // exactly 242 bytes.
    std::size_t at = 12 + length;
    for (const json& image : header["images"]) {
        if (!image.is_object() || !has_text(image, "id") || !has_text(image, "sha256") ||
            !image.contains("byte_length") || !image["byte_length"].is_number_unsigned())
            return std::nullopt;
        const auto size = image["byte_length"].get<std::uint64_t>();
        if (size > bytes.size() - at) return std::nullopt;
        frame.images.emplace_back(bytes.substr(at, size));
        at += size;
    }
    // Bytes left over after the last image refuse the whole frame.
    if (at != bytes.size()) return std::nullopt;
    return frame;
}

// An agent's binding of the task, active and at that generation.
bool current_binding(const json& bindings, const std::string& task_id, const json& origin) {
    for (const json& row : bindings) {
        if (!row.is_object() || row.value("task_id", json(nullptr)) != task_id) continue;
        if (row.value("id", json(nullptr)) != origin.value("binding_id", json(nullptr))) continue;
        // A row without "active" counts as active; only an explicit false rules it out.
        if (row.value("active", json(true)) == json(false)) continue;
        if (row.value("generation", json(nullptr)) == origin.value("binding_generation", json()))
            return true;
    }
    return false;
}

}  // namespace

std::string sha256_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so byte 0xAB becomes "ab".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

Reply post_image_feedback(ImageRows rows, const RecordedRequest& request,
                          const std::vector<json>& effects) {
    const std::string task_id = task_of(request);
    auto frame = read_frame(request.body);
    // The task is named twice, in the path and in the header, and both must agree.
    if (!frame || frame->header["task_id"] != task_id)
        return Reply::json(422, R"({"code":"invalid_image_frame"})");
    json* task = row_with_id(rows.lists.at("tasks"), task_id);
    if (!task) return Reply::json(404, R"({"error":{"code":"not_found"}})");
    const json& header = frame->header;
    // The frame must name the task's current version: 2 against a stored 3 is stale. A task
    // without a version compares as null and so refuses every frame.
    if (header["task_version"] != task->value("version", json(nullptr)))
        return Reply::json(409, R"({"code":"stale_task_version"})");
    const json& origin = header["origin"];
    const std::string kind = origin["kind"].get<std::string>();
    if (kind == "agent" && !current_binding(rows.lists.at("bindings"), task_id, origin))
        return Reply::json(409, R"({"code":"binding_changed"})");
    if (kind != "agent" && kind != "manual")
        return Reply::json(422, R"({"code":"invalid_image_frame"})");
    // The comparison is textual, so a digest sent in upper-case digits does not match.
    for (std::size_t i = 0; i < frame->images.size(); ++i)
        if (header["images"][i]["sha256"] != sha256_of(frame->images[i]))
            return Reply::json(422, R"({"code":"invalid_image_hash"})");

    const std::string feedback_id = random_uuid();
    const json anchor = {
        {"kind", "task"}, {"task_id", task_id}, {"task_version", header["task_version"]}};
    json image_origin = {{"user_id", rows.user_id}, {"device_id", rows.device_id}, {"kind", kind}};
    if (kind == "agent") {
        image_origin["binding_id"] = origin.value("binding_id", json(nullptr));
        image_origin["binding_generation"] = origin.value("binding_generation", json(nullptr));
    }
    const json attachments = header["images"];
    // Appending may change the row lists, so `task` is not used after this point and the new row
    // is looked up afresh below.
    const json event = rows.append("feedback.created", {{"feedback_id", feedback_id},
                                                        {"task_id", task_id},
                                                        {"version", 1},
                                                        {"body", header["body"]},
                                                        {"anchor", anchor},
                                                        {"attachments", attachments},
                                                        {"image_origin", image_origin},
                                                        {"review_status", "open"},
                                                        {"delivery", nullptr}});
    // The "1" is the version given to the event above; feedback_image builds the same key from its
    // path.
    for (std::size_t i = 0; i < frame->images.size(); ++i)
        rows.images[feedback_id + "/1/" + attachments[i]["id"].get<std::string>()] =
            frame->images[i];

    // What the test asked the stored row to show instead.
    if (json* row = row_with_id(rows.lists.at("feedback"), feedback_id)) {
        for (const json& effect : effects) {
            const std::string name = effect.value("fault", "");
            if (name == "edit") {
                (*row)["version"] = effect.value("version", json(1));
                (*row)["body"] = effect.value("body", json(""));
            } else if (name == "author") {
                (*row)["author_user_id"] = effect.value("user_id", json(random_uuid()));
            } else if (name == "lag") {
                rows.lagging[feedback_id] = effect.value("snapshots", std::size_t{1});
            }
        }
    }

    // Built from the frame and the event, not from the row, so an "edit" or "author" effect shows
    // in the stored row but not here. The request hash covers the whole frame, images included.
    const json receipt = {{"feedback_id", feedback_id},
                          {"request_hash", sha256_of(request.body)},
                          {"task_id", task_id},
                          {"body", header["body"]},
                          {"version", 1},
                          {"review_status", "open"},
                          {"attachments", attachments},
                          {"anchor", anchor},
                          {"image_origin", image_origin},
                          {"created_at", event.value("occurred_at", json(nullptr))}};
    return Reply::json(201, receipt.dump());
}

Reply feedback_image(const std::map<std::string, std::string>& images,
                     const RecordedRequest& request) {
    // "/v1/workspaces/{w}/tasks/{t}/feedback/{f}/versions/{v}/images/{i}"
    const std::string whole = path_of(request.target);
    std::vector<std::string> segments;
    std::string_view path = whole;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        // For the last segment find returns npos, and the minimum turns that into the remaining
        // length.
        const std::size_t end = std::min(path.size(), path.find('/'));
        // Decoding after the split keeps an encoded slash inside its segment.
        segments.push_back(platform::percent_decode(path.substr(0, end)));
        path.remove_prefix(end);
    }
    // The expected path has eleven segments, counted from "v1" at 0: feedback id at 6, version at
    // 8, image id at 10.
    if (segments.size() != 11) return Reply::json(404, R"({"error":{"code":"not_found"}})");
    auto found = images.find(segments[6] + "/" + segments[8] + "/" + segments[10]);
    if (found == images.end()) return Reply::json(404, R"({"error":{"code":"not_found"}})");
    Reply reply;
    reply.headers = {{"Content-Type", "image/png"}};
    reply.body = found->second;
    return reply;
}

Reply typed_reply(Reply reply, const json& content_type) {
    // Removed first, so the reply never carries the old type beside the new one, and a null leaves
    // none.
    std::erase_if(reply.headers, [](const Header& header) { return header.name == "Content-Type"; });
    if (content_type.is_string())
        reply.headers.push_back({"Content-Type", content_type.get<std::string>()});
    return reply;
}

Reply flipped_reply(Reply reply) {
    if (!reply.body.empty()) {
        // A 5-byte body changes at index 2. Flipping one bit always alters the byte while the
        // length stays the same; an empty body has nothing to change.
        char& middle = reply.body[reply.body.size() / 2];
        middle = static_cast<char>(middle ^ 0x01);
    }
    return reply;
}

Reply extended_reply(Reply reply, std::size_t bytes) {
    reply.body.append(bytes, '\0');
    return reply;
}

// A count of 2 hides the row from two calls; the third finds 0, drops the entry and lets the row
// through. The count falls even when the snapshot holds no such row.
void hide_lagging(json& snapshot, std::map<std::string, std::size_t>& lagging) {
    for (auto entry = lagging.begin(); entry != lagging.end();) {
        if (entry->second == 0) {
            entry = lagging.erase(entry);
            continue;
        }
        --entry->second;
        if (snapshot.contains("feedback") && snapshot["feedback"].is_array()) {
            json& rows = snapshot["feedback"];
            for (auto row = rows.begin(); row != rows.end(); ++row)
                if (row->is_object() && row->value("id", json(nullptr)) == entry->first) {
                    // Erasing invalidates the iterators, so the loop must stop here.
                    rows.erase(row);
                    break;
                }
        }
        ++entry;
    }
}

Reply patch_reply(Reply reply, const json& patch) {
    json body = json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return reply;
    // A null in the patch removes that member, and nested objects are merged rather than replaced.
    body.merge_patch(patch);
    reply.body = body.dump();
    return reply;
}

Reply pad_reply(Reply reply, std::size_t bytes) {
    json body = json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return reply;
    body["padding"] = "";
    // Measured with the empty key already in place, so only the value is still to grow. Each 'p'
    // needs no escaping and adds one byte: "{}" becomes 14 bytes with the key, and a target of 20
    // takes six.
    const std::size_t bare = body.dump().size();
    // A body already too long for the target goes out unchanged, without the key.
    if (bare > bytes) return reply;
    body["padding"] = std::string(bytes - bare, 'p');
    reply.body = body.dump();
    return reply;
}

}  // namespace torvi::testing
