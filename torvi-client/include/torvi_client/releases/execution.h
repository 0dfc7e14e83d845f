#pragma once
// The execution of one saved release change: the credential check, the
// command sent once under its operation id (never again once its receipt is
// stored), the receipt stored, the release revision raised, the release
// re-read and compared, and the operation confirmed with its detail reply
// cached. A failure after the credential check is written to the row (if it
// is still pending) before it is returned: the four final rejections fail
// the operation, every other failure leaves it pending for a retry. A cache failure once the
// command was sent and not refused, in the attempt or in writing its failure, is no failure of
// the change: the pending operation is answered, its error the cache's sentence.
//
// Each function runs as a task of the runtime (or, for the synchronous ones,
// on any thread) while the caller holds the release lock and not the cache
// lock; the cache lock is taken for each database step alone.

#include <expected>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi_client/client_error.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/releases/journal.h"

namespace torvi_client::releases {

// The operation's value form afterwards (also pending, see above), or the sentence of its
// failure.
torvi::platform::Task<std::expected<nlohmann::json, ClientError>> execute_release(
    Coordinator coordinator, Operation operation);

// Raises the view's release revision by one (stopping at the largest value),
// saves the view and publishes it; a failed save publishes nothing.
std::expected<void, ClientError> invalidate_releases(const Coordinator& coordinator);

// Whether a failure of the execution settles the operation as "failed".
bool fails_for_good(std::string_view sentence);

}  // namespace torvi_client::releases
