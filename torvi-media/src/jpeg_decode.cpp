// JPEG through TurboJPEG. TurboJPEG has no allocation limit, so the memory
// it would hold for a progressive or multi-scan image (every coefficient of
// the whole image) is computed from the frame header and held to the limit
// before any pixel is decoded; our own bounded walk of the segments before the first scan finds
// that header and the Exif block.
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "decoder_memory.h"
#include "decoders.h"
#include "orientation.h"
#include "torvi_media/exif_orientation.h"
#include "torvi_media/limits.h"

namespace torvi_media::detail {
namespace {

struct HandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

struct Component {
    std::uint32_t horizontal = 1;
    std::uint32_t vertical = 1;
};

struct Segments {
    std::optional<std::string_view> exif;  // the TIFF block of the first Exif APP1
    bool progressive = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Component> components;
    std::size_t first_scan_components = 0;
};

// From SOI to the first SOS: each segment's length inside the input, fill
// bytes allowed. nullopt when the structure breaks.
std::optional<Segments> walk_segments(std::string_view bytes) {
    const auto byte = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    Segments found;
    bool frame = false;
    std::size_t at = 2;  // after SOI
    while (true) {
        if (at >= bytes.size() || byte(at) != 0xFF) return std::nullopt;
        while (at < bytes.size() && byte(at) == 0xFF) ++at;
        if (at >= bytes.size()) return std::nullopt;
        const std::uint32_t marker = byte(at++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) return std::nullopt;
        if (bytes.size() - at < 2) return std::nullopt;
        const std::size_t length = byte(at) << 8 | byte(at + 1);
        if (length < 2 || length > bytes.size() - at) return std::nullopt;
        const std::string_view segment = bytes.substr(at + 2, length - 2);
        at += length;

        if (marker == 0xE1 && !found.exif && segment.starts_with(std::string_view("Exif\0\0", 6))) {
            found.exif = segment.substr(6);
        }
        const bool start_of_frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (start_of_frame && !frame) {
            if (segment.size() < 6) return std::nullopt;
            const auto at_segment = [&](std::size_t i) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(segment[i]));
            };
            found.height = at_segment(1) << 8 | at_segment(2);
            found.width = at_segment(3) << 8 | at_segment(4);
            const std::size_t count = at_segment(5);
            if (count == 0 || segment.size() < 6 + 3 * count) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t factors = at_segment(6 + 3 * i + 1);
                Component c{factors >> 4, factors & 0x0f};
                if (c.horizontal == 0 || c.vertical == 0) return std::nullopt;
                found.components.push_back(c);
            }
            found.progressive =
                marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            frame = true;
        }
        if (marker == 0xDA) {
            if (!frame || segment.empty()) return std::nullopt;
            found.first_scan_components = static_cast<unsigned char>(segment[0]);
            return found;
        }
    }
}

// The whole image's coefficients: 64 two-byte coefficients per 8 × 8 block of
// every component, blocks counted up to whole MCUs.
std::uint64_t coefficient_bytes(const Segments& s) {
    std::uint64_t most_h = 1, most_v = 1;
    for (const auto& c : s.components) {
        most_h = std::max<std::uint64_t>(most_h, c.horizontal);
        most_v = std::max<std::uint64_t>(most_v, c.vertical);
    }
    const std::uint64_t mcus_across = (s.width + 8 * most_h - 1) / (8 * most_h);
    const std::uint64_t mcus_down = (s.height + 8 * most_v - 1) / (8 * most_v);
    std::uint64_t total = 0;
    for (const auto& c : s.components)
        total += mcus_across * c.horizontal * mcus_down * c.vertical * 64 * 2;
    return total;
}

}  // namespace

std::expected<DecodedImage, MediaError> decode_jpeg(std::string_view bytes) {
    const auto refused = std::unexpected(MediaError(codes::corrupt_or_excessive_image));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());

    // Step 4: the header, the colour space this decoder can give and the
    // segments.
    std::unique_ptr<void, HandleFree> handle(tjInitDecompress());
    if (!handle) return refused;
    int width = 0, height = 0, subsampling = 0, colour_space = 0;
    if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling,
                            &colour_space) != 0) {
        return refused;
    }
    if (colour_space == TJCS_CMYK || colour_space == TJCS_YCCK) return refused;
    if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) > max_dimension ||
        static_cast<std::uint64_t>(height) > max_dimension) {
        return refused;
    }
    const auto segments = walk_segments(bytes);
    if (!segments) return refused;

    const bool grey = colour_space == TJCS_GRAY;
    const SampleLayout layout = grey ? SampleLayout::grey8 : SampleLayout::rgb8;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);

    // Steps 5 and 6.
    if (auto fits = check_header_limits(w, h, layout); !fits) return std::unexpected(fits.error());

    // The decoder's own allocation limit, which TurboJPEG lacks: an image
    // within the pixel limit may still need more coefficient memory than
    // that when it is buffered.
    const bool buffered =
        segments->progressive || segments->first_scan_components < segments->components.size();
    if (buffered && coefficient_bytes(*segments) > max_decoder_bytes) return refused;

    // Step 7.
    int orientation = 1;
    if (segments->exif) {
        auto read = exif_orientation(*segments->exif);
        if (!read) return std::unexpected(read.error());
        orientation = *read;
    }

    // Step 8: a truncated or corrupt stream is refused, never filled in.
    DecodedImage image{w, h, layout, {}};
    image.samples.resize(std::size_t{w} * h * bytes_per_pixel(layout));
    DecoderMemory::taken(image.samples.size());
    if (tjDecompress2(handle.get(), data, size, image.samples.data(), width, 0, height,
                      grey ? TJPF_GRAY : TJPF_RGB,
                      TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        return refused;
    }
    handle.reset();

    // Step 9.
    apply_orientation(image, orientation);
    return image;
}

}  // namespace torvi_media::detail
