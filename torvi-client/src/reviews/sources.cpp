// The coordinator's publication sources: listing, saving and removing, each
// change committed with the raised review revision in one save.

#include <algorithm>

#include "../failures.h"
#include "../reading.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

using reviews::ReviewSource;

// Same task and repository under another id, or one worktree publishing
// commits from two enabled sources.
bool conflicts(const ReviewSource& stored, const ReviewSource& source) {
    if (stored.id == source.id) return false;
    if (stored.task_id == source.task_id && stored.repository_id == source.repository_id)
        return true;
    return stored.worktree_id == source.worktree_id && stored.enabled && source.enabled &&
           stored.mode == "commit" && source.mode == "commit";
}

// A copy of the master view with the review revision raised, saved together
// with `change` and then published.
std::expected<void, ClientError> save_raised(const Coordinator& coordinator, CacheGuard& cache,
                                             const SaveStep& change) {
    ClientView view = *cache->view;
    // The review revision only grows, and stops at the largest value.
    view.review_revision = saturating_increment(view.review_revision);
    return coordinator.save(cache, std::move(view), {}, {}, change);
}

}  // namespace

std::expected<std::vector<ReviewSource>, ClientError> Coordinator::review_sources() const {
    if (auto access = release_access(); !access) return std::unexpected(access.error());
    auto cache = lock_cache();
    return reviews::load_sources(cache->database);
}

std::expected<ReviewSource, ClientError> Coordinator::save_review_source(
    ReviewSource source) const {
    if (auto access = release_access(); !access) return std::unexpected(access.error());
    if (auto checked = reviews::check_source(source); !checked)
        return std::unexpected(checked.error());

    auto cache = lock_cache();
    auto stored = reviews::load_sources(cache->database);
    if (!stored) return std::unexpected(stored.error());
    for (const ReviewSource& existing : *stored)
        if (existing == source) return source;
    const bool replaces = std::ranges::any_of(
        *stored, [&](const ReviewSource& existing) { return existing.id == source.id; });
    if (!replaces && stored->size() >= reviews::kMaxSources)
        return std::unexpected(ClientError(sentences::publication_sources_full));
    for (const ReviewSource& existing : *stored)
        if (conflicts(existing, source))
            return std::unexpected(ClientError(sentences::publication_source_conflict));

    auto text = reviews::encode(source);
    if (!text) return std::unexpected(text.error());
    // The row commits with the raised revision: a failed save leaves neither.
    auto write = [&](sqlite::Database& database) -> std::expected<void, ClientError> {
        auto insert =
            database.prepare("INSERT OR REPLACE INTO review_sources(id,value) VALUES(?1,?2)");
        if (!insert || !insert->bind(1, std::string_view(source.id)) ||
            !insert->bind(2, std::string_view(*text)) || !insert->run())
            return cache_failed();
        return {};
    };
    if (auto saved = save_raised(*this, cache, write); !saved)
        return std::unexpected(saved.error());
    return source;
}

std::expected<void, ClientError> Coordinator::remove_review_source(std::string_view id) const {
    if (!torvi::uuid::is_uuid_text(id))
        return std::unexpected(ClientError(sentences::unsupported_data));
    if (auto access = release_access(); !access) return std::unexpected(access.error());

    auto cache = lock_cache();
    // Whether the row is there decides whether anything is saved; the
    // delete itself runs inside that save.
    {
        auto present =
            cache->database.prepare("SELECT EXISTS(SELECT 1 FROM review_sources WHERE id=?1)");
        if (!present || !present->bind(1, id)) return cache_failed();
        auto row = present->step();
        if (!row || !*row) return cache_failed();
        if (present->integer(0) == 0) return {};
    }
    auto remove = [&](sqlite::Database& database) -> std::expected<void, ClientError> {
        auto statement = database.prepare("DELETE FROM review_sources WHERE id=?1");
        if (!statement || !statement->bind(1, id) || !statement->run()) return cache_failed();
        return {};
    };
    return save_raised(*this, cache, remove);
}

}  // namespace torvi_client
