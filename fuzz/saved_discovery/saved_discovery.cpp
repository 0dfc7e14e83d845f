// Fuzz target for the saved discovery file's reader (repositories.json, read at every start
// and by the Repositories screen): no crash, and a view it reads writes a text that reads
// back to the same view and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi/repositories/repository_view.h"
#include "../fuzz_target.h"

namespace saved_discovery_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    using torvi::repositories::RepositoryView;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > torvi::repositories::max_saved_bytes) return 0;
    const auto view = torvi::json::read_text<RepositoryView>(text);
    if (!view) return 0;
    const std::string written = torvi::json::to_text(*view);
    const auto back = torvi::json::read_text<RepositoryView>(written);
    if (!back || *back != *view || torvi::json::to_text(*back) != written) std::abort();
    return 0;
}

}  // namespace saved_discovery_fuzz
