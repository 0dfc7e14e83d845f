#pragma once
// The interface as the build embeds it (ui/build.mjs generates the definition): every built
// file as one Brotli stream with its content length, keyed by its path with a leading "/"; the
// script hashes of the window's policy; per page, the hashes of its inline scripts; and the
// window icon as PNG bytes. Constant data: any thread.

#include <cstddef>
#include <span>
#include <string_view>

namespace torvi::ui {

struct StoredAsset {
    std::string_view key;     // "/index.html"
    std::string_view brotli;  // the content as one Brotli stream
    std::size_t content_length;
};

struct PageHashes {
    std::string_view key;  // a page's key
    std::span<const std::string_view> inline_script_hashes;
};

struct EmbeddedAssets {
    std::span<const StoredAsset> assets;  // sorted by key
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> pages;
    std::string_view window_icon_png;
};

// The table of this build.
EmbeddedAssets embedded_assets();

}  // namespace torvi::ui
