#include "torvi/platform/system_keyring.h"

#include <libsecret/secret.h>

namespace torvi::platform {
namespace {

// Frees a GError when the call that set it returns.
struct ErrorSlot {
    GError* error = nullptr;
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
};

// The item's attributes: exactly "service" and "account". No schema is
// passed to libsecret, so it adds no "xdg:schema" attribute of its own and
// an item is found by service and account alone. The table borrows the
// entry's texts.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const KeyringEntry& entry)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"),
                            const_cast<char*>(entry.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"),
                            const_cast<char*>(entry.account.c_str()));
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
};

KeyringError classify(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return KeyringError::locked;
    // A dismissed or failed unlock prompt ends the call as cancelled.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return KeyringError::locked;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
        error->domain == G_SPAWN_ERROR)
        return KeyringError::unavailable;
    return KeyringError::refused;
}

}  // namespace

std::expected<void, KeyringError> SystemKeyring::add(const KeyringEntry& entry,
                                                     std::string_view secret) {
    Attributes attributes(entry);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    std::string label = "Torvi: " + entry.service;
    ErrorSlot slot;
    // Storing with the same attributes replaces the existing item's secret.
    gboolean stored =
        secret_password_storev_binary_sync(nullptr, attributes.table, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value, nullptr, &slot.error);
    secret_value_unref(value);
    if (!stored) return std::unexpected(slot.error ? classify(slot.error) : KeyringError::refused);
    return {};
}

std::expected<std::optional<std::string>, KeyringError> SystemKeyring::find(
    const KeyringEntry& entry) {
    Attributes attributes(entry);
    ErrorSlot slot;
    SecretValue* value =
        secret_password_lookupv_binary_sync(nullptr, attributes.table, nullptr, &slot.error);
    if (slot.error) {
        if (value) secret_value_unref(value);
        return std::unexpected(classify(slot.error));
    }
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(secret)};
}

std::expected<void, KeyringError> SystemKeyring::remove(const KeyringEntry& entry) {
    Attributes attributes(entry);
    ErrorSlot slot;
    // FALSE without an error means that nothing matched: already deleted.
    secret_password_clearv_sync(nullptr, attributes.table, nullptr, &slot.error);
    if (slot.error) return std::unexpected(classify(slot.error));
    return {};
}

std::shared_ptr<SecretStore> system_keyring() {
    static const std::shared_ptr<SecretStore> keyring = std::make_shared<SystemKeyring>();
    return keyring;
}

}  // namespace torvi::platform
