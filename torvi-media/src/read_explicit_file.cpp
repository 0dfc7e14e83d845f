/*
 * Reads an image file named by an absolute path, provided that it lies below one of the given
 * roots and stays the same file throughout. Paths are split into names and opened from "/" one
 * folder at a time, without following symbolic links. The reader notes the identity of the root
 * and the file, reads the bytes, then walks both paths again and compares. The bytes are returned
 * when all these observations agree; otherwise the caller gets an error. Descriptor owns each open
 * file or folder and closes it.
 */
#include "torvi_media/read_explicit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "read_hooks.h"
#include "torvi_media/limits.h"

namespace torvi_media {

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes what it held before taking over the other's descriptor; -1 marks the source as empty, so
// the number is not closed twice.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

// The ordinary-name components of a plain absolute path, or nullopt when it
// does not start at "/" or holds a "..". Repeated separators count as one, a
// trailing one is ignored and "." components are dropped.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (at < path.size()) {
        // At the last name find gives npos, which min turns into the end of the path.
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::nullopt;
        components.push_back(name);
    }
    return components;
}

bool has_nul(const std::vector<std::string_view>& components) {
    for (const auto name : components)
        if (name.find('\0') != std::string_view::npos) return true;
    return false;
}

std::expected<Descriptor, MediaError> walk(const std::vector<std::string_view>& components,
                                           OpenMode mode) {
    int fd;
    do fd = ::open("/", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(MediaError(codes::image_file_unavailable));
    Descriptor current(fd);
    if (components.empty()) {
        if (mode == OpenMode::file)
            return std::unexpected(MediaError(codes::image_file_not_regular));
        return current;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        // c_str() below would end at the NUL and open a shorter name; open_path brings components
        // here without a NUL check of its own.
        if (components[i].find('\0') != std::string_view::npos)
            return std::unexpected(MediaError(codes::invalid_image_path));
        const bool last_file = mode == OpenMode::file && i + 1 == components.size();
        // O_NOFOLLOW covers just the last name of a path, so opening each name by itself extends
        // it to every folder on the way. O_NONBLOCK keeps open from waiting on a FIFO that has no
        // writer.
        const int flags = last_file ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                    : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        const std::string name(components[i]);
        int next;
        do next = ::openat(current.get(), name.c_str(), flags);
        while (next < 0 && errno == EINTR);
        // A missing name ends here too, with the same error as a symbolic link.
        if (next < 0) return std::unexpected(MediaError(codes::image_path_not_safe));
        current = Descriptor(next);  // closes the folder before it
    }
    return current;
}

// Size and both times make a change of content show up as well as a swapped file. The change time
// is compared too, since a program can set the modification time back, but doing so moves the
// change time.
struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    static Identity of(const struct stat& s) {
        return {s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim};
    }
    bool operator==(const Identity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool status_of(const Descriptor& fd, struct stat& out) {
    return ::fstat(fd.get(), &out) == 0;
}

}  // namespace

std::expected<Descriptor, MediaError> open_path(std::string_view path, OpenMode mode) {
    const auto components = plain_components(path);
    if (!components) return std::unexpected(MediaError(codes::invalid_image_path));
    return walk(*components, mode);
}

namespace detail {

std::expected<std::string, MediaError> read_explicit_file(std::string_view path,
                                                          const std::vector<std::string>& roots,
                                                          const ReadHooks& hooks) {
    const auto unavailable = std::unexpected(MediaError(codes::image_file_unavailable));
    const auto changed = std::unexpected(MediaError(codes::image_path_changed));

    // 1. A plain absolute path.
    const auto components = plain_components(path);
    if (!components || has_nul(*components))
        return std::unexpected(MediaError(codes::invalid_image_path));

    // 2. The deepest plain root that holds the path strictly; the later of
    // equals.
    std::optional<std::vector<std::string_view>> root;
    for (const auto& candidate : roots) {
        auto parts = plain_components(candidate);
        // The size test also keeps std::equal from reading past the path's components. Comparing
        // whole names means that root /a/b holds /a/b/c but not /a/bc/d.
        if (!parts || has_nul(*parts) || parts->size() >= components->size()) continue;
        if (!std::equal(parts->begin(), parts->end(), components->begin())) continue;
        if (!root || parts->size() >= root->size()) root = std::move(parts);
    }
    if (!root) return std::unexpected(MediaError(codes::image_path_outside_assignment));

    // 3. The root's identity.
    struct stat root_status {};
    {
        auto folder = walk(*root, OpenMode::folder);
        if (!folder) return std::unexpected(folder.error());
        if (!status_of(*folder, root_status)) return unavailable;
    }

    // 4 and 5. The file, its first status.
    auto file = walk(*components, OpenMode::file);
    if (!file) return std::unexpected(file.error());
    struct stat first {};
    if (!status_of(*file, first)) return unavailable;
    // Checked on the open descriptor, so it speaks of the file that will be read, not of whatever
    // the path names later.
    if (!S_ISREG(first.st_mode)) return std::unexpected(MediaError(codes::image_file_not_regular));
    // An empty file is refused with the same code as one over the limit.
    if (first.st_size < 1 || static_cast<std::uint64_t>(first.st_size) > max_input_bytes)
        return std::unexpected(MediaError(codes::image_too_large));

    // 6. Read to the end, but never more than one byte past the limit.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(first.st_size));
    char buffer[65536];
    while (bytes.size() <= max_input_bytes) {
        // One byte past the limit is enough to tell that the file grew: the count can then no
        // longer match first.st_size, which is at most the limit.
        const std::size_t want = std::min(sizeof buffer, max_input_bytes + 1 - bytes.size());
        const ssize_t got = ::read(file->get(), buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unavailable;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (hooks.after_read) hooks.after_read();

    // 7. The second status, through the same descriptor.
    struct stat second {};
    if (!status_of(*file, second)) return unavailable;
    if (hooks.after_second_status) hooks.after_second_status();

    // 8. The path walked again: the third status.
    struct stat third {};
    {
        // Opens the path afresh, since the old descriptor would still show the old file after
        // another was renamed over it.
        auto again = walk(*components, OpenMode::file);
        if (!again) return std::unexpected(again.error());
        if (!status_of(*again, third)) return changed;
    }

    // 9. The root walked again.
    struct stat root_again {};
    {
        auto folder = walk(*root, OpenMode::folder);
        if (!folder) return std::unexpected(folder.error());
        if (!status_of(*folder, root_again)) return changed;
    }

    // 10. Nothing moved.
    const Identity identity = Identity::of(first);
    // The second status shows writes made during the read, the third a path that now leads
    // elsewhere. The root is compared by device and inode alone, so other files coming and going
    // inside it do not matter. The byte count catches a read that ended early or ran long.
    if (!(Identity::of(second) == identity) || !(Identity::of(third) == identity) ||
        root_again.st_dev != root_status.st_dev || root_again.st_ino != root_status.st_ino ||
        bytes.size() != static_cast<std::size_t>(first.st_size)) {
        return changed;
    }
    return bytes;
}

}  // namespace detail

std::expected<std::string, MediaError> read_explicit_file(std::string_view path,
                                                          const std::vector<std::string>& roots) {
    return detail::read_explicit_file(path, roots, {});
}

}  // namespace torvi_media
