// Reading one image file named by an absolute path, inside one of the
// folders the caller allows, reached from "/" without following any symbolic
// link, a regular file of 1 to 5 MiB, and unchanged (file and chosen folder)
// while it was read. Blocking: it opens, reads and closes files and holds
// nothing afterwards; no shared state, any thread (callers use blocking
// worker threads). Failures are the file-reading codes of MediaError.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_media/media_error.h"

namespace torvi_media {

// An open descriptor, closed when the owner goes out of scope.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

enum class OpenMode { folder, file };

// Walks a plain absolute path from "/", one component at a time relative to
// the previous folder, never following a link: "invalid_image_path" (not
// plain, or a NUL byte in a component), "image_file_unavailable" ("/" does
// not open), "image_path_not_safe" (a link, a non-folder on the way, a
// missing entry, no permission), "image_file_not_regular" (file mode and no
// component). In file mode the last component opens without O_DIRECTORY,
// non-blocking, so a FIFO or device opens at once for the caller to refuse.
std::expected<Descriptor, MediaError> open_path(std::string_view path, OpenMode mode);

// The file's bytes (1 to 5,242,880), or a code: "invalid_image_path",
// "image_path_outside_assignment" (no plain root holds the path strictly;
// roots that are not plain are skipped; the deepest, then the last, wins),
// the walk's codes, "image_file_unavailable", "image_file_not_regular",
// "image_too_large" or "image_path_changed". No partial bytes.
std::expected<std::string, MediaError> read_explicit_file(std::string_view path,
                                                          const std::vector<std::string>& roots);

}  // namespace torvi_media
