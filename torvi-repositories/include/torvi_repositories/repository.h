// The records of one scan of a project folder: the discovery, one record per
// repository, linked worktree, submodule or bare repository found, and the
// sanitised remotes of each, with their JSON form: every field written (absent
// ones as null), unknown keys ignored when reading, a key given twice
// refused. Plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_repositories {

struct Remote {
    std::string name;  // sanitised by display_remote_name
    std::string url;   // sanitised by sanitize_remote

    bool operator==(const Remote&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("name", &Remote::name),
                                   torvi::json::field("url", &Remote::url))
            .ignoring_unknown();
    }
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
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("repository_id", &Repository::repository_id),
                            json::field("worktree_id", &Repository::worktree_id),
                            json::field("name", &Repository::name),
                            json::field("path", &Repository::path),
                            json::field("kind", &Repository::kind),
                            json::field("branch", &Repository::branch),
                            json::field("head", &Repository::head),
                            json::field("last_activity_at", &Repository::last_activity_at),
                            json::field("last_activity_kind", &Repository::last_activity_kind),
                            json::field("dirty", &Repository::dirty),
                            json::field("remotes", &Repository::remotes),
                            json::field("parent_worktree_id", &Repository::parent_worktree_id))
            .ignoring_unknown();
    }
};

struct Discovery {
    std::string root;  // the scanned folder, canonical
    std::vector<Repository> repositories;  // sorted by path, byte order
    std::vector<std::string> warnings;     // distinct, in the order first met, at most 64
    bool truncated = false;                // a limit cut the scan short

    bool operator==(const Discovery&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("root", &Discovery::root),
                            json::field("repositories", &Discovery::repositories),
                            json::field("warnings", &Discovery::warnings),
                            json::field("truncated", &Discovery::truncated))
            .ignoring_unknown();
    }
};

}  // namespace torvi_repositories

// Compiled once, in torvi-repositories/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_repositories::Remote);
TORVI_JSON_EXTERN_RECORD(torvi_repositories::Repository);
TORVI_JSON_EXTERN_RECORD(torvi_repositories::Discovery);
