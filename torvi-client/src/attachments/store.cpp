/*
 * Stores images for tasks in SQLite and prepares new ones for storage. Incoming bytes go through
 * prepare_image_stage, which decodes them once and produces a normalised PNG and a thumbnail under
 * a lock that admits one such job at a time. The stage readers match a stage by its id and its
 * task together, while access answers from the view and a one-row table. ensure_capacity measures
 * the three tables that hold image bytes and evicts what can be given up. The tables must exist
 * before the database functions run, so initialize comes first.
 */
#include "torvi_client/attachments/store.h"

#include <future>
#include <limits>

#include "../failures.h"
#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"
#include "torvi_media/decode.h"
#include "torvi_media/normalize.h"
#include "torvi_media/thumbnail.h"

namespace torvi_client::attachments {
namespace {

// Running this again is harmless: existing tables stay, and INSERT OR IGNORE leaves a stored
// revoked flag as it was instead of setting it back to 0. The CHECK(id=1) keeps image_access to a
// single row, which access relies on.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS image_stages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, "
    "metadata TEXT NOT NULL, bytes BLOB NOT NULL, thumbnail BLOB NOT NULL, origin TEXT NOT "
    "NULL);\n"
    "        CREATE TABLE IF NOT EXISTS image_operations (operation_id TEXT PRIMARY KEY, task_id "
    "TEXT NOT NULL, request TEXT NOT NULL, request_hash TEXT NOT NULL, frame BLOB, state TEXT "
    "NOT NULL CHECK(state IN ('pending','confirmed','failed')), receipt TEXT, error TEXT);\n"
    "        CREATE TABLE IF NOT EXISTS image_cache (task_id TEXT NOT NULL, feedback_id TEXT NOT "
    "NULL, feedback_version INTEGER NOT NULL, image_id TEXT NOT NULL, metadata TEXT NOT NULL, "
    "bytes BLOB NOT NULL, PRIMARY KEY(task_id,feedback_id,feedback_version,image_id));\n"
    "        CREATE TABLE IF NOT EXISTS image_access (id INTEGER PRIMARY KEY CHECK(id=1), revoked "
    "INTEGER NOT NULL);\n"
    "        INSERT OR IGNORE INTO image_access VALUES(1,0);";

template <class Record>
std::expected<std::string, ClientError> text_of(const Record& record) {
    return torvi::json::to_text(record);
}

}  // namespace

// Held by prepare_with for the whole of a job. It is not recursive, so work run under it must not
// call prepare_with again.
std::mutex MEDIA_WORK;

std::expected<void, ClientError> initialize(sqlite::Database& database) {
    if (!database.execute(std::string(kCreate))) return cache_failed();
    return {};
}

std::string image_data_url(std::string_view png) {
    return "data:image/png;base64," + torvi::crypto::base64_encode(png);
}

std::string digest(std::string_view bytes) { return torvi::crypto::sha256_hex(bytes); }

std::expected<std::string, ClientError> encode(const ImageMetadata& metadata) {
    return text_of(metadata);
}
std::expected<std::string, ClientError> encode(const ImageOrigin& origin) {
    return text_of(origin);
}
std::expected<std::string, ClientError> encode(const ImageComment& comment) {
    return text_of(comment);
}

// Malformed ids get the same failure as a stage that load_stage cannot find.
std::expected<void, ClientError> validate_uuid(std::string_view text) {
    if (!torvi::uuid::is_uuid_text(text)) return failure(sentences::image_unavailable);
    return {};
}

// The order of the tests matters for cost: the size limit and the length comparison come before
// digest, so oversized or truncated input is rejected without being hashed.
std::expected<void, ClientError> verify_bytes(std::string_view bytes,
                                              const ImageMetadata& metadata) {
    if (!metadata.validate() || bytes.size() > torvi_tasks::attachments::max_image_bytes ||
        bytes.size() != metadata.byte_length || digest(bytes) != metadata.sha256 ||
        metadata.mime_type != "image/png" || metadata.media_version != 1)
        return failure(sentences::unsupported_data);
    return {};
}

// Turns whatever the work throws into image_invalid, so callers deal with one kind of result.
// Errors the work returns pass through unchanged.
std::expected<PreparedImageStage, ClientError> prepare_with(std::string_view bytes,
                                                            const PrepareWork& work) {
    // Released by scope on every way out, an exception included, so one
    // failed decode never blocks the next.
    const std::lock_guard hold(MEDIA_WORK);
    try {
        return work(bytes);
    } catch (...) {
        return failure(sentences::image_invalid);
    }
}

std::expected<PreparedImageStage, ClientError> prepare_image_stage(std::string_view bytes) {
    return prepare_with(bytes, [](std::string_view input)
                                   -> std::expected<PreparedImageStage, ClientError> {
        const auto image = torvi_media::decode(input, false);
        if (!image) return failure(sentences::image_invalid);
        // The thumbnail is made from the same pixels on a second thread while the PNG is
        // encoded: the normalised PNG would decode to exactly these pixels again. Without a
        // thread to be had it is made here afterwards; the task ends before the pixels go, on
        // every way out.
        auto thumbnail = std::async(std::launch::async | std::launch::deferred,
                                    [&image] { return torvi_media::thumbnail_png(*image); });
        auto normalized = torvi_media::normalize_decoded(*image);
        // Waits for the other thread, or runs the thumbnail here if the task was deferred. An
        // exception thrown in the task comes out of get and is caught in prepare_with. Both
        // results are collected before either is checked, and the image outlives the task because
        // it is declared first.
        auto small = thumbnail.get();
        if (!normalized || !small) return failure(sentences::image_invalid);
        return PreparedImageStage{std::move(*normalized), std::move(*small)};
    });
}

// Refuses when the connection is unauthorized, whatever the table says. Otherwise revoked=0
// passes; revoked=1 passes only if the view carries a role, and the flag is then cleared. For
// example, revoked=1 with no role gives access_revoked and leaves the flag at 1.
std::expected<void, ClientError> access(Store& store) {
    if (store.view->connection == "unauthorized") return failure(sentences::access_revoked);
    auto select = store.database.prepare("SELECT revoked FROM image_access WHERE id=1");
    if (!select) return cache_failed();
    auto row = select->step();
    // A failed step and a missing row are both cache failures here, since initialize puts the row
    // in place.
    if (!row || !*row) return cache_failed();
    if (select->integer(0) == 0) return {};
    if (!store.view->role) return failure(sentences::access_revoked);
    if (!store.database.execute("UPDATE image_access SET revoked=0 WHERE id=1"))
        return cache_failed();
    return {};
}

// A stage that belongs to another task looks the same as one that does not exist: both give
// image_unavailable. Database errors, absent columns and metadata that does not parse give the
// cache failure instead.
std::expected<StoredStage, ClientError> load_stage(sqlite::Database& database,
                                                   std::string_view task_id,
                                                   std::string_view stage_id) {
    auto select = database.prepare(
        "SELECT metadata,bytes,thumbnail FROM image_stages WHERE id=?1 AND task_id=?2");
    if (!select || !select->bind(1, stage_id) || !select->bind(2, task_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return failure(sentences::image_unavailable);
    auto text = select->text(0);
    auto png = select->blob(1);
    auto thumbnail = select->blob(2);
    if (!text || !png || !thumbnail) return cache_failed();
    auto metadata = torvi::json::read_text<ImageMetadata>(*text);
    if (!metadata) return cache_failed();
    return StoredStage{std::move(*metadata), std::move(*png), std::move(*thumbnail)};
}

// Origins are compared as encoded text, so a change in how ImageOrigin is written makes stages
// stored earlier stop matching.
std::expected<void, ClientError> stage_origin(sqlite::Database& database, std::string_view task_id,
                                              std::string_view stage_id,
                                              const ImageOrigin& origin) {
    auto wanted = encode(origin);
    if (!wanted) return std::unexpected(wanted.error());
    auto select = database.prepare("SELECT origin FROM image_stages WHERE id=?1 AND task_id=?2");
    if (!select || !select->bind(1, stage_id) || !select->bind(2, task_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // A missing stage, an origin without text and a different origin all end in the same failure.
    if (!*row || select->text(0) != *wanted) return failure(sentences::stage_other_draft);
    return {};
}

// Counts image bytes only, not metadata or other text columns. A NULL frame adds nothing, as sum
// skips NULL, and coalesce turns the NULL sum of an empty table into 0 so that the addition still
// gives a number.
std::expected<std::uint64_t, ClientError> used_bytes(sqlite::Database& database) {
    auto select = database.prepare(
        "SELECT (SELECT coalesce(sum(length(bytes)+length(thumbnail)),0) FROM image_stages)+"
        "(SELECT coalesce(sum(length(frame)),0) FROM image_operations)+"
        "(SELECT coalesce(sum(length(bytes)),0) FROM image_cache)");
    if (!select) return cache_failed();
    auto row = select->step();
    if (!row || !*row) return cache_failed();
    const std::int64_t used = select->integer(0);
    // Checked before the cast, which would turn -1 into the largest unsigned value.
    if (used < 0) return cache_failed();
    return static_cast<std::uint64_t>(used);
}

// Makes room for extra more bytes, giving up as little as possible: the fit is tested before each
// eviction and once after the last. Stages and the frames of pending or confirmed operations are
// not touched. Evictions already made are not undone here when the result is still
// image_budget_full.
std::expected<void, ClientError> ensure_capacity(sqlite::Database& database, std::uint64_t extra) {
    const auto fits = [&]() -> std::expected<bool, ClientError> {
        auto used = used_bytes(database);
        if (!used) return std::unexpected(used.error());
        // Saturates instead of wrapping: with 10 bytes used and extra at the maximum, plain
        // addition would give 9 and appear to fit.
        const std::uint64_t total = extra > std::numeric_limits<std::uint64_t>::max() - *used
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : *used + extra;
        return total <= kImageBudgetBytes;
    };
    // Cached images go first and all together; failed operations lose their frame but keep their
    // row, with its request and error.
    for (const char* evict : {"DELETE FROM image_cache",
                              "UPDATE image_operations SET frame=NULL WHERE state='failed'"}) {
        auto enough = fits();
        if (!enough) return std::unexpected(enough.error());
        if (*enough) return {};
        if (!database.execute(evict)) return cache_failed();
    }
    auto enough = fits();
    if (!enough) return std::unexpected(enough.error());
    if (!*enough) return failure(sentences::image_budget_full);
    return {};
}

}  // namespace torvi_client::attachments
