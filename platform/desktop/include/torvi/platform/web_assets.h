#pragma once
// The asset origin: the application's own scheme and host, from which the window loads its page
// and everything the page loads. Requests on it are answered by a resolver the caller supplies.
// Plain data: any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::platform {

// Not "torvi": that scheme belongs to the invitation links.
inline constexpr std::string_view asset_scheme = "torvi-app";
inline constexpr std::string_view asset_origin = "torvi-app://localhost";

struct AssetResponse {
    int status = 200;
    // Sent as they are; "Content-Type" also sets the response's media type.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Given what follows the asset origin in the request's URL (path, query and fragment, for
// instance "/fonts.css?v=1"; "/" for a URL outside the origin), answers the request. Called on
// the runtime's blocking workers, possibly several at once.
using AssetResolver = std::function<AssetResponse(std::string_view target)>;

}  // namespace torvi::platform
