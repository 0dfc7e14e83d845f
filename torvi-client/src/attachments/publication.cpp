// Image comment publication: the comment and its upload frame saved in one
// transaction with the consumption of its stages, before anything is sent;
// a saved operation reused by an identical request or retried by its id; the
// task's operations listed.
#include <utility>

#include "../failures.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"
#include "torvi_tasks/attachments/image_frame.h"

namespace torvi_client {
namespace {

using ImageOperation = attachments::Operation;
using nlohmann::json;
using torvi::platform::Task;
using torvi_tasks::attachments::ImageComment;
using torvi_tasks::attachments::ImageFrame;
using torvi_tasks::attachments::ImageMetadata;
using torvi_tasks::attachments::ImageOrigin;

// Owns everything it names, since publish_comment keeps it in its coroutine. Without an
// operation_id an identical saved operation may be reused or a new id drawn; with one, only the
// operation of that id can be reused.
struct Publication {
    std::string task_id;
    std::int64_t task_version;
    std::string body;
    std::vector<std::string> stage_ids;
    ImageOrigin origin;
    std::optional<std::string> operation_id;
};

// The cached task row of that id must be at exactly this version.
bool task_at_version(const Store& store, std::string_view task_id, std::int64_t version) {
    // Refusing values below 1 here also makes the conversion to unsigned further down lossless.
    if (version < 1) return false;
    for (const ServerRow& row : store.view->tasks) {
        const auto id = row.find("id");
        if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>() != task_id)
            continue;
        const auto found = row.find("version");
        // The first row with this id decides. A missing version, or one written as 2.0, is not a
        // match, and no later row is looked at.
        if (found == row.end() || !found->is_number_integer()) return false;
        // The JSON library keeps signed and unsigned integers apart, so each is compared in its
        // own type. Read as signed, 18446744073709551615 would turn into -1.
        if (found->is_number_unsigned())
            return found->get<std::uint64_t>() == static_cast<std::uint64_t>(version);
        return found->get<std::int64_t>() == version;
    }
    return false;
}

// The new operation saved with its frame while its stages go, or the saved
// one that the request matches; under one hold of the cache lock.
std::expected<ImageOperation, ClientError> record_publication(const Coordinator& self,
                                                              const Publication& asked) {
    CacheGuard cache = self.lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    sqlite::Database& database = cache->database;
    // Loaded for the search without an id.
    auto saved = attachments::load_operations(database, asked.task_id);
    if (!saved) return std::unexpected(saved.error());
    const auto same = [&](const ImageOperation& operation) {
        return attachments::matches(operation, asked.task_id, asked.task_version, asked.body,
                                    asked.stage_ids, asked.origin);
    };
    if (!asked.operation_id) {
        // Walks from the newest to the oldest and accepts an operation in any state, so sending
        // the same comment twice returns the saved operation instead of creating a second one.
        for (auto newest = saved->rbegin(); newest != saved->rend(); ++newest)
            if (same(*newest)) return std::move(*newest);
    } else {
        auto found = attachments::load_operation(database, *asked.operation_id);
        if (!found) return std::unexpected(found.error());
        if (*found) {
            // An id stands for one comment only: the same id with other content is refused. An id
            // that is not in the journal falls through and becomes the id of the new operation.
            if (!same(**found)) return failure(sentences::image_identity_taken);
            return std::move(**found);
        }
    }

    // Checked only after the search for a saved operation, so a repeated request still finds its
    // own operation when the task has since moved to another version.
    if (!task_at_version(*cache, asked.task_id, asked.task_version))
        return failure(sentences::assignment_changed);
    if (asked.stage_ids.empty() ||
        asked.stage_ids.size() > torvi_tasks::attachments::max_images)
        return failure(sentences::image_count_invalid);
    auto pending = attachments::pending_operations(database);
    if (!pending) return std::unexpected(pending.error());
    // The limit applies to new operations only, because a matching pending one has already been
    // returned above. With a limit of N, the Nth pending operation is accepted and the next is
    // refused.
    if (*pending >= attachments::kPendingOperations)
        return failure(sentences::image_comments_pending);

    // The two lists run in parallel: entry i of each belongs to stage i of the request. Their
    // order becomes the order of the images in the comment, on which matches later depends.
    std::vector<ImageMetadata> images;
    std::vector<std::string> bytes;
    for (const std::string& stage_id : asked.stage_ids) {
        if (auto valid = attachments::validate_uuid(stage_id); !valid)
            return std::unexpected(valid.error());
        // The stage is checked against both the task and the origin, so a publication takes only
        // drafts that belong to its own origin.
        if (auto mine = attachments::stage_origin(database, asked.task_id, stage_id, asked.origin);
            !mine)
            return std::unexpected(mine.error());
        auto stage = attachments::load_stage(database, asked.task_id, stage_id);
        if (!stage) return std::unexpected(stage.error());
        // The bytes are verified before they enter the frame, since the frame is saved and hashed
        // as it stands.
        if (auto agrees = attachments::verify_bytes(stage->png, stage->metadata); !agrees)
            return std::unexpected(agrees.error());
        images.push_back(std::move(stage->metadata));
        bytes.push_back(std::move(stage->png));
    }
    ImageComment comment{asked.task_id, asked.task_version, asked.body, std::move(images),
                         asked.origin};
    if (auto valid = comment.validate(); !valid) return failure(valid.error());
    // The frame takes a copy of the comment, because the comment itself is still needed for the
    // request column and for the returned operation; the image bytes are moved.
    const ImageFrame frame{comment, std::move(bytes)};
    auto frame_bytes = frame.encode();
    if (!frame_bytes) return failure(frame_bytes.error());

    std::string operation_id;
    if (asked.operation_id) {
        // The caller's id is kept so that the caller can repeat the request, or retry it, under an
        // id it already knows.
        operation_id = *asked.operation_id;
    } else {
        auto fresh = torvi::uuid::random_v4();
        if (!fresh) return cache_failed();
        operation_id = torvi::uuid::to_text(*fresh);
    }

    // Any failure rolls back: the stages stay and no row is written.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    for (const std::string& stage_id : asked.stage_ids) {
        auto consume = database.prepare("DELETE FROM image_stages WHERE id=?1 AND task_id=?2");
        if (!consume || !consume->bind(1, std::string_view(stage_id)) ||
            !consume->bind(2, std::string_view(asked.task_id)) || !consume->run())
            return cache_failed();
    }
    // Asked after the stages are deleted, so the space held by their images is released before
    // room is sought for the frame that now carries the same bytes.
    if (auto room = attachments::ensure_capacity(database, frame_bytes->size()); !room)
        return std::unexpected(room.error());
    auto request_text = attachments::encode(comment);
    if (!request_text) return std::unexpected(request_text.error());
    // Taken over the encoded frame, the same bytes that are saved in the row beside it.
    const std::string request_hash = attachments::digest(*frame_bytes);
    auto insert = database.prepare(
        "INSERT INTO image_operations(operation_id,task_id,request,request_hash,frame,state) "
        "VALUES(?1,?2,?3,?4,?5,'pending')");
    if (!insert || !insert->bind(1, std::string_view(operation_id)) ||
        !insert->bind(2, std::string_view(asked.task_id)) ||
        !insert->bind(3, std::string_view(*request_text)) ||
        !insert->bind(4, std::string_view(request_hash)) ||
        !insert->bind_blob(5, *frame_bytes) || !insert->run())
        return cache_failed();
    // The row just inserted is pending, so the trimming cannot remove it.
    if (auto trimmed = attachments::trim_operations(database); !trimmed)
        return std::unexpected(trimmed.error());
    if (!transaction->commit()) return cache_failed();
    // Reached after the commit and before any sending: a process that ends here leaves a pending
    // operation, which an identical request or a retry by id picks up.
    torvi::platform::kill_point("image.recorded");
    return ImageOperation{std::move(operation_id), std::string(attachments::state::pending),
                          std::move(comment), std::nullopt, std::nullopt};
}

// Records the operation first and executes it second, both under the publication lock. The cache
// lock is taken and released inside record_publication, so it is not held while execute_image is
// awaited.
Task<std::expected<json, ClientError>> publish_comment(Coordinator self, Publication asked) {
    if (auto gate = self.image_task_access(asked.task_id); !gate)
        co_return std::unexpected(gate.error());
    // An attempt, not a wait: when the lock cannot be had, the error goes back to the caller at
    // once. The hold lasts until execute_image has finished.
    auto held = self.try_lock(OperationLock::image_publication);
    if (!held) co_return std::unexpected(held.error());
    if (asked.operation_id) {
        if (auto valid = attachments::validate_uuid(*asked.operation_id); !valid)
            co_return std::unexpected(valid.error());
    }
    auto operation = record_publication(self, asked);
    if (!operation) co_return std::unexpected(operation.error());
    co_return co_await self.execute_image(std::move(*operation));
}

// Knows only the id, so the task gate has to come after the load, once the saved request has named
// its task. The content is not compared with anything; the saved operation is executed as it is.
Task<std::expected<json, ClientError>> retry_saved_publication(Coordinator self,
                                                               std::string operation_id) {
    if (auto valid = attachments::validate_uuid(operation_id); !valid)
        co_return std::unexpected(valid.error());
    auto held = self.try_lock(OperationLock::image_publication);
    if (!held) co_return std::unexpected(held.error());
    std::optional<ImageOperation> saved;
    {
        // The inner block ends this hold before the task gate, which takes the cache lock itself,
        // and before the await that follows.
        CacheGuard cache = self.lock_cache();
        if (auto allowed = attachments::access(*cache); !allowed)
            co_return std::unexpected(allowed.error());
        auto found = attachments::load_operation(cache->database, operation_id);
        if (!found) co_return std::unexpected(found.error());
        saved = std::move(*found);
    }
    // No error was reported, but the journal has no operation under this id; it may have been
    // trimmed after it settled.
    if (!saved) co_return failure(sentences::image_unavailable);
    if (auto gate = self.image_task_access(saved->request.task_id); !gate)
        co_return std::unexpected(gate.error());
    co_return co_await self.execute_image(std::move(*saved));
}

}  // namespace

Task<std::expected<json, ClientError>> Coordinator::publish_image_comment(
    std::string task_id, std::int64_t task_version, std::string body,
    std::vector<std::string> stage_ids, ImageOrigin origin,
    std::optional<std::string> operation_id) const {
    // Passing *this copies the coordinator into the coroutine, and the arguments are moved into
    // the publication, so the task can outlive this call.
    return publish_comment(*this, Publication{std::move(task_id), task_version, std::move(body),
                                              std::move(stage_ids), std::move(origin),
                                              std::move(operation_id)});
}

Task<std::expected<json, ClientError>> Coordinator::retry_image_operation(
    std::string operation_id) const {
    return retry_saved_publication(*this, std::move(operation_id));
}

std::expected<json, ClientError> Coordinator::image_operations(std::string_view task_id) const {
    if (auto gate = image_task_access(task_id); !gate) return std::unexpected(gate.error());
    CacheGuard cache = lock_cache();
    // The gate has released its hold of the lock, so access is asked again under the hold that
    // reads the journal.
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    auto operations = attachments::load_operations(cache->database, task_id);
    if (!operations) return std::unexpected(operations.error());
    json values = json::array();
    // Keeps the order of the journal, earlier inserts first.
    for (const ImageOperation& operation : *operations)
        values.push_back(attachments::value_of(operation));
    return values;
}

}  // namespace torvi_client
