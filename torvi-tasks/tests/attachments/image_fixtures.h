// Valid image records to start a case from.
#pragma once

#include <cstdio>
#include <string>

#include "torvi_tasks/attachments/image_records.h"

namespace image_fixtures {

using torvi_tasks::attachments::ImageComment;
using torvi_tasks::attachments::ImageMetadata;
using torvi_tasks::attachments::ImageOrigin;

inline const std::string kTask = "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3";
inline const std::string kBinding = "6f1e2d3c-4b5a-4968-8776-655443322110";
inline const std::string kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The number is padded to 12 digits, which makes 36 characters plus the terminator: 1 ends in
// 000000000001. The fixed digits mark version 4, so the id also has a regular UUID shape.
inline std::string image_id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

inline std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

inline ImageMetadata image(int n = 1, std::uint64_t byte_length = 4) {
    return {image_id(n), 1, kHash, "image/png", byte_length, 640, 480, "A caption"};
}

// Ids count up from 1, so the images are distinct, and 0 leaves the list empty. Tests that need a
// duplicate have to copy an id from one image to another.
inline ImageComment comment(int images = 1) {
    ImageComment c{kTask, 3, "See the screenshot", {}, ImageOrigin::manual()};
    for (int i = 1; i <= images; ++i) c.images.push_back(image(i));
    return c;
}

}  // namespace image_fixtures
