#pragma once
// One local worktree binding of an imported task: the repository key and the
// worktree it was bound to. Plain value; any thread.

#include <string>

#include "torvi/json/record.h"

namespace torvi_client::imports {

struct ImportRepositoryBinding {
    std::string repository_key;
    std::string worktree_id;

    bool operator==(const ImportRepositoryBinding&) const = default;

    static constexpr auto json_fields() {
        return torvi::json::fields(
            torvi::json::field("repository_key", &ImportRepositoryBinding::repository_key),
            torvi::json::field("worktree_id", &ImportRepositoryBinding::worktree_id));
    }
};

}  // namespace torvi_client::imports

// Compiled once, in torvi-client/src/imports/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::imports::ImportRepositoryBinding);
