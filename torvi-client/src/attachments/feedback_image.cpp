// Reading one published feedback image: from the image cache while its
// metadata still holds, else downloaded under the transfer lock, checked as
// a normalised PNG of that metadata and cached for that feedback version.
#include <utility>

#include "../failures.h"
#include "torvi/platform/runtime.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"
#include "torvi_media/served_image.h"

namespace torvi_client {
namespace {

using attachments::ImageMetadata;
using torvi::platform::Task;

// The largest image a download reads.
constexpr std::size_t kImageLimit = torvi_tasks::attachments::max_image_bytes;

// Holds owned strings, not views, because the reading coroutines keep it across suspension points,
// after the caller's arguments may be gone. The four values together select the row in
// image_cache, and the same four are written back when a download is stored.
struct Wanted {
    std::string task_id;
    std::string feedback_id;
    std::int64_t version;
    std::string image_id;
};

// Goes through the coordinator, which takes and releases the cache lock itself, so both coroutines
// below call it before they take a CacheGuard of their own. The answer describes the view at that
// moment only and has to be asked for again after a wait.
std::expected<ImageMetadata, ClientError> expected_metadata(const Coordinator& self,
                                                            const Wanted& wanted) {
    return self.feedback_image_metadata(wanted.task_id, wanted.feedback_id, wanted.version,
                                        wanted.image_id);
}

// Tab and visible ASCII only, and exactly the PNG type.
bool png_type(std::optional<std::string_view> type) {
    // A reply without the header is treated like one of another type.
    if (!type) return false;
    for (const char c : *type)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    // The comparison is exact, so "image/png; charset=utf-8" and "IMAGE/PNG" are both refused.
    return *type == "image/png";
}

// The cached bytes, none without a row.
std::expected<std::optional<std::string>, ClientError> cached(const Coordinator& self,
                                                              const Wanted& wanted,
                                                              const ImageMetadata& metadata) {
    CacheGuard cache = self.lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        return std::unexpected(allowed.error());
    auto select = cache->database.prepare(
        "SELECT metadata,bytes FROM image_cache WHERE task_id=?1 AND feedback_id=?2 AND "
        "feedback_version=?3 AND image_id=?4");
    if (!select || !select->bind(1, std::string_view(wanted.task_id)) ||
        !select->bind(2, std::string_view(wanted.feedback_id)) ||
        !select->bind(3, wanted.version) || !select->bind(4, std::string_view(wanted.image_id)))
        return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // An empty inner optional is a miss, which lets read_image go on to the download; the outer
    // error is kept for failures.
    if (!*row) return std::optional<std::string>();
    auto text = select->text(0);
    auto bytes = select->blob(1);
    if (!text || !bytes) return cache_failed();
    auto stored = torvi::json::read_text<ImageMetadata>(*text);
    if (!stored) return cache_failed();
    // A row saved under other metadata than the view now gives is an error rather than a miss, so
    // read_image returns it and does not download.
    if (!(*stored == metadata)) return failure(sentences::unsupported_data);
    // The stored bytes are checked against the metadata again on the way out, so a row whose bytes
    // no longer agree with it is not handed to the caller.
    if (auto agrees = attachments::verify_bytes(*bytes, metadata); !agrees)
        return std::unexpected(agrees.error());
    return std::optional<std::string>(std::move(*bytes));
}

// Runs while read_image holds the transfer lock. The checks go from cheap to costly: response,
// type, size, bytes against metadata, then the full image validation; the row is written only
// after the view has been asked once more. The parameters are taken by value so that the coroutine
// owns them while it is suspended.
Task<std::expected<std::string, ClientError>> download(Coordinator self, Wanted wanted,
                                                      ImageMetadata metadata) {
    Inner& inner = self.inner();
    torvi::platform::HttpRequest get;
    get.url = self.url("tasks/" + path_segment(wanted.task_id) + "/feedback/" +
                       path_segment(wanted.feedback_id) + "/versions/" +
                       std::to_string(wanted.version) + "/images/" +
                       path_segment(wanted.image_id));
    get.headers = {{"Authorization", "Bearer " + inner.profile.token}};
    // The time allowed grows with the length the metadata announces, so a large image is not cut
    // off by the timeout of an ordinary request.
    get.total_timeout = attachments::transfer_deadline(
        inner.request_timeout, inner.image_transfer_allowance, metadata.byte_length);
    auto reply = co_await inner.http_client.send(std::move(get));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto accepted = co_await self.check_image_response(std::move(*reply));
    if (!accepted) co_return std::unexpected(accepted.error());
    if (!png_type(accepted->header("Content-Type"))) {
        // The body will not be read after this refusal, so the response is closed here.
        accepted->close();
        co_return failure(sentences::unsupported_data);
    }
    torvi::platform::HttpBody body = co_await accepted->read_body(kImageLimit);
    // Too many bytes is a fault of the data, whereas a body that ended early is reported as an
    // unreachable service. The two outcomes must stay apart because callers tell errors from each
    // other by their sentence.
    if (body.outcome == torvi::platform::HttpBody::Outcome::over_limit)
        co_return failure(sentences::unsupported_data);
    if (body.outcome != torvi::platform::HttpBody::Outcome::complete)
        co_return failure(sentences::service_unreachable);
    std::string bytes = std::move(body.bytes);
    if (auto agrees = attachments::verify_bytes(bytes, metadata); !agrees)
        co_return std::unexpected(agrees.error());

    // The job owns its input through the shared string, so it does not depend on this coroutine's
    // locals; bytes stays here for the insert and for the return value.
    auto shared = std::make_shared<const std::string>(bytes);
    std::move_only_function<bool()> check = [shared, metadata] {
        // Taken inside the job, so a wait for other media work happens where the job runs and not
        // in this coroutine.
        const std::lock_guard hold(attachments::MEDIA_WORK);
        return torvi_media::validate_normalized_image(*shared, metadata).has_value();
    };
    auto normalized = co_await torvi::platform::run_blocking<bool>(
        std::move(check), std::string(sentences::unsupported_data));
    // A job that could not deliver a result and an image that failed validation end the same way.
    if (!normalized || !*normalized) co_return failure(sentences::unsupported_data);

    // The view may have changed during the transfer and the validation. The image must still be
    // listed with equal metadata, otherwise bytes for a withdrawn or changed image would be
    // cached.
    auto again = expected_metadata(self, wanted);
    if (!again) co_return std::unexpected(again.error());
    if (!(*again == metadata)) co_return failure(sentences::image_unavailable);

    // Taken after the last suspension point: nothing below awaits, so the lock is not held across
    // one.
    CacheGuard cache = self.lock_cache();
    // The lookup above released the cache lock before returning, so access is asked again under
    // the hold that does the writing.
    if (auto allowed = attachments::access(*cache); !allowed)
        co_return std::unexpected(allowed.error());
    auto text = attachments::encode(metadata);
    if (!text) co_return std::unexpected(text.error());
    sqlite::Database& database = cache->database;
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) co_return cache_failed();
    // Making room belongs inside the transaction: if the insert or the commit then fails, the rows
    // given up for it come back with the rollback.
    if (auto room = attachments::ensure_capacity(database, bytes.size()); !room)
        co_return std::unexpected(room.error());
    // A row already there under the same unique key is replaced instead of failing the insert.
    auto insert = database.prepare(
        "INSERT OR REPLACE INTO image_cache(task_id,feedback_id,feedback_version,image_id,"
        "metadata,bytes) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!insert || !insert->bind(1, std::string_view(wanted.task_id)) ||
        !insert->bind(2, std::string_view(wanted.feedback_id)) ||
        !insert->bind(3, wanted.version) || !insert->bind(4, std::string_view(wanted.image_id)) ||
        !insert->bind(5, std::string_view(*text)) || !insert->bind_blob(6, bytes) ||
        !insert->run() || !transaction->commit())
        co_return cache_failed();
    co_return bytes;
}

// The sequence is lock, gate, ids, sign-in, refresh, cache, download. An unreachable service only
// turns online off, so a cached image can still be read without a connection, while other errors
// end the read at once.
Task<std::expected<std::string, ClientError>> read_image(Coordinator self, Wanted wanted) {
    // Held until this coroutine ends, the download included. A second reader of the same image
    // waits here and then finds the row the first one stored, instead of fetching it again.
    auto transfer = co_await self.inner().image_transfer_lock.lock();
    // Comes after the wait for the lock, since the task may have left the view in the meantime.
    if (auto gate = self.image_task_access(wanted.task_id); !gate)
        co_return std::unexpected(gate.error());
    if (auto valid = attachments::validate_uuid(wanted.feedback_id); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = attachments::validate_uuid(wanted.image_id); !valid)
        co_return std::unexpected(valid.error());
    if (wanted.version < 1) co_return failure(sentences::image_unavailable);

    bool online = true;
    if (auto identity = co_await self.image_authenticate(); !identity) {
        if (identity.error().sentence() != sentences::service_unreachable)
            co_return std::unexpected(identity.error());
        online = false;
    }
    if (online) {
        // Refreshing first makes the metadata lookup below work on the current view. Without a
        // connection the last saved view is used.
        if (auto refreshed = co_await self.snapshot(); !refreshed) {
            const std::string& sentence = refreshed.error().sentence();
            // The revocation is reported to the coordinator before it is returned; the next test
            // then ends the read, as this sentence is not the unreachable one.
            if (sentence == sentences::access_revoked) self.network_error(refreshed.error());
            if (sentence != sentences::service_unreachable)
                co_return std::unexpected(refreshed.error());
            online = false;
        }
    }

    auto metadata = expected_metadata(self, wanted);
    if (!metadata) co_return std::unexpected(metadata.error());
    auto stored = cached(self, wanted, *metadata);
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored) {
        // The lock was free between the first lookup and the cache read. A hit is returned only if
        // the image can still be found; the metadata of this second lookup is not used further.
        if (auto again = expected_metadata(self, wanted); !again)
            co_return std::unexpected(again.error());
        co_return std::move(**stored);
    }
    // With no cached row and no service there is nothing left to try.
    if (!online) co_return failure(sentences::service_unreachable);
    co_return co_await download(self, std::move(wanted), std::move(*metadata));
}

}  // namespace

Task<std::expected<std::string, ClientError>> Coordinator::feedback_image(
    std::string task_id, std::string feedback_id, std::int64_t feedback_version,
    std::string image_id) const {
    // The coordinator is copied into the coroutine and the strings are moved, so the task does not
    // refer to this object or to the caller's arguments.
    return read_image(*this, Wanted{std::move(task_id), std::move(feedback_id), feedback_version,
                                    std::move(image_id)});
}

}  // namespace torvi_client
