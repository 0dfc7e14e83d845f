// Splitting the standard output of git's multi-answer queries into values:
// the lines of several one-line answers of one run, and the entries of
// `config --null --get-regexp`. Internal to the runner. Pure: any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_repositories/git.h"

namespace torvi_repositories {

// The output's lines, each with its line feed, when it is exactly `count`
// lines each ended by one; nothing otherwise.
std::optional<std::vector<std::string>> answer_lines(std::string_view bytes, std::size_t count);

// The entries of zero-separated "KEY\nVALUE" pieces (empty pieces skipped);
// invalid_utf8 for output that is not UTF-8, failed for a piece without a
// line feed.
std::expected<std::vector<ConfigEntry>, GitError> config_entries(std::string_view bytes);

}  // namespace torvi_repositories
