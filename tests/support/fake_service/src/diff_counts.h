#pragma once
// A checkpoint's counts as the service sums them up from its snapshot's task comparison: its
// files, and its added and deleted lines. Internal to the fake service; pure.

#include <nlohmann/json.hpp>

namespace torvi::testing {

// {"file_count", "additions", "deletions"} of a comparison {"files": [{"hunks": [{"lines":
// [{"kind"}]}]}]}; a member of another shape counts nothing.
nlohmann::json diff_counts(const nlohmann::json& comparison);

}  // namespace torvi::testing
