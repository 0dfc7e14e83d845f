/*
 * Maps a sample layout to its name, its channel count and the bytes of one sample; the last two
 * multiply to the size of a pixel, so rgba16 has 4 × 2 = 8 bytes.
 */
#include "torvi_media/decoded_image.h"

namespace torvi_media {

std::string_view layout_name(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::grey8:
            return "grey8";
        case SampleLayout::grey_alpha8:
            return "grey_alpha8";
        case SampleLayout::rgb8:
            return "rgb8";
        case SampleLayout::rgba8:
            return "rgba8";
        case SampleLayout::grey16:
            return "grey16";
        case SampleLayout::grey_alpha16:
            return "grey_alpha16";
        case SampleLayout::rgb16:
            return "rgb16";
        case SampleLayout::rgba16:
            return "rgba16";
    }
    // Only a value with no case above gets here; without a default label, compilers can warn when
    // a new layout is missing.
    return "rgb8";
}

std::size_t channels(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::grey8:
        case SampleLayout::grey16:
            return 1;
        case SampleLayout::grey_alpha8:
        case SampleLayout::grey_alpha16:
            return 2;
        case SampleLayout::rgb8:
        case SampleLayout::rgb16:
            return 3;
        case SampleLayout::rgba8:
        case SampleLayout::rgba16:
            return 4;
    }
    return 3;
}

std::size_t bytes_per_sample(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::grey8:
        case SampleLayout::grey_alpha8:
        case SampleLayout::rgb8:
        case SampleLayout::rgba8:
            return 1;
        // The 16-bit layouts land here, and so would a new layout without a case, with no such
        // warning.
        default:
            return 2;
    }
}

}  // namespace torvi_media
