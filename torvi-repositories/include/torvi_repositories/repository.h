// The records of one scan of a project folder: the discovery, one record per
// repository, linked worktree, submodule or bare repository found, and the
// sanitised remotes of each. Plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvi_repositories {

struct Remote {
    std::string name;  // sanitised by display_remote_name
    std::string url;   // sanitised by sanitize_remote

    bool operator==(const Remote&) const = default;
};

struct Repository {
    std::string repository_id;  // derived from the canonical common Git folder
    std::string worktree_id;    // derived from the canonical top-level folder
    std::string name;           // last component of `path`, or `path` itself
    std::string path;           // canonical top-level folder (a bare repository's folder)
    std::string kind;           // "repository", "worktree", "submodule" or "bare"
    std::optional<std::string> branch;  // absent when the head is detached
    std::optional<std::string> head;    // absent before the first commit
    std::optional<std::int64_t> last_activity_at;  // seconds since the Unix epoch
    std::optional<std::string> last_activity_kind;  // "commit" or "reflog"
    bool dirty = false;
    std::vector<Remote> remotes;
    std::optional<std::string> parent_worktree_id;  // a submodule's containing worktree

    bool operator==(const Repository&) const = default;
};

struct Discovery {
    std::string root;  // the scanned folder, canonical
    std::vector<Repository> repositories;  // sorted by path, byte order
    std::vector<std::string> warnings;     // distinct, in the order first met, at most 64
    bool truncated = false;                // a limit cut the scan short

    bool operator==(const Discovery&) const = default;
};

}  // namespace torvi_repositories
