#pragma once
// The forms of enrollment codes: the two code prefixes, one constant each for
// every user of a prefix (the client, the invitation inbox, the fake
// service), and the 64-digit secret that follows them. Header only, with no
// dependency, so that tools and fixtures can share the constants. Constants
// and pure functions; any thread.

#include <string_view>

namespace torvi_client::enrollment {

inline constexpr std::string_view kInvitationCodePrefix = "tvi_inv_";
inline constexpr std::string_view kSetupCodePrefix = "tvi_setup_";
static_assert(kInvitationCodePrefix.size() == 8 && kSetupCodePrefix.size() == 10);
static_assert(kInvitationCodePrefix.substr(0, 4) == kSetupCodePrefix.substr(0, 4));

// Exactly 64 of 0-9 and a-f.
constexpr bool is_secret(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The invitation-code prefix followed by a secret.
constexpr bool is_invitation_code(std::string_view text) {
    return text.starts_with(kInvitationCodePrefix) &&
           is_secret(text.substr(kInvitationCodePrefix.size()));
}

// The setup-code prefix followed by a secret.
constexpr bool is_setup_code(std::string_view text) {
    return text.starts_with(kSetupCodePrefix) && is_secret(text.substr(kSetupCodePrefix.size()));
}

}  // namespace torvi_client::enrollment
