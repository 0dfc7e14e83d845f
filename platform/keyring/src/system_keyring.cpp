#include "torvi/platform/system_keyring.h"

#include <libsecret/secret.h>

#include "prompt_service.h"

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

// Owns one GObject reference.
template <class T>
struct Owned {
    T* object = nullptr;
    Owned() = default;
    explicit Owned(T* o) : object(o) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (object) g_object_unref(object);
    }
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

// A proxy of its own per call: libsecret's shared one keeps the main context
// of the thread that made it, and these calls run on any worker thread.
SecretService* open_service(GCancellable* cancellable, GError** error) {
    return secret_service_open_sync(prompt_service_type(), nullptr, SECRET_SERVICE_NONE,
                                    cancellable, error);
}

}  // namespace

SystemKeyring::SystemKeyring() : cancellable_(g_cancellable_new()) {}

SystemKeyring::~SystemKeyring() { g_object_unref(cancellable_); }

GCancellable* SystemKeyring::call_cancellable() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    return G_CANCELLABLE(g_object_ref(cancellable_));
}

bool SystemKeyring::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void SystemKeyring::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    g_cancellable_cancel(cancellable_);
}

std::expected<void, KeyringError> SystemKeyring::add(const KeyringEntry& entry,
                                                     std::string_view secret) {
    Owned<GCancellable> cancellable(call_cancellable());
    if (!cancellable.object) return std::unexpected(KeyringError::unavailable);
    ErrorSlot slot;
    Owned<SecretService> service(open_service(cancellable.object, &slot.error));
    gboolean stored = FALSE;
    if (service.object) {
        Attributes attributes(entry);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              "text/plain");
        std::string label = "Torvi: " + entry.service;
        // Storing with the same attributes replaces the existing item's secret.
        stored = secret_service_store_sync(service.object, nullptr, attributes.table,
                                           SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                           cancellable.object, &slot.error);
        secret_value_unref(value);
    }
    if (closed()) return std::unexpected(KeyringError::unavailable);
    if (!stored) return std::unexpected(slot.error ? classify(slot.error) : KeyringError::refused);
    return {};
}

std::expected<std::optional<std::string>, KeyringError> SystemKeyring::find(
    const KeyringEntry& entry) {
    Owned<GCancellable> cancellable(call_cancellable());
    if (!cancellable.object) return std::unexpected(KeyringError::unavailable);
    ErrorSlot slot;
    Owned<SecretService> service(open_service(cancellable.object, &slot.error));
    GList* items = nullptr;
    if (service.object) {
        Attributes attributes(entry);
        // Locked items are listed too, so that an item whose unlock prompt was
        // dismissed is told apart from no item at all.
        const auto flags = static_cast<SecretSearchFlags>(
            SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        items = secret_service_search_sync(service.object, nullptr, attributes.table, flags,
                                           cancellable.object, &slot.error);
    }
    std::optional<std::string> secret;
    bool locked = false;
    bool unreadable = false;
    for (GList* node = items; node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        if (secret) continue;
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            unreadable = true;
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        secret.emplace(bytes, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (closed()) return std::unexpected(KeyringError::unavailable);
    if (slot.error) return std::unexpected(classify(slot.error));
    if (secret) return secret;
    if (locked) return std::unexpected(KeyringError::locked);
    if (unreadable) return std::unexpected(KeyringError::refused);
    return std::optional<std::string>{};
}

std::expected<void, KeyringError> SystemKeyring::remove(const KeyringEntry& entry) {
    Owned<GCancellable> cancellable(call_cancellable());
    if (!cancellable.object) return std::unexpected(KeyringError::unavailable);
    ErrorSlot slot;
    Owned<SecretService> service(open_service(cancellable.object, &slot.error));
    if (service.object) {
        Attributes attributes(entry);
        // FALSE without an error means that nothing matched: already deleted.
        secret_service_clear_sync(service.object, nullptr, attributes.table, cancellable.object,
                                  &slot.error);
    }
    if (closed()) return std::unexpected(KeyringError::unavailable);
    if (slot.error) return std::unexpected(classify(slot.error));
    return {};
}

std::shared_ptr<SecretStore> system_keyring() {
    static const std::shared_ptr<SecretStore> keyring = std::make_shared<SystemKeyring>();
    return keyring;
}

}  // namespace torvi::platform
