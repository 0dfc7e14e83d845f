// Fuzz target for the lenient reader of the stored client view, which reads the cache's
// text back at every start: no crash, and a view it reads writes a text that reads back to
// the same view and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi_client/client_view.h"
#include "../fuzz_target.h"

namespace client_view_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto view = torvi_client::read_view(text);
    if (!view) return 0;
    const std::string written = torvi_client::view_text(*view);
    const auto back = torvi_client::read_view(written);
    if (!back || !(*back == *view) || torvi_client::view_text(*back) != written) std::abort();
    return 0;
}

}  // namespace client_view_fuzz
