// Turns a revision that a user or an agent typed into the object id of the
// commit it names. Stateless: any thread, blocking (never on an
// asynchronous task).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

inline constexpr std::size_t max_revision_bytes = 1024;

// 1 to 1024 bytes of UTF-8, not starting with "-", no control character.
bool acceptable_revision(std::string_view revision);

// The 40- or 64-digit object id of the commit the revision names. The text
// reaches git only after "--end-of-options", so it can never be read as an
// option.
CheckpointResult<std::string> resolve(const Git& git, std::string_view revision);

}  // namespace torvi_repositories::checkpoints
