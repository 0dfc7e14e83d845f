// A byte buffer with a byte limit, the sink of the PNG encoder: a write
// appends all of its bytes or, when the buffer would pass the limit, fails
// with "image_output_limit" and appends nothing. It owns its buffer, which is
// the encoder's result. One owner; not shared between threads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "torvi_media/media_error.h"

namespace torvi_media {

class BoundedOutput {
  public:
    explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

    // Succeeds when size() + bytes.size(), saturating, is at most the limit;
    // exactly the limit is allowed.
    std::expected<void, MediaError> write(std::string_view bytes);

    std::size_t size() const { return bytes_.size(); }
    std::size_t limit() const { return limit_; }
    const std::string& bytes() const { return bytes_; }
    std::string take() && { return std::move(bytes_); }

  private:
    std::size_t limit_;
    std::string bytes_;
};

}  // namespace torvi_media
