#pragma once
// A table of the cache database whose rows a damaged cache's replacement carries into the fresh
// cache, declared beside the initialiser that creates it, and which of its rows count as the
// device's unconfirmed work in the sentence that tells of the replacement. Constants; any thread.

#include <string_view>

namespace torvi_client {

struct CarriedTable {
    std::string_view name;
    enum class Counted { not_counted, comments, operations };
    Counted counted = Counted::not_counted;
    // The SQL condition that picks the table's unconfirmed rows; unused when not counted.
    std::string_view unconfirmed = {};
};

}  // namespace torvi_client
