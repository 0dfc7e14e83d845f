/*
 * Gives a checkpoint a scratch directory and the file operations inside it. Names are joined to
 * the directory's path by file(), which touches nothing on disk. Creating, writing and moving
 * report any failure as the same `invalid_content` error, while removal reports none.
 */
#include "checkpoints/temporary_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace torvi_repositories::checkpoints {
namespace {

CheckpointError scratch_failed() {
    return CheckpointError(messages::invalid_content);
}

std::string base_directory() {
    const char* configured = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over, so the result doesn't depend on the working
    // directory.
    if (configured != nullptr && configured[0] == '/') return configured;
    return "/tmp";
}

// A write may take only part of the bytes: if 4096 of 10000 go out, the loop goes on with the
// remaining 5904. An interrupted call is repeated; a result of zero ends in failure rather than
// looping forever.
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
    auto made = torvi::platform::TemporaryDirectory::create(base_directory(), "torvi-checkpoint-");
    if (!made) return std::unexpected(scratch_failed());
    return TemporaryDirectory(std::move(*made));
}

std::string TemporaryDirectory::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

CheckpointResult<void> TemporaryDirectory::write_file(std::string_view name,
                                                      std::string_view bytes) const {
    const std::string target = file(name);
    // O_EXCL makes an existing name fail, so a file is never overwritten here.
    const int descriptor = ::open(
        target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) return std::unexpected(scratch_failed());
    // The umask can strip bits from the mode given to open: 0200 would turn 0600 into 0400. fchmod
    // sets it exactly.
    const bool written =
        ::fchmod(descriptor, S_IRUSR | S_IWUSR) == 0 && write_all(descriptor, bytes);
    // Closed even after a failed write, so the descriptor isn't leaked; the partial file stays.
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

// A file already at `to` is replaced in one step.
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
