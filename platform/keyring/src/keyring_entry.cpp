/*
 * Validates both texts before an entry is formed, so whatever `make` returns can be handed over as
 * D-Bus attributes.
 */
#include <glib.h>

#include "torvi/platform/secret_store.h"

namespace torvi::platform {
namespace {

// Secret Service attributes are D-Bus strings: UTF-8 without NUL.
bool attribute_text(std::string_view text) {
    // An empty text is valid UTF-8, so it is refused separately; the size is passed because a
    // string_view need not end in NUL.
    return !text.empty() && text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::expected<KeyringEntry, KeyringError> KeyringEntry::make(std::string service,
                                                             std::string account) {
    if (!attribute_text(service) || !attribute_text(account))
        return std::unexpected(KeyringError::invalid_entry);
    return KeyringEntry{std::move(service), std::move(account)};
}

}  // namespace torvi::platform
