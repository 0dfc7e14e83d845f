// A secret store held in memory, for tests of the code above the keyring. It
// can be told to fail its next calls the way the system keyring fails. Any
// thread; calls are serialised by an internal mutex.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "torvi/platform/secret_store.h"

namespace torvi::platform {

class MemorySecretStore final : public SecretStore {
public:
    std::expected<void, KeyringError> add(const KeyringEntry& entry,
                                          std::string_view secret) override;
    std::expected<std::optional<std::string>, KeyringError> find(
        const KeyringEntry& entry) override;
    std::expected<void, KeyringError> remove(const KeyringEntry& entry) override;
    // Fails every later call as unavailable.
    void close() override;

    // Makes every later call fail with the error until it is cleared (nullopt).
    void fail_with(std::optional<KeyringError> error);

    // How many items the store holds.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<KeyringError> failure_;
};

}  // namespace torvi::platform
