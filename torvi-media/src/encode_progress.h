// How far the last encode on this thread got, for tests that show the
// encoder stops at its output limit instead of compressing the whole image.
// Thread-local; reset by each encode.
#pragma once

#include <cstddef>

namespace torvi_media::detail {

// Rows handed to deflate by the last encode on this thread.
std::size_t last_encode_rows();

}  // namespace torvi_media::detail
