// The user's keyring through the Secret Service (gnome-keyring, KWallet):
// items carry exactly the attributes "service" and "account" and are stored in
// the default collection. Stateless; any thread, but every call blocks on
// D-Bus and may wait for the user to unlock the keyring.
#pragma once

#include <memory>

#include "torvi/platform/secret_store.h"

namespace torvi::platform {

class SystemKeyring final : public SecretStore {
public:
    std::expected<void, KeyringError> add(const KeyringEntry& entry,
                                          std::string_view secret) override;
    std::expected<std::optional<std::string>, KeyringError> find(
        const KeyringEntry& entry) override;
    std::expected<void, KeyringError> remove(const KeyringEntry& entry) override;
};

// The process's one handle to the system keyring.
std::shared_ptr<SecretStore> system_keyring();

}  // namespace torvi::platform
