/*
 * Keeps the secrets in memory, keyed by service and account together, with a mutex around each
 * access. `add`, `find` and `remove` look at `failure_` first and return it without touching the
 * items, so what was stored survives a failure and can be read again after
 * `fail_with(std::nullopt)`.
 */
#include "torvi/platform/memory_secret_store.h"

namespace torvi::platform {

std::expected<void, KeyringError> MemorySecretStore::add(const KeyringEntry& entry,
                                                         std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    items_[{entry.service, entry.account}] = std::string(secret);
    return {};
}

std::expected<std::optional<std::string>, KeyringError> MemorySecretStore::find(
    const KeyringEntry& entry) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    auto item = items_.find({entry.service, entry.account});
    if (item == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{item->second};
}

std::expected<void, KeyringError> MemorySecretStore::remove(const KeyringEntry& entry) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    items_.erase({entry.service, entry.account});
    return {};
}

// Must not lock `mutex_` here, since `fail_with` does. The items stay, and a later `fail_with` can
// undo the close.
void MemorySecretStore::close() { fail_with(KeyringError::unavailable); }

void MemorySecretStore::fail_with(std::optional<KeyringError> error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace torvi::platform
