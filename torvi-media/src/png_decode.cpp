// PNG through libspng: it sees only IHDR, PLTE, tRNS, the IDAT run and IEND
// from our walk, so no ancillary chunk changes the samples or reaches a
// parser we did not check. libspng gives the PNG's own rows (SPNG_FMT_RAW:
// packed below 8 bits, 16-bit samples big-endian); palette, transparency and
// grey below 8 bits are converted here, in place, into the buffer sized for
// the final layout.
#include <spng.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder_memory.h"
#include "decoders.h"
#include "orientation.h"
#include "torvi_media/exif_orientation.h"
#include "torvi_media/limits.h"

namespace torvi_media::detail {
namespace {

constexpr std::uint8_t grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6;

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Transparency adds an alpha channel to grey and RGB. Palette images come out as 8-bit colour
// whatever their index depth, and types that carry alpha ignore the flag.
SampleLayout layout_of(const spng_ihdr& ihdr, bool transparency) {
    const bool wide = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
        case grey:
            if (transparency) return wide ? SampleLayout::grey_alpha16 : SampleLayout::grey_alpha8;
            return wide ? SampleLayout::grey16 : SampleLayout::grey8;
        case rgb:
            if (transparency) return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
            return wide ? SampleLayout::rgb16 : SampleLayout::rgb8;
        case palette:
            return transparency ? SampleLayout::rgba8 : SampleLayout::rgb8;
        case grey_alpha:
            return wide ? SampleLayout::grey_alpha16 : SampleLayout::grey_alpha8;
        default:
            return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
    }
}

// Counts the samples stored per pixel in the PNG, so a palette pixel counts as one index, not as
// three colours.
std::size_t png_channels(std::uint8_t color_type) {
    switch (color_type) {
        case rgb:
            return 3;
        case grey_alpha:
            return 2;
        case rgba:
            return 4;
        default:
            return 1;
    }
}

// Rewrites the PNG's own rows at the front of `samples` into `layout`,
// working from the last pixel back, so that no pixel is overwritten before
// it has been read (every output pixel lies at or after its input).
bool convert_in_place(std::vector<std::uint8_t>& samples, const spng_ihdr& ihdr,
                      SampleLayout layout, const spng_plte* plte, const spng_trns* trns) {
    const std::size_t width = ihdr.width;
    const std::size_t depth = ihdr.bit_depth;
    const std::size_t in_channels = png_channels(ihdr.color_type);
    // PNG rows start on whole bytes: 10 pixels of 1-bit grey need (10 + 7) / 8 = 2 bytes, with the
    // last 6 bits unused.
    const std::size_t in_stride = (width * in_channels * depth + 7) / 8;
    const std::size_t out_bpp = bytes_per_pixel(layout);
    const std::size_t out_sample = bytes_per_sample(layout);
    const std::size_t out_channels = channels(layout);
    const std::uint32_t full = out_sample == 2 ? 0xffff : 0xff;
    const std::uint32_t mask = depth >= 16 ? 0xffff : (1u << depth) - 1;

    for (std::size_t row = ihdr.height; row-- > 0;) {
        const std::uint8_t* in = samples.data() + row * in_stride;
        std::uint8_t* out = samples.data() + row * width * out_bpp;
        // Reads stored sample i of this row, most significant bits first. At depth 2, sample 5
        // starts at bit 10, so byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
        const auto sample = [&](std::size_t i) -> std::uint32_t {
            if (depth == 16) return std::uint32_t{in[2 * i]} << 8 | in[2 * i + 1];
            if (depth == 8) return in[i];
            const std::size_t bit = i * depth;
            return (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
        };
        for (std::size_t x = width; x-- > 0;) {
            // Holds the whole pixel before any of it is written, as the output may overlap the
            // pixel's own input: in row 0, pixel 0 starts at the same byte in both.
            std::array<std::uint32_t, 4> value{};
            switch (ihdr.color_type) {
                case grey: {
                    const std::uint32_t g = sample(x);
                    // Scales to the full 8-bit range without rounding, since 255 divides by 1, 3
                    // and 15: a 2-bit 2 becomes 2 * 255 / 3 = 170.
                    value[0] = depth < 8 ? g * 255 / mask : g;
                    // The key is compared with the stored grey, not the scaled one, because tRNS
                    // gives it at the PNG's own depth.
                    value[1] = trns && g == trns->gray ? 0 : full;
                    break;
                }
                case rgb: {
                    for (std::size_t c = 0; c < 3; ++c) value[c] = sample(x * 3 + c);
                    value[3] = trns && value[0] == trns->red && value[1] == trns->green &&
                                       value[2] == trns->blue
                                   ? 0
                                   : full;
                    break;
                }
                case palette: {
                    const std::uint32_t index = sample(x);
                    // An index past the palette's entries fails the image; the test must come
                    // before the lookups below.
                    if (!plte || index >= plte->n_entries) return false;
                    value[0] = plte->entries[index].red;
                    value[1] = plte->entries[index].green;
                    value[2] = plte->entries[index].blue;
                    // tRNS may list fewer alphas than the palette has colours; the entries left
                    // over are opaque.
                    value[3] =
                        trns && index < trns->n_type3_entries ? trns->type3_alpha[index] : 255;
                    break;
                }
                default:
                    return false;
            }
            std::uint8_t* pixel = out + x * out_bpp;
            for (std::size_t c = 0; c < out_channels; ++c) {
                if (out_sample == 2) {
                    // Sixteen-bit samples stay big-endian, the order in which the PNG encoder
                    // copies them out.
                    pixel[2 * c] = static_cast<std::uint8_t>(value[c] >> 8);
                    pixel[2 * c + 1] = static_cast<std::uint8_t>(value[c] & 0xff);
                } else {
                    pixel[c] = static_cast<std::uint8_t>(value[c]);
                }
            }
        }
    }
    return true;
}

}  // namespace

std::expected<DecodedImage, MediaError> decode_png(const PngChunks& chunks) {
    const auto refused = std::unexpected(MediaError(codes::corrupt_or_excessive_image));
    // libspng reads from this string without a copy of its own, so it is declared before ctx and
    // outlives it.
    std::string rebuilt(png_signature);
    for (const auto chunk : chunks.decoder_chunks) rebuilt.append(chunk);

    // Step 4: the decoder with its own limits, and the header.
    std::unique_ptr<spng_ctx, ContextFree> ctx(
        spng_ctx_new2(DecoderMemory::counting_allocator(), 0));
    if (!ctx) return refused;
    // Set before the header is read, so that an oversized width or height already fails in
    // spng_get_ihdr.
    if (spng_set_image_limits(ctx.get(), max_dimension, max_dimension) != 0) return refused;
    if (spng_set_png_buffer(ctx.get(), rebuilt.data(), rebuilt.size()) != 0) return refused;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return refused;
    std::size_t native_size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RAW, &native_size) != 0) return refused;
    spng_plte plte{};
    const bool has_plte = spng_get_plte(ctx.get(), &plte) == 0;
    spng_trns trns{};
    // This flag decides both the layout and whether rows need converting, so it stays false for
    // the types that already carry alpha.
    const bool has_trns =
        chunks.has_trns && spng_get_trns(ctx.get(), &trns) == 0 &&
        (ihdr.color_type == grey || ihdr.color_type == rgb || ihdr.color_type == palette);
    const SampleLayout layout = layout_of(ihdr, has_trns);

    // Steps 5 and 6, from the header alone.
    if (auto fits = check_header_limits(ihdr.width, ihdr.height, layout); !fits)
        return std::unexpected(fits.error());

    // Step 7.
    int orientation = 1;
    // Metadata is judged before the pixels are decoded, so a bad or doubled eXIf chunk costs no
    // pixel buffer.
    if (chunks.exif.size() > 1) return std::unexpected(MediaError(codes::corrupt_image_metadata));
    if (chunks.exif.size() == 1) {
        auto read = exif_orientation(chunks.exif.front());
        if (!read) return std::unexpected(read.error());
        orientation = *read;
    }

    // Step 8: the final layout's buffer, which also holds the PNG's own rows.
    DecodedImage image{ihdr.width, ihdr.height, layout, {}};
    const std::size_t final_size = std::size_t{ihdr.width} * ihdr.height * bytes_per_pixel(layout);
    // Keeps libspng's raw rows inside the buffer, as native_size is also the length given to
    // spng_decode_image.
    if (native_size > final_size) return refused;
    image.samples.resize(final_size);
    DecoderMemory::taken(final_size);
    if (spng_decode_image(ctx.get(), image.samples.data(), native_size, SPNG_FMT_RAW, 0) != 0)
        return refused;
    // Frees libspng's memory before apply_orientation may take a second image buffer; the header,
    // palette and transparency used below are copies in local structs.
    ctx.reset();
    // These rows already have the final layout's bytes: 8-bit RGB passes straight through, while
    // 8-bit RGB with tRNS has to grow from 3 to 4 bytes per pixel.
    const bool own_layout =
        ihdr.color_type == grey_alpha || ihdr.color_type == rgba ||
        ((ihdr.color_type == grey || ihdr.color_type == rgb) && ihdr.bit_depth >= 8 && !has_trns);
    if (!own_layout && !convert_in_place(image.samples, ihdr, layout, has_plte ? &plte : nullptr,
                                         has_trns ? &trns : nullptr)) {
        return refused;
    }

    // Step 9.
    apply_orientation(image, orientation);
    return image;
}

}  // namespace torvi_media::detail
