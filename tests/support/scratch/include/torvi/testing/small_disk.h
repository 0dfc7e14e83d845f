#pragma once
// A disk of a test's own that it can fill: a small tmpfs mounted in a mount namespace that only
// this process and the children it starts afterwards see (root, as CI runs), and a file that
// takes every free block of a disk and gives them back. Call `own_mount_namespace` first in a
// process of its own (`rerun_test`), before any thread starts: a mount namespace is left per
// thread.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace torvi::testing {

// The error text, or empty.
inline std::string own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return {};
}

// Mounts a tmpfs of `megabytes` with `mode` over the directory; the error text, or empty.
inline std::string small_disk_at(const std::filesystem::path& directory, int megabytes,
                                 const std::string& mode = "1777") {
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=" + mode;
    if (::mount("torvi-small-disk", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return {};
}

// A file that takes every free block of the disk it is on, and gives them back.
class DiskFiller {
  public:
    explicit DiskFiller(std::filesystem::path path) : path_(std::move(path)) {}
    ~DiskFiller() { empty(); }
    DiskFiller(const DiskFiller&) = delete;
    DiskFiller& operator=(const DiskFiller&) = delete;

    // True once a write found no space left.
    bool fill() {
        const int descriptor = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (descriptor < 0) return false;
        std::vector<char> block(64 * 1024, 'f');
        bool full = false;
        for (std::size_t size = block.size(); size > 0 && !full;) {
            if (::write(descriptor, block.data(), size) >= 0) continue;
            if (errno != ENOSPC) break;
            if (size == 1) full = true;
            size /= 2;
        }
        ::close(descriptor);
        return full;
    }
    void empty() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

  private:
    std::filesystem::path path_;
};

}  // namespace torvi::testing
