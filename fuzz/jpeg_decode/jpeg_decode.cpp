// Fuzz target for JPEG decoding: an accepted image respects the limits and
// holds exactly its samples (grey or RGB, 8 bits), and no JPEG passes when
// only PNG is allowed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../decoded_checks.h"
#include "../fuzz_target.h"

namespace jpeg_decode_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    using fuzz_checks::check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto image = torvi_media::decode(bytes, false);
    fuzz_checks::check_decoded(image);
    if (bytes.starts_with("\xFF\xD8\xFF")) {
        check(!torvi_media::decode(bytes, true).has_value());
        if (image) {
            check(image->layout == torvi_media::SampleLayout::grey8 ||
                  image->layout == torvi_media::SampleLayout::rgb8);
        }
    }
    return 0;
}

}  // namespace jpeg_decode_fuzz
