#pragma once
// The local image store of one coordinator: images staged for a comment
// ("stages", one draft per task and origin), the byte cache of downloaded
// feedback images, the image-access flag that locks images away after access
// was revoked, and the 128 MiB budget over all of them, in the cache
// database's tables `image_stages`, `image_operations` (the publication
// journal, whose frames count against the budget), `image_cache` and
// `image_access`.
//
// Thread contract: the functions that take a database or a Store run under
// the coordinator's cache lock. `prepare_image_stage` decodes: it runs on a
// blocking worker thread, never under the cache lock, and holds MEDIA_WORK
// for its whole decode. The rest are pure, any thread. Every failure is one
// sentence of torvi_client/sentences.h.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_client/store.h"
#include "torvi_media/normalize.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi_client::attachments {

using torvi_tasks::attachments::ImageComment;
using torvi_tasks::attachments::ImageMetadata;
using torvi_tasks::attachments::ImageOrigin;

// Stages on this device, in one draft, and the local image bytes.
inline constexpr std::int64_t kMaxDeviceStages = 32;
inline constexpr std::int64_t kMaxDraftStages = 4;
inline constexpr std::uint64_t kImageBudgetBytes = 134'217'728;

// A staged image as the interface and agents see it.
struct ImageStage {
    std::string id;  // equal to image.id
    std::string task_id;
    ImageMetadata image;
    std::string preview_data_url;  // image_data_url of the thumbnail

    bool operator==(const ImageStage&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &ImageStage::id),
                            json::field("task_id", &ImageStage::task_id),
                            json::field("image", &ImageStage::image),
                            json::field("preview_data_url", &ImageStage::preview_data_url));
    }
};

// An image ready to be stored: normalised, with its thumbnail PNG.
struct PreparedImageStage {
    torvi_media::NormalizedImage normalized;
    std::string thumbnail;

    bool operator==(const PreparedImageStage&) const = default;
};

// Held around every image decode in the process (preparation and the check
// of served images), so at most one runs at a time. A plain mutex released
// by scope: a decode that fails or throws frees it for the next one. Never
// taken while the cache lock is held.
extern std::mutex MEDIA_WORK;

// Creates the four tables when absent and seeds the access row.
std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries: the staged images and the publication journal
// (the image cache and the access row come back from the service).
inline constexpr CarriedTable kCarriedTables[] = {
    {"image_stages"},
    {"image_operations", CarriedTable::Counted::operations, "state='pending'"},
};

// "data:image/png;base64," and the padded standard Base64 of the PNG.
std::string image_data_url(std::string_view png);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);
// The record's text form.
std::expected<std::string, ClientError> encode(const ImageMetadata& metadata);
std::expected<std::string, ClientError> encode(const ImageOrigin& origin);
std::expected<std::string, ClientError> encode(const ImageComment& comment);

// Any accepted UUID spelling, else the unavailable-image sentence.
std::expected<void, ClientError> validate_uuid(std::string_view text);
// A cheap agreement of bytes and metadata, without decoding: metadata valid,
// at most 5,242,880 bytes and exactly byte_length, the digest equal,
// "image/png", version 1; else the unsupported-data sentence.
std::expected<void, ClientError> verify_bytes(std::string_view bytes,
                                              const ImageMetadata& metadata);

// Normalises the bytes and makes the thumbnail, under MEDIA_WORK. Any
// failure is the staging sentence; the media code is not passed on.
std::expected<PreparedImageStage, ClientError> prepare_image_stage(std::string_view bytes);
// The same with the work given, for tests of a worker that throws: an
// exception becomes the staging sentence and MEDIA_WORK is released.
using PrepareWork = std::function<std::expected<PreparedImageStage, ClientError>(std::string_view)>;
std::expected<PreparedImageStage, ClientError> prepare_with(std::string_view bytes,
                                                            const PrepareWork& work);

// The image-access rule: refused while the view is "unauthorized", or while
// the revoked flag is set and the view has no role; a role clears the flag.
std::expected<void, ClientError> access(Store& store);

// A stored stage.
struct StoredStage {
    ImageMetadata metadata;
    std::string png;
    std::string thumbnail;
};
// No row: the unavailable-image sentence.
std::expected<StoredStage, ClientError> load_stage(sqlite::Database& database,
                                                   std::string_view task_id,
                                                   std::string_view stage_id);
// Success when the stage exists for the task with exactly this origin; else
// the other-draft sentence.
std::expected<void, ClientError> stage_origin(sqlite::Database& database, std::string_view task_id,
                                              std::string_view stage_id, const ImageOrigin& origin);

// Stage PNGs and thumbnails, saved frames and cached bytes, in one statement.
std::expected<std::uint64_t, ClientError> used_bytes(sqlite::Database& database);
// Makes room for `extra` bytes inside the caller's transaction: the whole
// image cache goes first, then the frames of failed publications; stages
// and pending frames are never evicted. Else the 128 MiB sentence.
std::expected<void, ClientError> ensure_capacity(sqlite::Database& database, std::uint64_t extra);

}  // namespace torvi_client::attachments

// Compiled once, in torvi-client/src/attachments/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::attachments::ImageStage);
