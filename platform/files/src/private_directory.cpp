/*
 * Walks to a directory without following links, checks that it is private, and then runs each
 * operation on an entry relative to the descriptor it holds. reach comes first: it checks the
 * path, can make a missing last directory, and then repeats the check, so a directory just made
 * passes the same test as an old one. The entry calls share only that descriptor, and each turns
 * away a name that could lead outside the directory before any system call sees it.
 */
#include "torvi/platform/private_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "link_free_walk.h"

namespace torvi::platform {
namespace {

// Reads errno, so call it straight after the failed system call, before another call can change
// it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

bool plain_entry(std::string_view name) {
    // The searched set is given length 2 so that its NUL counts: c_str() would end a name holding
    // one early, and the kernel would act on a different entry. "a/b" is refused, "..a" passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::unexpected<std::error_code> not_an_entry() {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

// Makes the missing last directory of `path` inside its parent, reached without links.
std::expected<void, FileError> create_last(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (!plain_entry(name.native())) return std::unexpected(FileError::create_failed);
    // A bare name such as "cache" has an empty parent path, which the walk would refuse as
    // not_found; "." stands for the working directory instead.
    auto parent = walk_without_links(path.parent_path().empty() ? "." : path.parent_path());
    if (!parent) return std::unexpected(parent.error());
    if (!S_ISDIR(parent->metadata.st_mode)) return std::unexpected(FileError::not_found);
    if (::mkdirat(parent->handle.get(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};  // made meanwhile: the check after decides
        return std::unexpected(FileError::create_failed);
    }
    // The umask may have taken bits away; the check after wants 0700. The new directory is
    // held without reading it (the umask may have left it unreadable) and its mode set
    // through the descriptor's own entry, which names that directory whatever the path names.
    FileHandle made(::openat(parent->handle.get(), name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return std::unexpected(FileError::protect_failed);
    // fchmod fails with EBADF on an O_PATH descriptor, so the mode has to be set through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(made.get());
    if (::chmod(self.c_str(), 0700) != 0) return std::unexpected(FileError::protect_failed);
    return {};
}

}  // namespace

std::expected<PrivateDirectory, FileError> PrivateDirectory::reach(
    const std::filesystem::path& path, MissingDirectory missing) {
    auto node = check_private_node(path, NodeType::directory);
    if (!node && node.error() == FileError::not_found && missing == MissingDirectory::create) {
        // Only the last directory can be made: when its parent is missing too, create_last returns
        // not_found from its own walk.
        if (auto made = create_last(path); !made) return std::unexpected(made.error());
        node = check_private_node(path, NodeType::directory);
    }
    if (!node) return std::unexpected(node.error());
    return PrivateDirectory(std::move(*node));
}

std::expected<FileHandle, std::error_code> PrivateDirectory::open(std::string_view name, int flags,
                                                                  mode_t mode) const {
    if (!plain_entry(name)) return not_an_entry();
    // A string_view need not end in NUL, which the system call relies on.
    const std::string owned(name);
    FileHandle file(
        ::openat(descriptor(), owned.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!file.valid()) return std::unexpected(last_error());
    return file;
}

std::expected<void, std::error_code> PrivateDirectory::unlink(std::string_view name) const {
    if (!plain_entry(name)) return not_an_entry();
    const std::string owned(name);
    // Without AT_REMOVEDIR a directory is refused, and a symbolic link is removed itself, not its
    // target.
    if (::unlinkat(descriptor(), owned.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> PrivateDirectory::rename(std::string_view from,
                                                              std::string_view to) const {
    if (!plain_entry(from) || !plain_entry(to)) return not_an_entry();
    const std::string from_owned(from), to_owned(to);
    if (::renameat(descriptor(), from_owned.c_str(), descriptor(), to_owned.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<struct stat, std::error_code> PrivateDirectory::inspect(std::string_view name) const {
    if (!plain_entry(name)) return not_an_entry();
    const std::string owned(name);
    struct stat metadata {};
    if (::fstatat(descriptor(), owned.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
    }
    return metadata;
}

}  // namespace torvi::platform
