#include "torvi_media/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "torvi_media/decode.h"
#include "torvi_media/encode.h"

namespace torvi_media {
namespace {

SampleLayout eight_bit(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::grey16:
            return SampleLayout::grey8;
        case SampleLayout::grey_alpha16:
            return SampleLayout::grey_alpha8;
        case SampleLayout::rgb16:
            return SampleLayout::rgb8;
        case SampleLayout::rgba16:
            return SampleLayout::rgba8;
        default:
            return layout;
    }
}

std::uint32_t side(double length) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(length)));
}

// The source pixels one output pixel covers along one axis, with their
// overlaps. Lengths are counted in units of 1 / (source × output): an output
// pixel is `source` units long and a source pixel `output` units, so the
// weights are whole numbers and those of one output pixel sum to `source`.
struct Spans {
    std::vector<std::uint32_t> first;   // per output pixel, the first source pixel
    std::vector<std::uint32_t> offset;  // per output pixel, into weight; one more at the end
    std::vector<std::uint32_t> weight;
};

Spans spans(std::uint32_t source, std::uint32_t output) {
    Spans s;
    s.offset.push_back(0);
    for (std::uint32_t o = 0; o < output; ++o) {
        const std::uint64_t lo = std::uint64_t{o} * source;
        const std::uint64_t hi = lo + source;
        const auto first = static_cast<std::uint32_t>(lo / output);
        s.first.push_back(first);
        for (std::uint64_t px = first; px * output < hi; ++px) {
            const std::uint64_t start = std::max(lo, px * output);
            const std::uint64_t end = std::min(hi, (px + 1) * output);
            s.weight.push_back(static_cast<std::uint32_t>(end - start));
        }
        s.offset.push_back(static_cast<std::uint32_t>(s.weight.size()));
    }
    return s;
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const double ratio = std::min(double{thumbnail_box} / width, double{thumbnail_box} / height);
    return {side(width * ratio), side(height * ratio)};
}

// Exact integer means: each output sample is the sum of source samples times
// their overlap areas, over the output pixel's area width × height (at most
// 20,000,000 for a decoded image, so the sums fit in 64 bits).
DecodedImage resample_area(const DecodedImage& image, ThumbnailSize size) {
    const std::size_t ch = channels(image.layout);
    const bool wide = bytes_per_sample(image.layout) == 2;
    const std::size_t in_bpp = bytes_per_pixel(image.layout);
    const Spans xs = spans(image.width, size.width);
    const Spans ys = spans(image.height, size.height);
    const std::uint64_t area = std::uint64_t{image.width} * image.height;

    DecodedImage out{size.width, size.height, eight_bit(image.layout), {}};
    out.samples.resize(std::size_t{size.width} * size.height * ch);
    std::vector<std::uint64_t> row_sums(std::size_t{size.width} * ch);
    for (std::uint32_t oy = 0; oy < size.height; ++oy) {
        std::fill(row_sums.begin(), row_sums.end(), 0);
        for (std::uint32_t k = ys.offset[oy]; k < ys.offset[oy + 1]; ++k) {
            const std::uint64_t wy = ys.weight[k];
            const std::size_t sy = ys.first[oy] + (k - ys.offset[oy]);
            const std::uint8_t* row = image.samples.data() + sy * image.width * in_bpp;
            for (std::uint32_t ox = 0; ox < size.width; ++ox) {
                std::uint64_t sums[4] = {};
                for (std::uint32_t j = xs.offset[ox]; j < xs.offset[ox + 1]; ++j) {
                    const std::uint64_t wx = xs.weight[j];
                    const std::uint8_t* px =
                        row + (std::size_t{xs.first[ox]} + (j - xs.offset[ox])) * in_bpp;
                    for (std::size_t c = 0; c < ch; ++c) {
                        const std::uint32_t v =
                            wide ? (std::uint32_t{px[2 * c]} << 8 | px[2 * c + 1]) : px[c];
                        sums[c] += wx * v;
                    }
                }
                for (std::size_t c = 0; c < ch; ++c) row_sums[ox * ch + c] += wy * sums[c];
            }
        }
        std::uint8_t* dst = out.samples.data() + std::size_t{oy} * size.width * ch;
        for (std::size_t i = 0; i < row_sums.size(); ++i) {
            std::uint64_t mean = (row_sums[i] + area / 2) / area;
            if (wide) mean = (mean * 255 + 32'767) / 65'535;
            dst[i] = static_cast<std::uint8_t>(mean);
        }
    }
    return out;
}

std::expected<std::string, MediaError> thumbnail_png(std::string_view png) {
    const auto image = decode(png, true);
    if (!image) return std::unexpected(image.error());
    return thumbnail_png(*image);
}

std::expected<std::string, MediaError> thumbnail_png(const DecodedImage& image) {
    const auto small = resample_area(image, thumbnail_size(image.width, image.height));
    return encode(small, max_thumbnail_bytes);
}

}  // namespace torvi_media
