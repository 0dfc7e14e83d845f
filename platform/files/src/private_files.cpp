/*
 * Creates, checks, replaces and reads files and directories meant for the effective user alone.
 * Where a node is to be changed or read, it is opened first and judged by its descriptor's
 * metadata, so the node judged is the node used. Writing goes through a temporary file beside the
 * target, which is synced before it takes the target's name. The two bounded reads differ only in
 * how they open the file and then share one loop that enforces type and size.
 */
#include "torvi/platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "link_free_walk.h"
#include "torvi/platform/file_handle.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;

// 0750 & 077 leaves 050, so it counts as shared; 0700 leaves 0.
bool grants_group_or_other(mode_t mode) { return (mode & 077) != 0; }

bool has_type(mode_t mode, NodeType type) {
    switch (type) {
        case NodeType::directory:
            return S_ISDIR(mode);
        case NodeType::regular_file:
            return S_ISREG(mode);
        case NodeType::socket:
            return S_ISSOCK(mode);
    }
    return false;
}

// Creates each missing ancestor of `directory` with mode 0755 (the umask can
// only take bits away), then the directory itself with 0700.
std::expected<void, FileError> create_with_parents(const fs::path& directory) {
    fs::path prefix;
    const fs::path parent = directory.parent_path();
    for (const auto& component : parent) {
        prefix /= component;
        // For "/a/b/c" this tries "/", "/a" and "/a/b". EEXIST is the normal answer for those
        // already there; if one of them is not a directory, the next mkdir below it fails.
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(FileError::create_failed);
        }
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(FileError::create_failed);
    }
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // Nothing written and no error would repeat for ever.
        if (written <= 0) return false;
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next round offers the
        // remaining 4.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool sync_directory(const fs::path& directory) {
    // A target given as a bare name has an empty parent path, and open would fail on an empty
    // string.
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    FileHandle fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace

std::expected<void, FileError> make_private_directory(const fs::path& directory,
                                                      ExistingDirectory existing) {
    if (directory.empty()) return std::unexpected(FileError::create_failed);
    struct stat metadata {};
    // Remembered because a new directory gets its mode set even with ExistingDirectory::keep: the
    // umask may have taken bits from the 0700 given to mkdir.
    bool created = false;
    if (::lstat(directory.c_str(), &metadata) != 0) {
        if (errno != ENOENT) return std::unexpected(FileError::create_failed);
        if (auto made = create_with_parents(directory); !made) return made;
        created = true;
    }

    // Everything below works on the opened directory itself, so a link put in
    // its place meanwhile is refused rather than followed.
    FileHandle fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(FileError::create_failed);
        // A link gives ELOOP or ENOTDIR depending on the flags: tell them apart.
        if (::lstat(directory.c_str(), &metadata) == 0 && S_ISLNK(metadata.st_mode)) {
            return std::unexpected(FileError::not_private);
        }
        return std::unexpected(FileError::wrong_type);
    }
    if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(FileError::protect_failed);
    // Never change the mode of a directory that belongs to someone else.
    if (metadata.st_uid != ::geteuid()) return std::unexpected(FileError::not_private);

    const bool tighten = created || existing == ExistingDirectory::tighten;
    if (tighten && (metadata.st_mode & 07777) != 0700) {
        if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(FileError::protect_failed);
        // Read again so that the checks below judge the mode now in force, not the one from before
        // the change.
        if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(FileError::protect_failed);
    }
    if (!S_ISDIR(metadata.st_mode)) return std::unexpected(FileError::wrong_type);
    // Reached with shared bits when the caller chose keep: an existing 0750 directory is left as
    // it is and refused here.
    if (grants_group_or_other(metadata.st_mode)) return std::unexpected(FileError::not_private);
    return {};
}

std::expected<void, FileError> make_private_file(const fs::path& path, MissingFile missing) {
    // Non-blocking, so that a FIFO in its place is refused rather than waited on.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_CREAT without O_EXCL or O_TRUNC opens an existing file with its content untouched. Without
    // O_CREAT a missing file gives ENOENT, which counts as success for MissingFile::skip.
    flags |= missing == MissingFile::create ? O_RDWR | O_CREAT : O_RDONLY;
    FileHandle fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) {
        if (errno == ENOENT && missing == MissingFile::skip) return {};
        if (errno == ELOOP) return std::unexpected(FileError::not_private);
        // Opening a directory for writing gives EISDIR. With MissingFile::skip the open is
        // read-only and succeeds on a directory, which the S_ISREG test below then refuses.
        if (errno == EISDIR) return std::unexpected(FileError::wrong_type);
        return std::unexpected(FileError::create_failed);
    }
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(FileError::protect_failed);
    if (!S_ISREG(metadata.st_mode)) return std::unexpected(FileError::wrong_type);
    // Never change the mode of a file that belongs to someone else.
    if (metadata.st_uid != ::geteuid()) return std::unexpected(FileError::not_private);
    // Covers both an existing file with, say, 0644 and a new one whose bits the umask reduced.
    if ((metadata.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(FileError::protect_failed);
    return {};
}

std::expected<void, FileError> no_symbolic_link_on_path(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        struct stat metadata {};
        // A failed lstat does not stop the loop, so a path whose tail does not exist yet can still
        // be examined.
        if (::lstat(prefix.c_str(), &metadata) == 0 && S_ISLNK(metadata.st_mode)) {
            return std::unexpected(FileError::not_private);
        }
    }
    return {};
}

std::expected<PrivateNode, FileError> check_private_node(const fs::path& path, NodeType expected) {
    auto node = walk_without_links(path);
    if (!node) return std::unexpected(node.error());
    // Type is judged before owner and mode, so another user's file where a directory is expected
    // gives wrong_type, not not_private.
    if (!has_type(node->metadata.st_mode, expected)) return std::unexpected(FileError::wrong_type);
    if (node->metadata.st_uid != ::geteuid() || grants_group_or_other(node->metadata.st_mode)) {
        return std::unexpected(FileError::not_private);
    }
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return PrivateNode(std::move(node->handle), expected, node->metadata.st_mode & 07777);
}

fs::path private_temporary_path(const fs::path& target, std::string_view uuid_text) {
    fs::path temporary = target;
    // Only the last extension is replaced, and the dot is added: "a.tar.gz" becomes
    // "a.tar.<uuid>.tmp". A name such as ".config" has no extension and keeps its whole text.
    temporary.replace_extension(std::string(uuid_text) + ".tmp");
    return temporary;
}

std::expected<void, FileError> write_private_file(const fs::path& target, std::string_view bytes) {
    // A path ending in a separator names no file to replace.
    if (!target.has_filename()) return std::unexpected(FileError::write_failed);
    auto uuid = torvi::uuid::random_v4();
    if (!uuid) return std::unexpected(FileError::write_failed);
    const fs::path temporary = private_temporary_path(target, torvi::uuid::to_text(*uuid));

    // O_EXCL makes the open fail if the name is already taken, so the bytes only ever go into a
    // file made by this call. That is also why a failure here returns without an unlink.
    FileHandle fd(::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(FileError::write_failed);
    // The umask may have taken bits away; the file must be exactly 0600.
    const bool written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes) &&
                         ::fsync(fd.get()) == 0;
    if (written) kill_point("private_write.written");
    const bool renamed = written && ::rename(temporary.c_str(), target.c_str()) == 0;
    fd.reset();
    if (!renamed) {
        ::unlink(temporary.c_str());
        return std::unexpected(FileError::write_failed);
    }
    kill_point("private_write.renamed");
    // Without this the rename itself may be lost after a power cut.
    if (!sync_directory(target.parent_path())) return std::unexpected(FileError::write_failed);
    return {};
}

namespace {

// Reads an opened regular file of at most `max_bytes` bytes.
std::expected<std::string, FileError> read_opened(const FileHandle& fd, std::size_t max_bytes) {
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(FileError::inspect_failed);
    if (!S_ISREG(metadata.st_mode)) return std::unexpected(FileError::wrong_type);
    // An early refusal that saves reading a file already known to be too large; a size equal to
    // the limit passes.
    if (static_cast<std::uintmax_t>(metadata.st_size) > max_bytes) {
        return std::unexpected(FileError::too_large);
    }

    // The file may grow while it is read: read at most one byte past the limit.
    std::string content;
    char buffer[65536];
    while (content.size() <= max_bytes) {
        // The extra byte tells a full file from an oversized one. With a limit of 10 the first
        // read asks for 11: a 10-byte file then gives 10 and next 0, while a file grown to 11
        // bytes ends the loop with 11 and is refused below.
        const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - content.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileError::read_failed);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.size() > max_bytes) return std::unexpected(FileError::too_large);
    return content;
}

}  // namespace

std::expected<std::string, FileError> read_bounded_file(const fs::path& path,
                                                        std::size_t max_bytes,
                                                        FinalLink final_link) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
    FileHandle fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(FileError::not_found);
        // With FinalLink::refuse a final symbolic link gives ELOOP; with follow, a chain of links
        // that never ends does.
        if (errno == ELOOP) return std::unexpected(FileError::wrong_type);
        return std::unexpected(FileError::open_failed);
    }
    return read_opened(fd, max_bytes);
}

std::expected<std::string, FileError> read_bounded_file(const PrivateNode& node,
                                                        std::size_t max_bytes) {
    if (node.type() != NodeType::regular_file) return std::unexpected(FileError::wrong_type);
    // The held node opened for reading through its descriptor's own entry, which names that
    // node whatever its path names now.
    const std::string self = "/proc/self/fd/" + std::to_string(node.descriptor());
    // The O_PATH descriptor cannot be read from, so the node is opened anew. O_NOFOLLOW must stay
    // out of these flags: the /proc entry is itself a symbolic link, and the open would fail with
    // ELOOP.
    FileHandle fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(FileError::open_failed);
    return read_opened(fd, max_bytes);
}

}  // namespace torvi::platform
