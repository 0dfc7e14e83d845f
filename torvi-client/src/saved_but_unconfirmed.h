#pragma once
// An operation that the service may already hold, whose outcome this device could not save
// (a full disk, most often), is saved but unconfirmed rather than failed: its journal row still
// says pending, and a retry under the same identity confirms it. Answered as failed, it would
// be made again. Internal to the client.

#include <expected>
#include <optional>

#include "failures.h"

namespace torvi_client {

// The cache failure that leaves the operation saved but unconfirmed, or none. `may_hold`: the
// request was sent, now or in an earlier attempt, and the service did not refuse it. Then a
// failure to save what happened, in the attempt (`failed`) or in recording its failure
// (`recorded`), is no failure of the operation.
inline std::optional<ClientError> unsaved_outcome(bool may_hold, const ClientError& failed,
                                                  const std::expected<void, ClientError>& recorded) {
    if (!may_hold) return std::nullopt;
    if (is_cache_failure(failed.sentence())) return failed;
    if (!recorded && is_cache_failure(recorded.error().sentence())) return recorded.error();
    return std::nullopt;
}

// The operation as its journal holds it, pending, with the sentence of the save that failed.
template <typename Operation>
Operation saved_but_unconfirmed(Operation operation, const ClientError& unsaved) {
    operation.state = "pending";
    operation.error = unsaved.sentence();
    if constexpr (requires { operation.error_code; }) operation.error_code.reset();
    return operation;
}

}  // namespace torvi_client
