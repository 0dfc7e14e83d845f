#include "torvi/control/private_paths.h"

#include <unistd.h>

#include <vector>

#include "torvi/control/sentences.h"

namespace torvi_control {
namespace {

using torvi::platform::MissingDirectory;
using torvi::platform::PrivateDirectory;

std::unexpected<std::string> privacy() {
    return std::unexpected(std::string(sentences::privacy));
}

// Splits an absolute path into its parent's components and its final name;
// false when it is not an absolute path ending in a plain name.
bool split_endpoint(std::string_view path, std::vector<std::string>& parents, std::string& name) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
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
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parents.emplace_back(part);
    }
    name = last;
    return true;
}

}  // namespace

std::expected<std::pair<PrivateDirectory, std::string>, std::string> endpoint_directory(
    std::string_view endpoint_path, bool create) {
    std::vector<std::string> parents;
    std::string name;
    if (!split_endpoint(endpoint_path, parents, name)) return privacy();
    std::filesystem::path directory("/");
    for (const auto& part : parents) directory /= part;

    auto reached = PrivateDirectory::reach(
        directory, create ? MissingDirectory::create : MissingDirectory::refuse);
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
