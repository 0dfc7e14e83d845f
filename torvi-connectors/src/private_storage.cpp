/*
 * Creates and checks the directories and files that hold private data, and reports each failure as
 * the same storage sentence. Directories are refused if a symbolic link lies on their path, before
 * anything is created. A new file is either written in full and synced or removed again.
 */
#include "torvi_connectors/private_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "torvi/platform/private_files.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors {

namespace platform = torvi::platform;

ConnectorResult<void> private_directory(const std::filesystem::path& path) {
    if (!platform::no_symbolic_link_on_path(path)) return connector_failure(sentences::storage);
    if (!platform::make_private_directory(path, platform::ExistingDirectory::keep))
        return connector_failure(sentences::storage);
    // An existing directory was kept as it is, so its node still has to be checked.
    if (!platform::check_private_node(path, platform::NodeType::directory))
        return connector_failure(sentences::storage);
    return {};
}

ConnectorResult<void> private_file(const std::filesystem::path& path) {
    if (!platform::check_private_node(path, platform::NodeType::regular_file))
        return connector_failure(sentences::storage);
    return {};
}

ConnectorResult<void> create_private_file(const std::filesystem::path& path,
                                          std::string_view bytes) {
    // O_EXCL fails on an existing name, so the unlink below can only concern a file this call
    // created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return connector_failure(sentences::storage);
    bool written = true;
    while (written && !bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is tried again with the same bytes; a short one, say 10 of 30,
        // leaves 20 for the next round.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            written = false;
        else
            bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    if (written && ::fsync(fd) != 0) written = false;
    // Closed after a failed write too, so the descriptor does not leak.
    if (::close(fd) != 0) written = false;
    if (written) return {};
    (void)::unlink(path.c_str());
    return connector_failure(sentences::storage);
}

}  // namespace torvi_connectors
