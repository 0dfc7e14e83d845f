#pragma once
// The page the window shows until the interface is built: the asset table's entries, served
// with their media types, and the security-policy header on the page. Pure, any thread.

#include <string_view>

#include "torvi/platform/web_assets.h"

namespace torvi::desktop {

// The window's content security policy, without the script's hash.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src torvi-app://localhost; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// Answers a request on the asset origin; every route without an asset ends at the page.
platform::AssetResponse placeholder_asset(std::string_view target);

}  // namespace torvi::desktop
