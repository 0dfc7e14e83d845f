#include "torvi/platform/file_mask.h"

#include <sys/stat.h>

#include <atomic>

namespace torvi::platform {

namespace {

// -1 until the mask has been made private.
std::atomic<int> started_mask = -1;

}  // namespace

void make_created_files_private() {
    const mode_t previous = ::umask(077);
    // Only the first call's: a second one would take 077 for the mask the user chose.
    int unset = -1;
    started_mask.compare_exchange_strong(unset, static_cast<int>(previous));
}

std::optional<mode_t> started_file_mask() {
    const int mask = started_mask.load();
    if (mask < 0) return std::nullopt;
    return static_cast<mode_t>(mask);
}

}  // namespace torvi::platform
