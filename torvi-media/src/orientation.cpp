/*
 * Turns or mirrors decoded pixels to match an orientation number from 2 to 8; other numbers leave
 * the image untouched. The mirrors swap whole pixels or rows inside the sample buffer, while
 * values 5 to 8 go through a new buffer, because width and height trade places. Samples are taken
 * as tightly packed rows of width times bytes per pixel, with no padding.
 */
#include "orientation.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "decoder_memory.h"

namespace torvi_media::detail {
namespace {

void swap_pixels(std::uint8_t* a, std::uint8_t* b, std::size_t size) {
    std::swap_ranges(a, a + size, b);
}

void mirror_rows(DecodedImage& image, std::size_t bpp) {
    const std::size_t stride = std::size_t{image.width} * bpp;
    for (std::size_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.samples.data() + y * stride;
        // An odd middle pixel stays where it is: width 5 swaps 0 with 4 and 1 with 3.
        for (std::size_t x = 0; x < image.width / 2; ++x)
            swap_pixels(row + x * bpp, row + (image.width - 1 - x) * bpp, bpp);
    }
}

void mirror_columns(DecodedImage& image, std::size_t bpp) {
    const std::size_t stride = std::size_t{image.width} * bpp;
    for (std::size_t y = 0; y < image.height / 2; ++y)
        swap_pixels(image.samples.data() + y * stride,
                    image.samples.data() + (image.height - 1 - y) * stride, stride);
}

}  // namespace

void apply_orientation(DecodedImage& image, int orientation) {
    const std::size_t bpp = bytes_per_pixel(image.layout);
    switch (orientation) {
        case 2:
            mirror_rows(image, bpp);
            return;
        case 3:
            mirror_rows(image, bpp), mirror_columns(image, bpp);
            return;
        case 4:
            mirror_columns(image, bpp);
            return;
        case 5:
        case 6:
        case 7:
        case 8:
            break;
        default:
            return;
    }
    // W and H are the stored sizes; the output is H wide and W high.
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    std::vector<std::uint8_t> turned(image.samples.size());
    // The count rises before the old buffer's share is given back, as both exist during the copy.
    DecoderMemory::taken(turned.size());
    const std::uint8_t* in = image.samples.data();
    for (std::size_t y = 0; y < w; ++y) {
        for (std::size_t x = 0; x < h; ++x) {
            std::size_t sy = 0;
            std::size_t sx = 0;
            switch (orientation) {
                case 5:
                    sy = x, sx = y;
                    break;  // transposed
                case 6:
                    sy = h - 1 - x, sx = y;
                    break;  // quarter turn clockwise
                case 7:
                    sy = h - 1 - x, sx = w - 1 - y;
                    break;  // transversed
                default:
                    sy = x, sx = w - 1 - y;
                    break;  // quarter turn anticlockwise
            }
            // For a stored image 3 wide and 2 high and orientation 6, output pixel (0, 0) has sy =
            // 1 and sx = 0, so it takes stored pixel 3, the bottom left one.
            std::memcpy(turned.data() + (y * h + x) * bpp, in + (sy * w + sx) * bpp, bpp);
        }
    }
    DecoderMemory::released(image.samples.size());
    image.samples = std::move(turned);
    std::swap(image.width, image.height);
}

}  // namespace torvi_media::detail
