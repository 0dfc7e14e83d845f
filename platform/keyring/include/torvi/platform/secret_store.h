// A store of generic passwords, each identified by a service and an account.
// Every call blocks (the system keyring answers over D-Bus): run them on
// blocking worker threads, never on the window's main thread. Implementations
// may be called from several threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::platform {

// What went wrong in a store call; callers turn it into their own sentence.
enum class KeyringError {
    invalid_entry,  // the service or account cannot name an item
    unavailable,    // no keyring service answers
    locked,         // the keyring is locked and was not unlocked
    refused,        // the keyring answered with any other failure
};

// The identity of one item: its service and account attributes.
struct KeyringEntry {
    std::string service;
    std::string account;

    // Forms an entry; both texts must be non-empty UTF-8 without NUL.
    static std::expected<KeyringEntry, KeyringError> make(std::string service,
                                                          std::string account);

    bool operator==(const KeyringEntry&) const = default;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Stores the secret bytes under the entry, replacing the secret of an
    // existing item with the same entry.
    virtual std::expected<void, KeyringError> add(const KeyringEntry& entry,
                                                  std::string_view secret) = 0;

    // The secret bytes of the entry's item, or nullopt when there is none.
    virtual std::expected<std::optional<std::string>, KeyringError> find(
        const KeyringEntry& entry) = 0;

    // Deletes the entry's item; an entry without an item counts as deleted.
    virtual std::expected<void, KeyringError> remove(const KeyringEntry& entry) = 0;

    // Ends every call still waiting (for the keyring service or for the user
    // at its prompt) and fails every later one as `unavailable`, so that the
    // process can exit. Once, at shutdown; any thread. A store whose calls
    // never wait has nothing to end.
    virtual void close() {}
};

}  // namespace torvi::platform
