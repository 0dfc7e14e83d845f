#include "torvi/platform/socket_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace torvi::platform {

namespace {

// Written inside once the owner holds the lock: a directory without it is not
// one of ours, or its owner has not locked it yet.
constexpr const char* kMark = ".owner";
constexpr std::size_t kRandomCharacters = 6;

FileHandle open_directory(int at, const char* name) {
    return FileHandle(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A dead owner's directory: ours, marked, and its lock free (taken here, so
// that two reclaimers never both think it theirs to remove).
bool left_by_dead_owner(int base, const std::string& name, FileHandle& directory) {
    directory = open_directory(base, name.c_str());
    if (!directory.valid()) return false;
    struct stat metadata {};
    if (::fstat(directory.get(), &metadata) != 0 || !S_ISDIR(metadata.st_mode) ||
        metadata.st_uid != ::geteuid())
        return false;
    struct stat mark {};
    if (::fstatat(directory.get(), kMark, &mark, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(mark.st_mode) || mark.st_uid != ::geteuid())
        return false;
    return ::flock(directory.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::size_t reclaim_socket_directories(const std::filesystem::path& base,
                                       std::string_view prefix) {
    FileHandle parent = open_directory(AT_FDCWD, base.c_str());
    if (!parent.valid()) return 0;
    std::vector<std::string> candidates;
    {
        DIR* listing = ::fdopendir(::dup(parent.get()));
        if (listing == nullptr) return 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name.size() == prefix.size() + kRandomCharacters && name.starts_with(prefix))
                candidates.emplace_back(name);
        }
        ::closedir(listing);
    }
    std::size_t removed = 0;
    for (const std::string& name : candidates) {
        FileHandle directory;
        if (!left_by_dead_owner(parent.get(), name, directory)) continue;
        // Held locked while it goes; nobody else can write in a directory of mode 0700.
        std::error_code error;
        std::filesystem::remove_all(base / name, error);
        if (!error) ++removed;
    }
    return removed;
}

std::expected<SocketDirectory, FileError> SocketDirectory::create(
    const std::filesystem::path& base, std::string_view prefix) {
    (void)reclaim_socket_directories(base, prefix);
    auto made = TemporaryDirectory::create(base, prefix);
    if (!made) return std::unexpected(made.error());
    FileHandle lock = open_directory(AT_FDCWD, made->path().c_str());
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(FileError::protect_failed);
    FileHandle mark(::openat(lock.get(), kMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!mark.valid()) return std::unexpected(FileError::protect_failed);
    // Who made it, for whoever finds it left behind: the process id and its name.
    std::string owner = std::to_string(::getpid()) + " ";
    if (FileHandle name(::open("/proc/self/comm", O_RDONLY | O_CLOEXEC)); name.valid()) {
        char buffer[32];
        const ssize_t got = ::read(name.get(), buffer, sizeof buffer);
        if (got > 0) owner.append(buffer, static_cast<std::size_t>(got));
    }
    (void)!::write(mark.get(), owner.data(), owner.size());
    return SocketDirectory(std::move(lock), std::move(*made));
}

}  // namespace torvi::platform
