// The read-back of each kind of review command: which query shows its effect, and the
// comparison of what the service shows with what was sent.
#include "torvi_client/reviews/read_back.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "../failures.h"
#include "../reading.h"
#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi_client/sentences.h"
#include "torvi_tasks/reviews/review_decision.h"
#include "torvi_tasks/reviews/review_request_view.h"
#include "torvi_tasks/reviews/thread_resolution.h"

namespace torvi_client::reviews {
namespace {

using nlohmann::json;
using torvi::json::strict_equal;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// The receipt's identifier of that name, as text.
std::optional<std::string> receipt_id(const json& receipt, const char* name) {
    const json& id = member(receipt, name);
    // An id that is not a string gives no value, which read_back_query turns into an
    // unsupported-data error.
    if (!id.is_string()) return std::nullopt;
    return id.get<std::string>();
}

// Turns an absent text into JSON null, so that it can be compared strictly with a member that is
// null or missing.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Both ids have to agree: the same user on another device does not count as the sender.
bool same_actor(const std::string& user_id, const std::string& device_id, const Actor& actor) {
    return user_id == actor.user_id && device_id == actor.device_id;
}

// Each key of every requested scope entry equal in the stored entry at its position (a key
// the stored entry lacks reads as null); keys only the stored entry has are not compared.
bool scope_matches(const json& requested, const json& stored) {
    // Entries are paired by position, so a different length already means a different scope, and
    // the same entries in another order do not match.
    if (!requested.is_array() || !stored.is_array() || requested.size() != stored.size())
        return false;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        if (!requested[i].is_object()) return false;
        for (const auto& [key, value] : requested[i].items())
            if (!strict_equal(value, member(stored[i], key.c_str()))) return false;
    }
    return true;
}

// Compares the stored request with the command and its actor. The coverage hash is the exception:
// it is held against the receipt, so the receipt and the record shown must agree on it. The scope
// comparison runs one way, from what was requested to what is stored, so extra stored keys do not
// fail it.
bool request_matches(const ReviewMutation::RequestReview& command, const json& receipt,
                     const json& result, const Actor& actor) {
    auto view = torvi::json::read_value<torvi_tasks::reviews::ReviewRequestView>(result);
    if (!view) return false;
    const auto& stored = view->request;
    return stored.task_id == command.task_id && stored.task_version == command.task_version &&
           same_actor(stored.actor_user_id, stored.actor_device_id, actor) &&
           strict_equal(json(stored.coverage_hash), member(receipt, "coverage_hash")) &&
           stored.expected_heads == command.expected_heads &&
           stored.unresolved_repository_keys == command.unresolved_repository_keys &&
           scope_matches(torvi::json::to_value(command.repository_scope),
                         torvi::json::to_value(stored.repository_scope));
}

// The previous decision is part of the comparison, so a decision with the same verdict and note
// that follows a different predecessor is not taken for the one sent.
bool decision_matches(const ReviewMutation::DecideReview& command, const json& result,
                      const Actor& actor) {
    auto decision =
        torvi::json::read_value<torvi_tasks::reviews::ReviewDecision>(member(result, "decision"));
    if (!decision) return false;
    return decision->request_id == command.request_id &&
           decision->coverage_hash == command.coverage_hash &&
           decision->decision == command.decision && decision->note == command.note &&
           decision->previous_decision_id == command.expected_previous_decision &&
           same_actor(decision->actor_user_id, decision->actor_device_id, actor);
}

bool resolution_matches(const ReviewMutation::SetThreadResolution& command, const json& result,
                        const Actor& actor) {
    auto event = torvi::json::read_value<torvi_tasks::reviews::ThreadResolutionEvent>(
        member(result, "resolution"));
    if (!event) return false;
    // The version after the largest one cannot exist, so nothing matches it.
    if (command.expected_resolution_version == std::numeric_limits<std::int64_t>::max())
        return false;
    // The command names the version it expected to replace, so its event must carry the next one:
    // an expected version of 4 matches an event at 5. The guard above keeps this addition from
    // overflowing, which is undefined for signed integers.
    return event->feedback_id == command.feedback_id &&
           event->feedback_version == command.feedback_version &&
           event->resolved == command.resolved && event->note == command.note &&
           event->resolution_version == command.expected_resolution_version + 1 &&
           same_actor(event->actor_user_id, event->actor_device_id, actor);
}

// Separates two failures. A repository with the receipt's id but another key or name is
// unsupported data, while a list without that id asks for a resynchronization. The first item with
// the id settles the result, and items before it are skipped whatever they hold.
std::expected<void, ClientError> registration_matches(
    const ReviewMutation::RegisterRepository& command, const json& receipt, const json& result) {
    const json& items = member(result, "items");
    if (!items.is_array()) return unsupported();
    const json& id = member(receipt, "repository_id");
    for (const json& item : items) {
        if (!strict_equal(member(item, "id"), id)) continue;
        if (!strict_equal(member(item, "key"), json(command.key)) ||
            !strict_equal(member(item, "name"), json(command.name)))
            return unsupported();
        return {};
    }
    return std::unexpected(ClientError(sentences::resynchronize));
}

// Compares the snapshot and the checkpoint's place in its chain with the command, and the content
// hash with the receipt. With no expected predecessor, previous_id has to be null or missing.
bool publication_matches(const ReviewMutation::Publish& command, const json& receipt,
                         const json& result) {
    const json& checkpoint = member(result, "checkpoint");
    // The snapshot shown must be the one sent, member for member. Both written in the value
    // form's text, two values are the same text exactly when they are strictly equal (keys in
    // byte order, integers by value, strings by bytes), and neither is built for it.
    const json& shown = member(result, "snapshot");
    // The object test comes first, so a missing snapshot fails before any text is written. The
    // dump comparison then depends on both writers producing the same form; changing one alone
    // would make equal snapshots differ.
    return shown.is_object() &&
           torvi::json::dump(shown) == torvi::json::value_text(command.snapshot) &&
           strict_equal(member(checkpoint, "content_hash"), member(receipt, "content_hash")) &&
           strict_equal(member(checkpoint, "task_id"), json(command.task_id)) &&
           strict_equal(member(checkpoint, "repository_id"), json(command.repository_id)) &&
           strict_equal(member(checkpoint, "previous_id"),
                        optional_text(command.expected_previous));
}

// The comment's position is compared field by field, with strict equality, so a line number sent
// as text does not match the same number. An anchor of any kind other than code fails on the first
// test.
bool anchor_matches(const ReviewMutation::Comment& command, const json& anchor) {
    return strict_equal(member(anchor, "kind"), json("code")) &&
           strict_equal(member(anchor, "task_id"), json(command.task_id)) &&
           strict_equal(member(anchor, "task_version"), json(command.task_version)) &&
           strict_equal(member(anchor, "checkpoint_id"), json(command.checkpoint_id)) &&
           strict_equal(member(anchor, "comparison"), json(command.comparison)) &&
           strict_equal(member(anchor, "side"), json(command.side)) &&
           strict_equal(member(anchor, "file_index"), json(command.file_index)) &&
           strict_equal(member(anchor, "line_start"), json(command.line_start)) &&
           strict_equal(member(anchor, "line_end"), json(command.line_end));
}

}  // namespace

// Chooses the query whose answer will show the command's effect, taking the id from the receipt
// where the record can be asked for directly. A receipt without the expected id yields no query.
// read_back_matches expects the answer to the query chosen here, so the two functions must change
// together.
std::expected<ReviewQuery, ClientError> read_back_query(const ReviewMutation& command,
                                                        const json& receipt) {
    std::optional<ReviewQuery> query = std::visit(
        [&](const auto& kind) -> std::optional<ReviewQuery> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReviewMutation::RequestReview>) {
                auto id = receipt_id(receipt, "request_id");
                if (!id) return std::nullopt;
                return ReviewQuery{ReviewQuery::Request{std::move(*id)}};
            } else if constexpr (std::is_same_v<K, ReviewMutation::DecideReview>) {
                auto id = receipt_id(receipt, "decision_id");
                if (!id) return std::nullopt;
                return ReviewQuery{ReviewQuery::Decision{std::move(*id)}};
            } else if constexpr (std::is_same_v<K, ReviewMutation::SetThreadResolution>) {
                auto id = receipt_id(receipt, "resolution_id");
                if (!id) return std::nullopt;
                return ReviewQuery{ReviewQuery::ThreadResolutionEvent{std::move(*id)}};
            } else if constexpr (std::is_same_v<K, ReviewMutation::RegisterRepository>) {
                // The id is only tested for presence, since the query lists all repositories;
                // registration_matches looks for that id in the list.
                if (!receipt_id(receipt, "repository_id")) return std::nullopt;
                return ReviewQuery{ReviewQuery::Repositories{}};
            } else if constexpr (std::is_same_v<K, ReviewMutation::Publish>) {
                auto id = receipt_id(receipt, "checkpoint_id");
                if (!id) return std::nullopt;
                return ReviewQuery{ReviewQuery::Checkpoint{std::move(*id)}};
            } else {
                static_assert(std::is_same_v<K, ReviewMutation::Comment>);
                // A comment is read back through the checkpoint it was placed on, so the feedback
                // id has to exist but does not enter the query. comment_shown uses that id later
                // to find the row.
                if (!receipt_id(receipt, "feedback_id")) return std::nullopt;
                return ReviewQuery{ReviewQuery::Checkpoint{kind.checkpoint_id}};
            }
        },
        command.kind);
    // The one place where a missing id from any of the branches becomes an error.
    if (!query) return unsupported();
    // Cached under the same key a review query of that record would use.
    auto canonical = std::move(*query).canonicalized();
    if (!canonical) return unsupported();
    return std::move(*canonical);
}

// Passes the answer to the comparison for the command's kind. Most comparisons give a plain yes or
// no, and a no becomes unsupported data; the registration branch returns its own result because it
// has two kinds of error.
std::expected<void, ClientError> read_back_matches(const ReviewMutation& command,
                                                   const json& receipt, const json& result,
                                                   const Actor& actor) {
    return std::visit(
        [&](const auto& kind) -> std::expected<void, ClientError> {
            using K = std::decay_t<decltype(kind)>;
            // Starts as true because a comment has no branch below: for that kind this function
            // succeeds without comparing anything, and the actual comparison is made by
            // comment_shown.
            bool matches = true;
            if constexpr (std::is_same_v<K, ReviewMutation::RequestReview>)
                matches = request_matches(kind, receipt, result, actor);
            else if constexpr (std::is_same_v<K, ReviewMutation::DecideReview>)
                matches = decision_matches(kind, result, actor);
            else if constexpr (std::is_same_v<K, ReviewMutation::SetThreadResolution>)
                matches = resolution_matches(kind, result, actor);
            else if constexpr (std::is_same_v<K, ReviewMutation::RegisterRepository>)
                return registration_matches(kind, receipt, result);
            else if constexpr (std::is_same_v<K, ReviewMutation::Publish>)
                matches = publication_matches(kind, receipt, result);
            if (!matches) return unsupported();
            return {};
        },
        command.kind);
}

// Looks in the view's feedback rows, not in a query reply, for the comment named by the receipt.
// The first row with that id decides: any mismatch in it is unsupported data, and the rows after
// it are not tried.
std::expected<void, ClientError> comment_shown(const ReviewMutation::Comment& command,
                                               const json& receipt, const ClientView& view,
                                               const Actor& actor) {
    const json& id = member(receipt, "feedback_id");
    if (!id.is_string()) return unsupported();
    for (const ServerRow& row : view.feedback) {
        if (!strict_equal(member(row, "id"), id)) continue;
        // The author is compared by user id alone; unlike same_actor, the device plays no part
        // here.
        if (!strict_equal(member(row, "task_id"), json(command.task_id)) ||
            !strict_equal(member(row, "author_user_id"), json(std::string(actor.user_id))))
            return unsupported();
        // An edited comment may say anything now; only its first version must be ours.
        const json& version = member(row, "version");
        if (strict_equal(version, json(1)) && !strict_equal(member(row, "body"), json(command.body)))
            return unsupported();
        // The anchor is compared at every version, so an edited row passes with a new body but not
        // with a moved position.
        if (!anchor_matches(command, member(row, "anchor"))) return unsupported();
        return {};
    }
    // No row has the id, which says nothing against the comment itself, so the error asks for a
    // resynchronization and differs from that of a mismatch.
    return std::unexpected(ClientError(sentences::resynchronize));
}

}  // namespace torvi_client::reviews
