/*
 * Reads the stored publication sources from the client's database and checks the form of a single
 * source. Loading is all or nothing: a failed query or one unreadable row gives an error instead
 * of a shorter list. The form check touches no database, and loading does not apply it, so a
 * caller that needs both must call both.
 */
#include "torvi_client/reviews/review_source.h"

#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_client::reviews {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxRepositoryNameBytes = 160;
constexpr std::size_t kMaxWorktreeNameBytes = 1024;

}  // namespace

std::expected<std::vector<ReviewSource>, ClientError> load_sources(sqlite::Database& database) {
    // Sources come back in rowid order, which keeps the list steady between reads.
    auto select = database.prepare("SELECT value FROM review_sources ORDER BY rowid");
    if (!select) return std::unexpected(ClientError(sentences::cache_failed));
    std::vector<ReviewSource> sources;
    while (true) {
        auto row = select->step();
        if (!row) return std::unexpected(ClientError(sentences::cache_failed));
        // A step without a row marks the end, so an empty table gives an empty list, not an error.
        if (!*row) return sources;
        auto text = select->text(0);
        if (!text) return std::unexpected(ClientError(sentences::cache_failed));
        // The record reader is strict already: a repeated member fails it.
        auto source = torvi::json::read_text<ReviewSource>(*text);
        if (!source) return std::unexpected(ClientError(sentences::cache_failed));
        sources.push_back(std::move(*source));
    }
}

std::expected<void, ClientError> check_source(const ReviewSource& source) {
    using torvi_tasks::reviews::valid_oid;
    // The path must be absolute, which also rules out an empty one. The size limits count bytes,
    // not characters. A source without a last head passes.
    const bool valid =
        torvi::uuid::is_uuid_text(source.id) && torvi::uuid::is_uuid_text(source.task_id) &&
        torvi::uuid::is_uuid_text(source.repository_id) &&
        torvi::uuid::is_uuid_text(source.worktree_id) &&
        (source.mode == "commit" || source.mode == "manual") && valid_oid(source.base_revision) &&
        source.path.size() <= kMaxPathBytes && source.path.starts_with('/') &&
        source.repository_name.size() <= kMaxRepositoryNameBytes &&
        source.worktree_name.size() <= kMaxWorktreeNameBytes &&
        (!source.last_head || valid_oid(*source.last_head));
    if (!valid) return std::unexpected(ClientError(sentences::unsupported_data));
    return {};
}

}  // namespace torvi_client::reviews
