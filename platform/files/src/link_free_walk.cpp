#include "link_free_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace torvi::platform {
namespace {

FileError walk_error(int error) {
    if (error == ENOENT || error == ENOTDIR) return FileError::not_found;
    return FileError::read_failed;
}

// The path as the component walk reads it: repeated separators and empty components (a
// trailing separator) dropped. Read from the text in one pass: iterating the path's components
// makes a path of each.
std::string joined_components(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    std::string joined = path.is_absolute() ? "/" : "";
    joined.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            if (!joined.empty() && joined.back() != '/') joined += '/';
            joined.append(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return joined.empty() ? "." : joined;
}

}  // namespace

std::expected<WalkedNode, FileError> walk_component_by_component(
    const std::filesystem::path& path) {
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
        if (!next.valid()) return std::unexpected(walk_error(errno));
        if (::fstat(next.get(), &node.metadata) != 0)
            return std::unexpected(FileError::read_failed);
        if (S_ISLNK(node.metadata.st_mode)) return std::unexpected(FileError::not_private);
        node.handle = std::move(next);
    }
    return node;
}

std::expected<WalkedNode, FileError> walk_without_links(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(FileError::not_found);
    // One call: the kernel refuses a link anywhere on the way (ELOOP), the final name's too.
    const std::string joined = joined_components(path);
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    FileHandle handle(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how)));
    if (!handle.valid()) {
        // A kernel or sandbox without openat2: the same walk one component at a time.
        if (errno == ENOSYS) return walk_component_by_component(path);
        if (errno == ELOOP) return std::unexpected(FileError::not_private);
        return std::unexpected(walk_error(errno));
    }
    WalkedNode node{std::move(handle), {}};
    if (::fstat(node.handle.get(), &node.metadata) != 0)
        return std::unexpected(FileError::read_failed);
    return node;
}

}  // namespace torvi::platform
