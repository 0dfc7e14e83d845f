// Fuzz target for the upload frame's decoder. Beyond not crashing: an
// accepted frame's comment validates; encoding it again stays within the
// frame limit, decodes to an equal frame, and is the input with the header
// rewritten in its compact text form (white space around a header dropped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi_tasks/attachments/image_frame.h"
#include "../fuzz_target.h"

namespace image_frame_fuzz {

namespace {

using torvi_tasks::attachments::ImageFrame;
namespace attachments = torvi_tasks::attachments;

void check(bool property) {
    if (!property) std::abort();
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto frame = ImageFrame::decode(bytes);
    if (!frame) {
        check(!frame.error().empty());
        return 0;
    }
    check(frame->comment.validate().has_value());
    check(frame->image_bytes.size() == frame->comment.images.size());
    const auto encoded = frame->encode();
    check(encoded.has_value());
    check(encoded->size() <= attachments::max_frame_bytes);
    const auto again = ImageFrame::decode(*encoded);
    check(again.has_value() && *again == *frame);

    // The input's images follow its header; the encoding has the same images
    // after the compact header.
    const std::string header = torvi::json::to_text(frame->comment);
    std::size_t images_total = 0;
    for (const auto& image : frame->image_bytes) images_total += image.size();
    check(encoded->size() == attachments::frame_prefix_bytes + header.size() + images_total);
    check(encoded->substr(attachments::frame_prefix_bytes, header.size()) == header);
    check(bytes.substr(bytes.size() - images_total) ==
          std::string_view(*encoded).substr(encoded->size() - images_total));
    check(encoded->starts_with(attachments::frame_magic));

    // A compact header with white space around it: the encoding is the input
    // without that white space.
    const std::size_t input_header = bytes.size() - attachments::frame_prefix_bytes - images_total;
    std::string_view spaced = bytes.substr(attachments::frame_prefix_bytes, input_header);
    const auto space = std::string_view(" \t\n\r");
    while (!spaced.empty() && space.find(spaced.front()) != std::string_view::npos)
        spaced.remove_prefix(1);
    while (!spaced.empty() && space.find(spaced.back()) != std::string_view::npos)
        spaced.remove_suffix(1);
    if (spaced == header) check(encoded->size() + (input_header - header.size()) == bytes.size());
    return 0;
}

}  // namespace image_frame_fuzz
