// The coordinator's image stages: the task gate, staging and storing under
// the limits and the budget, the checkpoint after, listing, caption changes,
// removal, agent drafts, the stage's bytes and a feedback image's metadata.
#include <optional>

#include "../failures.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/deferred_checkpoint.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

using attachments::ImageMetadata;
using attachments::ImageOrigin;
using attachments::ImageStage;

// A row of the task list with exactly this id, in this workspace. The rows
// carry canonical identifiers, the profile keeps its workspace id as written.
bool task_in_view(const Store& store, std::string_view task_id, const Profile& profile) {
    // Brings the profile's id to the form the rows use. If it does not parse as a UUID, no task
    // counts as being in view.
    const auto workspace = torvi::uuid::canonical(profile.workspace_id);
    if (!workspace) return false;
    for (const ServerRow& row : store.view->tasks) {
        const auto id = row.find("id");
        const auto in = row.find("workspace_id");
        // The task id is compared as text and is not converted, so callers have to pass it in the
        // rows' canonical form.
        if (id != row.end() && id->is_string() && id->get_ref<const std::string&>() == task_id &&
            in != row.end() && in->is_string() && in->get_ref<const std::string&>() == *workspace)
            return true;
    }
    return false;
}

// Under the held cache lock: the access rule, then the task row.
std::expected<void, ClientError> gate_held(Store& store, std::string_view task_id,
                                           const Profile& profile) {
    // Access is asked first, so its error is the one reported when both conditions fail.
    if (auto allowed = attachments::access(store); !allowed) return allowed;
    if (!task_in_view(store, task_id, profile)) return failure(sentences::image_unavailable);
    return {};
}

// At most 512 bytes of readable text; tab and line feed are the only
// control characters a staged caption may hold.
std::expected<void, ClientError> check_caption(std::string_view caption) {
    if (!torvi_tasks::attachments::safe_text(caption) || caption.find('\r') != caption.npos)
        return failure(sentences::image_caption_invalid);
    return {};
}

// Both values end up in the origin text that selects an agent's drafts, so they are checked before
// that text is built. Generations start at 1; a lower one is reported as a changed assignment.
std::expected<void, ClientError> check_agent(std::string_view binding_id,
                                             std::int64_t binding_generation) {
    if (auto valid = attachments::validate_uuid(binding_id); !valid) return valid;
    if (binding_generation < 1) return failure(sentences::assignment_changed);
    return {};
}

// A manual origin carries no values, so there is nothing to check for it.
std::expected<void, ClientError> check_origin(const ImageOrigin& origin) {
    if (const auto* agent = std::get_if<ImageOrigin::Agent>(&origin.kind))
        return check_agent(agent->binding_id, agent->binding_generation);
    return {};
}

// The task id goes to ?1 and the origin to ?2, so the statement passed in must number its
// parameters that way; one without parameters is called with the defaults. A missing row is a
// failure, since count(*) gives one even for an empty table.
std::expected<std::int64_t, ClientError> count(sqlite::Database& database, std::string_view sql,
                                               std::optional<std::string_view> task_id = {},
                                               std::optional<std::string_view> origin = {}) {
    auto select = database.prepare(sql);
    if (!select) return cache_failed();
    if (task_id && !select->bind(1, *task_id)) return cache_failed();
    if (origin && !select->bind(2, *origin)) return cache_failed();
    auto row = select->step();
    if (!row || !*row) return cache_failed();
    return select->integer(0);
}

}  // namespace

// Takes the cache lock and releases it before returning, so the answer can be out of date by the
// next statement. The methods below therefore call it before taking their own hold and ask for
// access again once they have it.
std::expected<void, ClientError> Coordinator::image_task_access(std::string_view task_id) const {
    if (auto valid = attachments::validate_uuid(task_id); !valid) return valid;
    auto cache = lock_cache();
    return gate_held(*cache, task_id, inner().profile);
}

std::expected<ImageStage, ClientError> Coordinator::stage_image(std::string_view task_id,
                                                                std::string_view bytes,
                                                                std::string_view caption) const {
    return stage_image_with_origin(task_id, bytes, caption, ImageOrigin::manual());
}

std::expected<ImageStage, ClientError> Coordinator::stage_image_with_origin(
    std::string_view task_id, std::string_view bytes, std::string_view caption,
    const ImageOrigin& origin) const {
    // Refuses a task that is out of reach before the costly decode. The store step repeats the
    // gate, because the decode takes time and the view may change during it.
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    // The decode runs with the cache lock free.
    auto prepared = attachments::prepare_image_stage(bytes);
    if (!prepared) return std::unexpected(prepared.error());
    return store_prepared_image_stage(task_id, *prepared, caption, origin);
}

// Takes an image that is already prepared, so it can be called without stage_image_with_origin and
// makes all its own checks. The gate, the origin and the caption are settled before the lock is
// held; the gate and the limits are then decided under it.
std::expected<ImageStage, ClientError> Coordinator::store_prepared_image_stage(
    std::string_view task_id, const attachments::PreparedImageStage& prepared,
    std::string_view caption, const ImageOrigin& origin) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    if (auto valid = check_origin(origin); !valid) return std::unexpected(valid.error());
    if (auto valid = check_caption(caption); !valid) return std::unexpected(valid.error());
    auto id = torvi::uuid::random_v4();
    if (!id) return cache_failed();
    // The new id names both the stage row and the image inside its metadata; publication and
    // matches depend on the two being the same. Hash, length and dimensions describe the
    // normalised PNG, not the bytes that were passed in.
    const ImageMetadata metadata{torvi::uuid::to_text(*id),
                                 1,
                                 prepared.normalized.sha256,
                                 "image/png",
                                 prepared.normalized.png.size(),
                                 prepared.normalized.width,
                                 prepared.normalized.height,
                                 std::string(caption)};

    // The checks, the counts and the insert in one hold of the lock, so two
    // stagings cannot both pass the limits.
    auto cache = lock_cache();
    // Repeats the gate under this hold, and uses gate_held because the lock is already taken.
    if (auto gate = gate_held(*cache, task_id, inner().profile); !gate)
        return std::unexpected(gate.error());
    // Stages are selected by comparing this encoded text in SQL, so every method that reads or
    // deletes them by origin has to build it with the same encode call.
    auto origin_text = attachments::encode(origin);
    auto metadata_text = attachments::encode(metadata);
    if (!origin_text || !metadata_text) return cache_failed();
    sqlite::Database& database = cache->database;
    auto all = count(database, "SELECT count(*) FROM image_stages");
    if (!all) return std::unexpected(all.error());
    // Counts the stages of all tasks and origins together. The count is taken before the insert,
    // so with a limit of N the Nth stage is still accepted and the next one refused.
    if (*all >= attachments::kMaxDeviceStages) return failure(sentences::device_stages_full);
    // A draft is one task with one origin, so manual stages and those of each agent binding and
    // generation are counted apart from each other.
    auto draft = count(database, "SELECT count(*) FROM image_stages WHERE task_id=?1 AND origin=?2",
                       task_id, *origin_text);
    if (!draft) return std::unexpected(draft.error());
    if (*draft >= attachments::kMaxDraftStages) return failure(sentences::draft_stages_full);

    // For 5 MiB the copy into the cache file takes about as long as the commit itself; it
    // waits for checkpoint_cache, after the answer. Held past the transaction's rollback.
    const sqlite::DeferredCheckpoint deferred(database);
    // A failure from here on rolls back, the budget's eviction included.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    // Room is asked for the image and its thumbnail together, as both are stored in the row.
    if (auto room = attachments::ensure_capacity(
            database, prepared.normalized.png.size() + prepared.thumbnail.size());
        !room)
        return std::unexpected(room.error());
    auto insert = database.prepare(
        "INSERT INTO image_stages(id,task_id,metadata,bytes,thumbnail,origin) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    // The blobs are bound in place from prepared, which belongs to the caller and stays alive
    // until the statement has run and the transaction is committed.
    if (!insert || !insert->bind(1, std::string_view(metadata.id)) || !insert->bind(2, task_id) ||
        !insert->bind(3, std::string_view(*metadata_text)) ||
        !insert->bind_blob_in_place(4, prepared.normalized.png) ||
        !insert->bind_blob_in_place(5, prepared.thumbnail) ||
        !insert->bind(6, std::string_view(*origin_text)) || !insert->run() ||
        !transaction->commit())
        return cache_failed();
    // The answer carries only the thumbnail as a data URL; the full image is read separately
    // through stage_image_bytes.
    return ImageStage{metadata.id, std::string(task_id), metadata,
                      attachments::image_data_url(prepared.thumbnail)};
}

// Meant to be called after a staging has been answered. It holds the cache lock while the copy
// runs, so other users of the cache wait for it. A failure does not undo a stage, since its row
// was committed before.
std::expected<void, ClientError> Coordinator::checkpoint_cache() const {
    auto cache = lock_cache();
    if (!cache->database.checkpoint()) return cache_failed();
    return {};
}

std::expected<std::vector<ImageStage>, ClientError> Coordinator::image_stages(
    std::string_view task_id) const {
    // Lists the manual draft only; stages made by an agent need their own origin to be found.
    return image_stages_with_origin(task_id, ImageOrigin::manual());
}

std::expected<std::vector<ImageStage>, ClientError> Coordinator::image_stages_with_origin(
    std::string_view task_id, const ImageOrigin& origin) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    auto cache = lock_cache();
    // The gate let go of the lock, so access may have changed before this hold began.
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    auto origin_text = attachments::encode(origin);
    if (!origin_text) return std::unexpected(origin_text.error());
    // Rowid order returns the stages in the order they were added. The origin must match as whole
    // text, so an agent's earlier generation does not appear under its current one.
    auto select = cache->database.prepare(
        "SELECT metadata,thumbnail FROM image_stages WHERE task_id=?1 AND origin=?2 ORDER BY "
        "rowid");
    if (!select || !select->bind(1, task_id) || !select->bind(2, std::string_view(*origin_text)))
        return cache_failed();
    std::vector<ImageStage> stages;
    for (;;) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) break;
        auto text = select->text(0);
        auto thumbnail = select->blob(1);
        if (!text || !thumbnail) return cache_failed();
        auto metadata = torvi::json::read_text<ImageMetadata>(*text);
        // One unreadable row fails the whole listing, so the caller does not mistake a shortened
        // list for the full draft.
        if (!metadata) return cache_failed();
        // Copied out first, because the metadata is moved away in the next statement.
        std::string id = metadata->id;
        stages.push_back(ImageStage{std::move(id), std::string(task_id), std::move(*metadata),
                                    attachments::image_data_url(*thumbnail)});
    }
    return stages;
}

// Changes manual stages only. Origin check, load and update share one hold of the lock, so the
// stage cannot be removed or published between being read and being written.
std::expected<ImageStage, ClientError> Coordinator::update_image_stage_caption(
    std::string_view task_id, std::string_view stage_id, std::string_view caption) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    if (auto valid = attachments::validate_uuid(stage_id); !valid)
        return std::unexpected(valid.error());
    if (auto valid = check_caption(caption); !valid) return std::unexpected(valid.error());
    auto cache = lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    sqlite::Database& database = cache->database;
    if (auto mine = attachments::stage_origin(database, task_id, stage_id, ImageOrigin::manual());
        !mine)
        return std::unexpected(mine.error());
    auto stage = attachments::load_stage(database, task_id, stage_id);
    if (!stage) return std::unexpected(stage.error());
    // The caption lives inside the metadata, so the record is read, changed in this one field and
    // written back whole; id, hash and size stay as they were.
    stage->metadata.caption = std::string(caption);
    auto text = attachments::encode(stage->metadata);
    if (!text) return std::unexpected(text.error());
    // A single statement is its own transaction in SQLite, so none is opened here. The image and
    // thumbnail columns are not touched.
    auto update = database.prepare("UPDATE image_stages SET metadata=?1 WHERE id=?2 AND task_id=?3");
    if (!update || !update->bind(1, std::string_view(*text)) || !update->bind(2, stage_id) ||
        !update->bind(3, task_id) || !update->run())
        return cache_failed();
    return ImageStage{std::string(stage_id), std::string(task_id), std::move(stage->metadata),
                      attachments::image_data_url(stage->thumbnail)};
}

std::expected<void, ClientError> Coordinator::remove_image_stage(std::string_view task_id,
                                                                 std::string_view stage_id) const {
    return remove_image_stage_with_origin(task_id, stage_id, ImageOrigin::manual());
}

// The origin is part of the condition, so a caller cannot delete a stage of another origin even if
// it knows the id. In SQLite a DELETE that finds no row still succeeds, so removing the same stage
// twice is not an error, and success does not prove that a row was there.
std::expected<void, ClientError> Coordinator::remove_image_stage_with_origin(
    std::string_view task_id, std::string_view stage_id, const ImageOrigin& origin) const {
    if (auto gate = image_task_access(task_id); !gate) return gate;
    if (auto valid = attachments::validate_uuid(stage_id); !valid) return valid;
    auto cache = lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed) return allowed;
    auto origin_text = attachments::encode(origin);
    if (!origin_text) return std::unexpected(origin_text.error());
    auto remove = cache->database.prepare(
        "DELETE FROM image_stages WHERE id=?1 AND task_id=?2 AND origin=?3");
    if (!remove || !remove->bind(1, stage_id) || !remove->bind(2, task_id) ||
        !remove->bind(3, std::string_view(*origin_text)) || !remove->run())
        return cache_failed();
    return {};
}

// Deletes the whole draft of one binding generation for one task; the drafts of other generations,
// other agents and the user stay. As with a single removal, having nothing to delete is a success.
std::expected<void, ClientError> Coordinator::discard_agent_image_drafts(
    std::string_view task_id, std::string_view binding_id, std::int64_t binding_generation) const {
    // Only the form of the ids is checked here, in place of the full task gate.
    if (auto valid = attachments::validate_uuid(task_id); !valid) return valid;
    if (auto valid = check_agent(binding_id, binding_generation); !valid) return valid;
    auto origin_text =
        attachments::encode(ImageOrigin::agent(std::string(binding_id), binding_generation));
    if (!origin_text) return std::unexpected(origin_text.error());
    // No access rule and no task row: a draft goes after revocation too.
    auto cache = lock_cache();
    auto remove = cache->database.prepare("DELETE FROM image_stages WHERE task_id=?1 AND origin=?2");
    if (!remove || !remove->bind(1, task_id) || !remove->bind(2, std::string_view(*origin_text)) ||
        !remove->run())
        return cache_failed();
    return {};
}

// Returns the full normalised PNG, where the listings give only the thumbnail. The stage stays in
// place; reading does not consume it.
std::expected<std::string, ClientError> Coordinator::stage_image_bytes(
    std::string_view task_id, std::string_view stage_id) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    if (auto valid = attachments::validate_uuid(stage_id); !valid)
        return std::unexpected(valid.error());
    auto cache = lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    auto stage = attachments::load_stage(cache->database, task_id, stage_id);
    if (!stage) return std::unexpected(stage.error());
    // Verified before it is handed out, so bytes that no longer agree with the saved metadata give
    // an error instead of an image.
    if (auto agrees = attachments::verify_bytes(stage->png, stage->metadata); !agrees)
        return std::unexpected(agrees.error());
    return std::move(stage->png);
}

// Looks only at the cached view and sends nothing. It finds the row with this feedback id, task
// and version, then the attachment with this image id. The image reader calls it before and after
// its waits to notice a changed view.
std::expected<ImageMetadata, ClientError> Coordinator::feedback_image_metadata(
    std::string_view task_id, std::string_view feedback_id, std::int64_t feedback_version,
    std::string_view image_id) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    auto cache = lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    // Serves both the feedback rows and their attachment entries. A missing key or a value that is
    // not a string is a mismatch, not an error.
    const auto is_text = [](const ServerRow& row, const char* key, std::string_view value) {
        const auto found = row.find(key);
        return found != row.end() && found->is_string() &&
               found->get_ref<const std::string&>() == value;
    };
    // "version" must be a JSON integer: 2.0 is not version 2.
    const auto is_version = [&](const ServerRow& row) {
        const auto found = row.find("version");
        if (found == row.end() || !found->is_number_integer()) return false;
        // Unsigned values are compared as unsigned, so a negative request has to be ruled out
        // first: -1 converted would become 18446744073709551615 and could equal a stored number.
        if (found->is_number_unsigned())
            return feedback_version >= 0 &&
                   found->get<std::uint64_t>() == static_cast<std::uint64_t>(feedback_version);
        return found->get<std::int64_t>() == feedback_version;
    };
    const SharedView view = cache->view;
    for (const ServerRow& row : view->feedback) {
        // A row at another version is passed over. If the view holds version 2 and version 1 is
        // asked for, the search ends with the image unavailable.
        if (!row.is_object() || !is_text(row, "id", feedback_id) ||
            !is_text(row, "task_id", task_id) || !is_version(row))
            continue;
        const auto attachments_found = row.find("attachments");
        // From here on this row decides the result: each path below returns, and no further
        // feedback row is tried.
        if (attachments_found == row.end() || !attachments_found->is_array())
            return failure(sentences::image_unavailable);
        // A list longer than a comment may carry is refused as a whole, even if the wanted image
        // is in it.
        if (attachments_found->size() > torvi_tasks::attachments::max_images)
            return failure(sentences::unsupported_data);
        for (const auto& entry : *attachments_found) {
            // An entry that is malformed or has another id does not stop the search for the wanted
            // one.
            if (!entry.is_object() || !is_text(entry, "id", image_id)) continue;
            auto metadata = torvi::json::read_value<ImageMetadata>(entry);
            // The image is listed but its record cannot be read, which is reported as unsupported
            // data and not as a missing image.
            if (!metadata) return failure(sentences::unsupported_data);
            return std::move(*metadata);
        }
        return failure(sentences::image_unavailable);
    }
    return failure(sentences::image_unavailable);
}

}  // namespace torvi_client
