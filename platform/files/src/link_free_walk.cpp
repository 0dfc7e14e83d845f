#include "link_free_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace torvi::platform {

std::expected<WalkedNode, FileError> walk_without_links(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(FileError::not_found);
    WalkedNode node{
        FileHandle(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!node.handle.valid()) return std::unexpected(FileError::read_failed);
    if (::fstat(node.handle.get(), &node.metadata) != 0)
        return std::unexpected(FileError::read_failed);
    for (const auto& component : path.relative_path()) {
        if (component.empty()) continue;  // a trailing separator
        if (!S_ISDIR(node.metadata.st_mode)) return std::unexpected(FileError::not_found);
        FileHandle next(
            ::openat(node.handle.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(FileError::not_found);
            return std::unexpected(FileError::read_failed);
        }
        if (::fstat(next.get(), &node.metadata) != 0)
            return std::unexpected(FileError::read_failed);
        if (S_ISLNK(node.metadata.st_mode)) return std::unexpected(FileError::not_private);
        node.handle = std::move(next);
    }
    return node;
}

}  // namespace torvi::platform
