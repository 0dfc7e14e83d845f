// The user's keyring through the Secret Service (gnome-keyring, KWallet):
// items carry exactly the attributes "service" and "account" and are stored in
// the default collection. Any thread, but every call blocks on D-Bus and may
// wait for the user to answer the keyring's unlock prompt, until `close`.
#pragma once

#include <memory>
#include <mutex>

#include "torvi/platform/secret_store.h"

struct _GCancellable;

namespace torvi::platform {

class SystemKeyring final : public SecretStore {
public:
    SystemKeyring();
    ~SystemKeyring() override;
    SystemKeyring(const SystemKeyring&) = delete;
    SystemKeyring& operator=(const SystemKeyring&) = delete;

    std::expected<void, KeyringError> add(const KeyringEntry& entry,
                                          std::string_view secret) override;
    // An item that stays locked (its unlock prompt dismissed or failed) is
    // `locked`, never "no item".
    std::expected<std::optional<std::string>, KeyringError> find(
        const KeyringEntry& entry) override;
    std::expected<void, KeyringError> remove(const KeyringEntry& entry) override;
    void close() override;

private:
    // A reference to the cancellable of every call, or none once closed.
    _GCancellable* call_cancellable();
    bool closed();

    std::mutex mutex_;
    _GCancellable* cancellable_;
    bool closed_ = false;
};

// The process's one handle to the system keyring.
std::shared_ptr<SecretStore> system_keyring();

}  // namespace torvi::platform
