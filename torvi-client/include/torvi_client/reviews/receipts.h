#pragma once
// The check of a review command's receipt against the command that was
// posted: its action word, the identifiers it reports (compared with the
// command's own text byte for byte) and the values that must repeat the
// command's. Failure is "The workspace service returned unsupported data.".
// Pure: any thread, no lock.

#include <nlohmann/json_fwd.hpp>

#include "torvi_client/reviews/checks.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace torvi_client::reviews {

Checked validate_receipt(const torvi_tasks::reviews::ReviewMutation& command,
                         const nlohmann::json& receipt);

}  // namespace torvi_client::reviews
