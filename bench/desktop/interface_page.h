#pragma once
// The interface's own assets for a benchmark's window, its page with the benchmark's script
// added: the product's page is unchanged.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "torvi/context/application_context.h"
#include "torvi/context/asset_answer.h"
#include "torvi/platform/web_assets.h"

namespace torvi::bench {

// The context's answer to `target`; a page gets `tag` before its first `marker`, having first
// become `page_instead` where that is given.
inline platform::AssetResponse interface_asset_with(std::string_view target, std::string_view marker,
                                                    std::string_view tag,
                                                    const std::string* page_instead = nullptr) {
    torvi::context::AssetAnswer answer =
        torvi::context::answer_asset(torvi::context::ApplicationContext::embedded(), target);
    const bool page = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
        return header.first == "Content-Type" && header.second.starts_with("text/html");
    });
    if (page) {
        if (page_instead != nullptr) answer.body = *page_instead;
        const auto at = answer.body.find(marker);
        if (at != std::string::npos) answer.body.insert(at, tag);
    }
    return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace torvi::bench
