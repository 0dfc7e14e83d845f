/*
 * Finds the absolute path of the program now running through Linux's /proc/self/exe, and fails
 * rather than return a path that is incomplete or no longer names that program.
 */
#include "torvi_bridge/launch/running_executable.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace torvi_bridge::launch {

std::expected<std::filesystem::path, ExecutableError> running_executable() {
    // The link's length is not known in advance: grow until the target fits with room to spare.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
        if (length <= 0) return std::unexpected(ExecutableError::unreadable);
        // readlink cuts a long target without saying so, so a length equal to the buffer may be
        // incomplete: 256 bytes in 256 leads to another try with 512.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        if (target.size() >= (1u << 20)) return std::unexpected(ExecutableError::unreadable);
        target.resize(target.size() * 2);
    }
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix once the running file has been removed or replaced on disk.
    if (target.ends_with(deleted)) return std::unexpected(ExecutableError::replaced);
    if (target.empty() || target.front() != '/')
        return std::unexpected(ExecutableError::unreadable);
    return std::filesystem::path(std::move(target));
}

}  // namespace torvi_bridge::launch
