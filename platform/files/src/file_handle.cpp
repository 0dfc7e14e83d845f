#include "torvi/platform/file_handle.h"

#include <unistd.h>

namespace torvi::platform {

void FileHandle::reset() {
    // A failed close still releases the descriptor on Linux; retrying could
    // close one that another thread has just opened.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace torvi::platform
