/*
 * Resolves an endpoint path by opening its parent directories one after another from the root, so
 * that no symbolic link is followed on the way. The result is an open descriptor for the parent
 * directory together with the final name. Later opens, unlinks and renames name files relative to
 * that descriptor, so they keep acting on the directory that was checked even if its path is
 * changed meanwhile. Refused paths and modes come back as the privacy sentence, failed file
 * operations as the system error.
 */
#include "torvi/control/directory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "torvi/control/sentences.h"

namespace torvi_control {
namespace {

std::unexpected<std::string> privacy() {
    return std::unexpected(std::string(sentences::privacy));
}

// Must run straight after the failing call, before another call can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Splits an absolute path into its parent's components and its final name;
// nullopt-like failure when it is not an absolute path ending in a plain name.
bool split_endpoint(std::string_view path, std::vector<std::string>& parents, std::string& name) {
    if (path.empty() || path.front() != '/') return false;
    // The names later pass through c_str(), where a NUL would cut them short of what was checked.
    if (path.find('\0') != std::string_view::npos) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // With <= a trailing slash still yields an empty last part, so "/a/" gives "", "a", "" and is
    // refused below.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string_view last = parts.back();
    if (last.empty() || last == "." || last == "..") return false;
    parts.pop_back();
    for (std::string_view part : parts) {
        // "/run//x/./ep" leaves the parents "run" and "x" and the name "ep".
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parents.emplace_back(part);
    }
    name = last;
    return true;
}

int open_directory_at(int parent, const std::string& name) {
    // O_NOFOLLOW guards just the final component of a path, which is enough because the name holds
    // no slash.
    return ::openat(parent, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::expected<std::pair<Directory, std::string>, std::string> Directory::for_endpoint(
    std::string_view endpoint_path, bool create) {
    std::vector<std::string> parents;
    std::string name;
    if (!split_endpoint(endpoint_path, parents, name)) return privacy();

    FileHandle current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return privacy();
    for (std::size_t i = 0; i < parents.size(); ++i) {
        FileHandle next(open_directory_at(current.get(), parents[i]));
        if (!next.valid()) {
            bool last = i + 1 == parents.size();
            // Only the last parent may be created; a gap higher up is refused.
            if (!(create && last && errno == ENOENT)) return privacy();
            bool made = ::mkdirat(current.get(), parents[i].c_str(), 0700) == 0;
            // EEXIST means another process made the directory first. It is opened like an existing
            // one and its mode is left alone, since made is false.
            if (!made && errno != EEXIST) return privacy();
            next = FileHandle(open_directory_at(current.get(), parents[i]));
            if (!next.valid()) return privacy();
            // The umask may have taken bits away; the check below wants 0700.
            if (made && ::fchmod(next.get(), 0700) != 0) return privacy();
        }
        current = std::move(next);
    }

    struct stat metadata {};
    if (::fstat(current.get(), &metadata) != 0) return privacy();
    // The mask includes the setuid, setgid and sticky bits, so 02700 fails as 0750 does. For "/ep"
    // the loop never ran and the root itself is judged here.
    if ((metadata.st_mode & 07777) != 0700 || metadata.st_uid != ::geteuid()) return privacy();
    return std::pair{Directory(std::move(current)), std::move(name)};
}

std::expected<FileHandle, std::error_code> Directory::open(std::string_view name, int flags,
                                                           mode_t mode) const {
    std::string owned(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name.
    int fd =
        ::openat(handle_.get(), owned.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return std::unexpected(last_error());
    return FileHandle(fd);
}

std::expected<void, std::error_code> Directory::unlink(std::string_view name) const {
    std::string owned(name);
    if (::unlinkat(handle_.get(), owned.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> Directory::rename(std::string_view from,
                                                       std::string_view to) const {
    std::string from_owned(from), to_owned(to);
    // Both names are relative to the same descriptor, and an existing target is replaced in one
    // step.
    if (::renameat(handle_.get(), from_owned.c_str(), handle_.get(), to_owned.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> private_file(const struct stat& metadata) {
    // A link count of 1 means the file has no second name elsewhere.
    bool ok = S_ISREG(metadata.st_mode) && metadata.st_uid == ::geteuid() &&
              (metadata.st_mode & 07777) == 0600 && metadata.st_nlink == 1;
    if (!ok) return privacy();
    return {};
}

std::expected<void, std::string> socket_is_private(std::string_view socket_path) {
    // Passing false keeps this check from creating a directory.
    auto located = Directory::for_endpoint(socket_path, false);
    if (!located) return std::unexpected(located.error());
    std::string path(socket_path);
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0)
        return std::unexpected(std::string(sentences::unavailable));
    bool ok = S_ISSOCK(metadata.st_mode) && (metadata.st_mode & 07777) == 0600 &&
              metadata.st_uid == ::geteuid();
    if (!ok) return privacy();
    return {};
}

}  // namespace torvi_control
