/*
 * Coordinator works on the state held in Inner. Readers reach the cache through lock_cache, which
 * replaces a damaged database before handing out the guard. A successful save ends by sending the
 * new view to subscribers, and try_lock turns away an operation whose lock is already held.
 */
#include "torvi_client/coordinator.h"

#include <utility>

#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"

namespace torvi_client {

// views starts from the view inside cache, so Inner must declare cache before it, whatever order
// is written here.
Inner::Inner(Profile profile_, torvi::platform::HttpClient client, Store store)
    : profile(std::move(profile_)),
      http_client(std::move(client)),
      cache(std::move(store)),
      views(cache.lock()->view),
      stop(false) {}

torvi::platform::TryLock& Inner::lock_of(OperationLock lock) {
    switch (lock) {
        case OperationLock::task_creation:
            return task_creation_lock;
        case OperationLock::import:
            return import_lock;
        case OperationLock::task_edit:
            return task_edit_lock;
        case OperationLock::release:
            return release_lock;
        case OperationLock::review:
            return review_lock;
        case OperationLock::image_publication:
            return image_publication_lock;
    }
    // Each enumerator needs its case above, because reaching this point is undefined behaviour.
    std::unreachable();
}

SharedView Coordinator::view() const {
    return lock_cache()->view;
}

torvi::platform::WatchReceiver<SharedView> Coordinator::subscribe() const {
    return inner_->views.subscribe();
}

std::string Coordinator::url(std::string_view path) const {
    const Profile& profile = inner_->profile;
    std::string url = profile.server_url;
    url += "/v1/workspaces/";
    // Only the workspace id passes through path_segment; path is appended as given, so a leading
    // slash in it would be doubled.
    url += path_segment(profile.workspace_id);
    url += '/';
    url += path;
    return url;
}

std::expected<torvi::platform::TryLock::Guard, ClientError> Coordinator::try_lock(
    OperationLock lock) const {
    auto guard = inner_->lock_of(lock).try_lock();
    if (!guard) return std::unexpected(ClientError(held_sentence(lock)));
    return std::move(*guard);
}

CacheGuard Coordinator::lock_cache() const {
    CacheGuard cache = inner_->cache.lock();
    // Once replacement_failed is set the cache is handed out as it is, so the replacement is not
    // attempted again on each lock.
    if (cache->database.damage_found() && !cache->replacement_failed) replace_damaged_cache(cache);
    return cache;
}

std::uint64_t Coordinator::cache_replacements() const {
    return lock_cache()->replacements;
}

std::expected<void, ClientError> Coordinator::save(CacheGuard& cache, ClientView view,
                                                   std::span<const AppliedEvent> events,
                                                   const RefreshMarks& marks,
                                                   const SaveStep& first_step) const {
    if (auto saved = torvi_client::save(*cache, std::move(view), events, marks, first_step); !saved)
        return saved;
    // The guard is still held here, so no other save can come between storing this view and
    // sending it.
    publish(cache);
    return {};
}

void Coordinator::publish(const CacheGuard& cache) const {
    inner_->views.send(cache->view);
}

}  // namespace torvi_client
