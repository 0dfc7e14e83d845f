// Stable local identifiers of repositories and worktrees: version-8 UUIDs
// derived by SHA-256 from a fixed domain text, a kind word and a canonical
// path, so one folder gets one identifier on every scan and every device.
// Pure: any thread.
#pragma once

#include <string>
#include <string_view>

namespace torvi_repositories {

inline constexpr std::string_view repository_kind_word = "repository";
inline constexpr std::string_view worktree_kind_word = "worktree";

// The canonical lower-case UUID text for the kind word and the path's raw
// bytes.
std::string identity(std::string_view kind_word, std::string_view path);

}  // namespace torvi_repositories
