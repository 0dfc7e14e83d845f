#pragma once
// How a request on the asset origin is answered from the application context: every route
// without an asset of its own ends at the page, only pages carry the policy header, and
// nothing is cached. Pure: any thread, several at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvi/context/application_context.h"

namespace torvi::context {

struct AssetAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
};

// `target` is what follows the asset origin in the request's URL: path, query and fragment.
AssetAnswer answer_asset(const ApplicationContext& context, std::string_view target);

// The media type of an asset: fonts from their content, everything else from the key's
// extension.
std::string_view asset_content_type(std::string_view key, std::string_view content);

}  // namespace torvi::context
