#pragma once
// What proves that a review command took effect: the query that reads back the state it
// changed, and the comparison of that state with the command, its receipt and the
// profile's user and device. A comment is proven by its feedback row in the workspace view
// instead; its query (the checkpoint) is read only to be cached.
//
// A receipt without its identifier, a record that does not read and any mismatch are
// "The workspace service returned unsupported data."; a repository or feedback row not
// there yet is "Workspace state requires synchronization.". Values compare type-strictly
// (3 is not 3.0). Pure functions of their arguments: any thread, no lock.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {

// The profile identity a read-back must name as the actor.
struct Actor {
    std::string_view user_id;
    std::string_view device_id;
};

// The canonical query that reads back the command's effect, from the receipt's identifier.
std::expected<torvi_tasks::reviews::ReviewQuery, ClientError> read_back_query(
    const torvi_tasks::reviews::ReviewMutation& command, const nlohmann::json& receipt);

// Nothing when the query's result shows the command as it was sent. A comment's result is
// not compared (see `comment_shown`).
std::expected<void, ClientError> read_back_matches(
    const torvi_tasks::reviews::ReviewMutation& command, const nlohmann::json& receipt,
    const nlohmann::json& result, const Actor& actor);

// Nothing when the view's first feedback row of the receipt's "feedback_id" is the comment:
// its task and author, its body while at version 1, and its code anchor member by member.
std::expected<void, ClientError> comment_shown(
    const torvi_tasks::reviews::ReviewMutation::Comment& command, const nlohmann::json& receipt,
    const ClientView& view, const Actor& actor);

}  // namespace torvi_client::reviews
