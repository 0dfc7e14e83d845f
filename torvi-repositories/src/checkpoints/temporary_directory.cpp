#include "checkpoints/temporary_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace torvi_repositories::checkpoints {
namespace {

CheckpointError scratch_failed() {
    return CheckpointError(messages::invalid_content);
}

std::string base_directory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured != nullptr && configured[0] == '/') return configured;
    return "/tmp";
}

bool write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(descriptor, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

CheckpointResult<TemporaryDirectory> TemporaryDirectory::create() {
    std::string pattern = base_directory();
    if (!pattern.ends_with('/')) pattern += '/';
    pattern += "torvi-checkpoint-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(scratch_failed());
    TemporaryDirectory directory(std::move(pattern));
    // The umask may only have taken bits away; make it exactly owner-only.
    if (::chmod(directory.path_.c_str(), S_IRWXU) != 0) return std::unexpected(scratch_failed());
    return directory;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryDirectory::~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

CheckpointResult<void> TemporaryDirectory::write_file(std::string_view name,
                                                      std::string_view bytes) const {
    const std::string target = file(name);
    const int descriptor = ::open(
        target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) return std::unexpected(scratch_failed());
    const bool written =
        ::fchmod(descriptor, S_IRUSR | S_IWUSR) == 0 && write_all(descriptor, bytes);
    const bool closed = ::close(descriptor) == 0;
    if (!written || !closed) return std::unexpected(scratch_failed());
    return {};
}

CheckpointResult<void> TemporaryDirectory::make_folder(std::string_view name) const {
    const std::string target = file(name);
    if (::mkdir(target.c_str(), S_IRWXU) != 0 || ::chmod(target.c_str(), S_IRWXU) != 0)
        return std::unexpected(scratch_failed());
    return {};
}

CheckpointResult<void> TemporaryDirectory::move(std::string_view from, std::string_view to) const {
    if (::rename(file(from).c_str(), file(to).c_str()) != 0)
        return std::unexpected(scratch_failed());
    return {};
}

void TemporaryDirectory::remove(std::string_view name) const {
    std::error_code ignored;
    std::filesystem::remove_all(file(name), ignored);
}

}  // namespace torvi_repositories::checkpoints
