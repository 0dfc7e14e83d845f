#include "torvi/control/private_paths.h"

#include <unistd.h>

#include "torvi/control/sentences.h"

namespace torvi_control {
namespace {

using torvi::platform::MissingDirectory;
using torvi::platform::PrivateDirectory;

std::unexpected<std::string> privacy() {
    return std::unexpected(std::string(sentences::privacy));
}

// The parent directory of an absolute path, with empty and "." components left out, and its
// final name, in one pass over the text; false when it is not an absolute path ending in a
// plain name or when a component is "..".
bool split_endpoint(std::string_view path, std::string& parent, std::string& name) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    const std::size_t last_separator = path.rfind('/');
    const std::string_view last = path.substr(last_separator + 1);
    if (last.empty() || last == "." || last == "..") return false;
    parent = "/";
    parent.reserve(last_separator + 1);
    std::size_t start = 1;
    while (start < last_separator) {
        std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (parent.size() > 1) parent += '/';
        parent.append(part);
    }
    name = last;
    return true;
}

}  // namespace

std::expected<std::pair<PrivateDirectory, std::string>, std::string> endpoint_directory(
    std::string_view endpoint_path, bool create) {
    std::string directory;
    std::string name;
    if (!split_endpoint(endpoint_path, directory, name)) return privacy();

    auto reached = PrivateDirectory::reach(
        std::filesystem::path(std::move(directory)),
        create ? MissingDirectory::create : MissingDirectory::refuse);
    if (!reached) return privacy();
    // Exactly 0700: the owner must be able to use it, and no special bits.
    if (reached->permissions() != 0700) return privacy();
    return std::pair{std::move(*reached), std::move(name)};
}

std::expected<void, std::string> private_file(const struct stat& metadata) {
    bool ok = S_ISREG(metadata.st_mode) && metadata.st_uid == ::geteuid() &&
              (metadata.st_mode & 07777) == 0600 && metadata.st_nlink == 1;
    if (!ok) return privacy();
    return {};
}

std::expected<void, std::string> socket_is_private(std::string_view socket_path) {
    auto located = endpoint_directory(socket_path, false);
    if (!located) return std::unexpected(located.error());
    // Looked at inside the directory just checked, not through the path again.
    auto metadata = located->first.inspect(located->second);
    if (!metadata) return std::unexpected(std::string(sentences::unavailable));
    bool ok = S_ISSOCK(metadata->st_mode) && (metadata->st_mode & 07777) == 0600 &&
              metadata->st_uid == ::geteuid();
    if (!ok) return privacy();
    return {};
}

}  // namespace torvi_control
