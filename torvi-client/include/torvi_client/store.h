#pragma once
// The state behind a coordinator's cache lock: the connection to the client
// cache database, the master view, and whether that view rests on a full
// snapshot. Used only while holding the cache lock.

#include <cstdint>
#include <optional>
#include <string>

#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

struct Store {
    sqlite::Database database;
    // The master view; replaced as a whole, never changed in place, so a
    // published copy stays valid while the next one is made.
    SharedView view;
    bool refreshed = false;
    // The memory each save writes the saved view's text into: kept between saves, which
    // would otherwise take and give back the text's hundreds of kilobytes every time.
    std::string text_buffer{};
    // The sentence that tells of a damaged file replaced by this one, at opening or since.
    std::optional<std::string> replaced_cache{};
    // How many times a damaged file was replaced while the coordinator ran.
    std::uint64_t replacements = 0;
    // The replacement of a damaged file failed; tried again at the next retry.
    bool replacement_failed = false;
};

}  // namespace torvi_client
