/*
 * Packs an image comment and its image bytes into one binary frame, and unpacks such a frame
 * again. The layout is the magic, a four-byte big-endian header length, the comment as JSON text,
 * then the images back to back in the order of comment.images. Nothing separates the images, so
 * the byte_length values in the header alone mark where each one ends, and both directions check
 * them against the bytes.
 */
#include "torvi_tasks/attachments/image_frame.h"

#include <new>

#include "torvi/json/record.h"
#include "torvi_tasks/attachments/image_codes.h"

namespace torvi_tasks::attachments {

std::expected<std::string, std::string_view> ImageFrame::encode() const {
    if (auto valid = comment.validate(); !valid) return std::unexpected(valid.error());
    // Equal counts let the loop below index comment.images with the same i.
    if (image_bytes.size() != comment.images.size())
        return std::unexpected(codes::image_frame_length_mismatch);

    torvi::json::StringSink header;
    try {
        header.text().reserve(128);
        torvi::json::write_text(header, comment);
    } catch (const std::bad_alloc&) {
        return std::unexpected(codes::invalid_image_metadata);
    }
    const std::string& text = header.text();
    if (text.size() > max_frame_header_bytes)
        return std::unexpected(codes::image_metadata_too_large);

    std::size_t images_total = 0;
    for (std::size_t i = 0; i < image_bytes.size(); ++i) {
        if (image_bytes[i].size() != comment.images[i].byte_length)
            return std::unexpected(codes::image_frame_length_mismatch);
        images_total += image_bytes[i].size();
    }

    std::string frame;
    frame.reserve(frame_prefix_bytes + text.size() + images_total);
    frame.append(frame_magic);
    // Most significant byte first, as decode reads it: a header of 300 bytes gives 00 00 01 2c.
    const auto h = static_cast<std::uint32_t>(text.size());
    frame.push_back(static_cast<char>(h >> 24));
    frame.push_back(static_cast<char>((h >> 16) & 0xff));
    frame.push_back(static_cast<char>((h >> 8) & 0xff));
    frame.push_back(static_cast<char>(h & 0xff));
    frame.append(text);
    for (const auto& image : image_bytes) frame.append(image);
    return frame;
}

std::expected<ImageFrame, std::string_view> ImageFrame::decode(std::string_view bytes) {
    if (bytes.size() > max_frame_bytes) return std::unexpected(codes::image_frame_too_large);
    if (bytes.size() < frame_prefix_bytes || !bytes.starts_with(frame_magic))
        return std::unexpected(codes::invalid_image_frame);
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
    // bits of the length.
    const auto byte_at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    const std::uint32_t h = byte_at(8) << 24 | byte_at(9) << 16 | byte_at(10) << 8 | byte_at(11);
    if (h > max_frame_header_bytes) return std::unexpected(codes::image_metadata_too_large);
    // substr would silently shorten a header that runs past the end, so the length is checked
    // before the cut.
    if (frame_prefix_bytes + h > bytes.size())
        return std::unexpected(codes::image_frame_length_mismatch);

    auto comment = torvi::json::read_text<ImageComment>(bytes.substr(frame_prefix_bytes, h));
    if (!comment) return std::unexpected(codes::invalid_image_metadata);
    if (auto valid = comment->validate(); !valid) return std::unexpected(valid.error());

    // Validation bounds the count to four and each length to 5 MiB: no overflow.
    std::size_t expected = frame_prefix_bytes + h;
    for (const auto& image : comment->images) expected += image.byte_length;
    // Equality refuses trailing bytes as well as missing ones, and keeps each cut below within the
    // frame.
    if (bytes.size() != expected) return std::unexpected(codes::image_frame_length_mismatch);

    ImageFrame frame;
    frame.image_bytes.reserve(comment->images.size());
    std::size_t offset = frame_prefix_bytes + h;
    for (const auto& image : comment->images) {
        frame.image_bytes.emplace_back(bytes.substr(offset, image.byte_length));
        offset += image.byte_length;
    }
    // Moved last, because the loop above still reads comment->images.
    frame.comment = std::move(*comment);
    return frame;
}

}  // namespace torvi_tasks::attachments
