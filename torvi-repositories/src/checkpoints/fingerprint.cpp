/*
 * Hashes where a repository lies on disk into one lowercase hex SHA-256, so that a later call can
 * tell whether it was replaced. The input is a domain text and a zero byte, then the path length,
 * path, device and inode of the three folders, and last the identity of the ".git" entry.
 * fingerprint_of takes two of the folders from one combined run or from two separate runs, and
 * fingerprint_from does the hashing in both cases. The order and width of the fed values are part
 * of the result: changing them changes every fingerprint.
 */
#include "torvi_repositories/checkpoints/fingerprint.h"

#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>

#include "checkpoints/opening.h"
#include "torvi/crypto/sha256.h"
#include "torvi_repositories/checkpoints/command_text.h"

namespace torvi_repositories::checkpoints {

namespace {

enum class Expected { directory, directory_or_file };

// The entry itself, never a link's target.
std::optional<DiskIdentity> examine(const std::string& path, Expected expected) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    // A symbolic link is neither of the two types, so it is refused here just like a socket or a
    // device.
    const bool accepted = S_ISDIR(status.st_mode) ||
                          (expected == Expected::directory_or_file && S_ISREG(status.st_mode));
    if (!accepted) return std::nullopt;
    return DiskIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino)};
}

void feed_number(torvi::crypto::Sha256& hasher, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    // Most significant byte first, so the digest does not depend on the host's byte order: 258
    // becomes six zero bytes, then 1 and 2.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (bytes.size() - 1 - i)));
    hasher.update(bytes);
}

void feed_identity(torvi::crypto::Sha256& hasher, DiskIdentity identity) {
    feed_number(hasher, identity.device);
    feed_number(hasher, identity.inode);
}

}  // namespace

// The common directory comes as a function so that it is asked for only once the worktree and the
// git directory are known to be good. The first failure in that order decides the error.
CheckpointResult<std::string> fingerprint_from(
    const Git& git, CheckpointResult<std::string> git_directory,
    const std::function<CheckpointResult<std::string>()>& common_directory_of) {
    const auto worktree = canonical_output(git.directory);
    if (!worktree) return std::unexpected(CheckpointError(messages::invalid_content));
    if (!git_directory) return std::unexpected(git_directory.error());
    const auto common_directory = common_directory_of();
    if (!common_directory) return std::unexpected(common_directory.error());

    torvi::crypto::Sha256 hasher;
    hasher.update(fingerprint_domain);
    hasher.update(std::string_view("\0", 1));
    const std::string* const folders[] = {&*worktree, &*git_directory, &*common_directory};
    for (const std::string* folder : folders) {
        const auto identity = examine(*folder, Expected::directory);
        if (!identity) return std::unexpected(CheckpointError(messages::invalid_content));
        // The length goes before the path because paths vary in size: without it, the bytes of a
        // path and of the identity behind it could divide differently and still hash alike.
        feed_number(hasher, folder->size());
        hasher.update(*folder);
        feed_identity(hasher, *identity);
    }
    // In a linked worktree ".git" is a regular file that names the git directory, so a file is
    // accepted here, unlike for the folders above.
    const auto git_entry = examine(*worktree + "/.git", Expected::directory_or_file);
    if (!git_entry) return std::unexpected(CheckpointError(messages::invalid_content));
    feed_identity(hasher, *git_entry);

    return torvi::crypto::hex_lower(hasher.finish());
}

CheckpointResult<std::string> fingerprint_of(const Git& git,
                                             std::optional<std::vector<std::string>> answers) {
    // Both folders from one run where the answers allow it.
    if (answers)
        return fingerprint_from(git, answer_folder((*answers)[0]),
                                [&] { return answer_folder((*answers)[1]); });
    return fingerprint_from(git, command_folder(git, {"rev-parse", "--absolute-git-dir"}), [&] {
        return command_folder(git, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    });
}

CheckpointResult<std::string> fingerprint(const Git& git) {
    return fingerprint_of(git, git.answers(fingerprint_query, fingerprint_answers));
}

CheckpointResult<void> unchanged(const Git& git, std::string_view expected) {
    const auto current = fingerprint(git);
    if (!current) return std::unexpected(current.error());
    // Only a fingerprint that was computed and differs counts as a change; a failure to compute it
    // keeps its own error.
    if (*current != expected) return std::unexpected(CheckpointError(messages::repository_changed));
    return {};
}

}  // namespace torvi_repositories::checkpoints
