/*
 * Applies one workspace event to a ClientView, choosing the rule by the event's type. reduce
 * collects the facts the rules share and hands a copy of the data to those that alter it; they
 * strip or fill in members and merge the result into the view's rows. check_event tests the
 * envelope separately: reduce itself compares neither the schema version nor the expected
 * workspace, so that check belongs before it. Changes made before an error is returned are not
 * undone here. The revision counters move only through advance, so they never go down.
 */
#include "torvi_client/reduce.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "failures.h"
#include "reading.h"
#include "torvi/json/strict_equal.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"
#include "torvi_client/server_rows.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::json::strict_equal;

bool is_uuid(const json& value) {
    return value.is_string() && torvi::uuid::is_uuid_text(value.get_ref<const std::string&>());
}

// An integer (never a number with a fraction) of at least 1.
bool is_positive_integer(const json& value) {
    // The unsigned case comes first because nlohmann also reports unsigned values as integers;
    // read as signed, 2^63 would turn negative and fail.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
    return false;
}

// The index of the row whose "id" equals `id`, or none. Looking does not count as a change.
std::optional<std::size_t> row_with_id(const ServerRows& rows, const json& id) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (strict_equal(member(rows[i], "id"), id)) return i;
    return std::nullopt;
}

// Takes the member out of `data`, which must be an object holding it.
std::optional<json> take(json& data, const char* name) {
    // Absent and null are told apart: a missing member gives none, one present as null gives a
    // JSON null.
    if (!data.is_object()) return std::nullopt;
    auto found = data.find(name);
    if (found == data.end()) return std::nullopt;
    json taken = std::move(*found);
    data.erase(found);
    return taken;
}

// Holds references into the event being reduced, so it must not outlive that event. The actor and
// time are null when the event lacks them.
struct Event {
    const json& workspace_id;
    std::int64_t cursor;
    const json& actor;
    const json& occurred_at;
};

std::expected<void, ClientError> binding_rule(ServerRows& bindings, ServerRows& deliveries,
                                              json data, const Event& event) {
    // Old deliveries are superseded before the new ones are merged; in the other order, a new
    // delivery that arrives as "queued" would be superseded at once. This also has to read the id
    // before data is moved away.
    supersede(deliveries, "binding_id", member(data, "binding_id"));
    // Taken out so that the binding row is stored without its nested deliveries.
    std::optional<json> taken = take(data, "deliveries");
    if (!taken) return unsupported();
    if (auto merged = upsert(bindings, std::move(data), "binding_id", event.workspace_id); !merged)
        return merged;
    if (!taken->is_array()) return unsupported();
    for (json& delivery : *taken)
        if (auto merged = upsert(deliveries, std::move(delivery), "delivery_id", event.workspace_id);
            !merged)
            return merged;
    return {};
}

std::expected<void, ClientError> feedback_rule(ClientView& view, json data, bool created,
                                               const Event& event) {
    supersede(view.deliveries, "feedback_id", member(data, "feedback_id"));
    std::optional<json> delivery = take(data, "delivery");
    if (!delivery) return unsupported();
    if (created) {
        // The actor replaces any author in the data, while the time and sequence are filled in
        // only where the data leaves them null.
        data["author_user_id"] = event.actor;
        if (member(data, "created_at").is_null()) data["created_at"] = event.occurred_at;
        if (member(data, "created_sequence").is_null()) data["created_sequence"] = event.cursor;
    } else if (auto stored = row_with_id(view.feedback, member(data, "feedback_id"))) {
        // Where a row sits in the feedback order is fixed when it is created.
        const json& row = std::as_const(view.feedback)[*stored];
        // A row stored with created_sequence 4 still has 4 after an update at cursor 9, whatever
        // the update carries.
        for (const char* kept : {"created_at", "created_sequence"})
            if (const json& value = member(row, kept); !value.is_null()) data[kept] = value;
    }
    // The merge's id order is left out: the feedback order decides every pair of rows that
    // the id order would, so sorting once gives the same list.
    if (auto merged = merge(view.feedback, std::move(data), "feedback_id", event.workspace_id);
        !merged)
        return merged;
    sort_feedback(view.feedback);
    // A null delivery is valid and adds no row; an absent one was refused above.
    if (!delivery->is_null())
        return upsert(view.deliveries, std::move(*delivery), "delivery_id", event.workspace_id);
    return {};
}

// Changes only the state of a delivery already held. The caller picks the error text for an
// unknown delivery, since the two delivery lists report it differently.
std::expected<void, ClientError> delivery_state(ServerRows& deliveries, const json& data,
                                                std::string_view missing) {
    auto row = row_with_id(deliveries, member(data, "delivery_id"));
    if (!row) return std::unexpected(ClientError(missing));
    deliveries[*row]["state"] = member(data, "state");
    return {};
}

std::expected<void, ClientError> group_feedback_rule(ClientView& view, json data,
                                                     const Event& event) {
    std::optional<json> delivery = take(data, "delivery");
    if (!delivery) return unsupported();
    // Unlike feedback_rule, this overwrites any time in the data with the event's own.
    data["created_at"] = event.occurred_at;
    if (auto merged = upsert(view.group_feedback, std::move(data), "feedback_id",
                             event.workspace_id);
        !merged)
        return merged;
    return upsert(view.group_deliveries, std::move(*delivery), "delivery_id", event.workspace_id);
}

// Checks which ids a review event combines, updates the stored feedback row if the event resolves
// or reopens it, then advances the review revision. Every check comes before the first change, so
// a refused event leaves the view as it was.
std::expected<void, ClientError> review_rule(ClientView& view, const json& data,
                                             const Event& event) {
    if (!is_uuid(member(data, "task_id"))) return unsupported();
    bool any = false;
    for (const char* name :
         {"checkpoint_id", "request_id", "decision_id", "resolution_id", "feedback_id"}) {
        // The const operator[] below needs the key to exist, so absent names are skipped first. A
        // name present as null is refused, as it is no UUID.
        if (!data.contains(name)) continue;
        if (!is_uuid(data[name])) return unsupported();
        any = true;
    }
    if (!any) return unsupported();
    const bool checkpoint = data.contains("checkpoint_id");
    const bool request = data.contains("request_id");
    const bool resolution = data.contains("resolution_id");
    // An event needs a checkpoint, a request or a resolution. A decision counts only beside a
    // request, and feedback only beside a resolution.
    if (!checkpoint && !request && !resolution) return unsupported();
    if (data.contains("feedback_id") && !resolution) return unsupported();
    if (data.contains("decision_id") && !request) return unsupported();
    if (resolution) {
        const json& feedback_version = member(data, "feedback_version");
        if (!is_positive_integer(feedback_version) ||
            !is_positive_integer(member(data, "resolution_version")) ||
            !member(data, "resolved").is_boolean() || !is_uuid(member(data, "feedback_id")))
            return unsupported();
        // Feedback that is not held here is no error: the row update is skipped and the revision
        // still advances.
        if (auto found = row_with_id(view.feedback, data["feedback_id"])) {
            const json& stored = std::as_const(view.feedback)[*found];
            if (!strict_equal(member(stored, "task_id"), data["task_id"])) return unsupported();
            const json& version = member(stored, "version");
            // The resolution applies only to the version it was made for. With version 3 stored
            // and feedback_version 2 in the event, the row stays as it is.
            if (version.is_number_integer() && strict_equal(version, feedback_version)) {
                json& row = view.feedback[*found];
                row["review_status"] = data["resolved"].get<bool>() ? "resolved" : "open";
                row["resolution_version"] = data["resolution_version"];
                row["resolution_actor_user_id"] = event.actor;
                row["resolution_at"] = event.occurred_at;
            }
        }
    }
    advance(view.review_revision, event.cursor);
    return {};
}

}  // namespace

// Accepts an event only for this workspace, with schema version 1, a UUID as its id and a cursor
// of at least 1, and returns that cursor.
std::expected<std::int64_t, ClientError> check_event(const nlohmann::json& event,
                                                     std::string_view workspace_id) {
    const json& workspace = member(event, "workspace_id");
    const json& id = member(event, "event_id");
    const auto cursor = event_cursor(member(event, "cursor"));
    if (!workspace.is_string() || workspace.get_ref<const std::string&>() != workspace_id ||
        !strict_equal(member(event, "schema_version"), json(1)) || !cursor || !is_uuid(id))
        return unsupported();
    return *cursor;
}

void supersede(ServerRows& rows, std::string_view name, const nlohmann::json& value) {
    const std::string key(name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows are read through const access because mutable access counts as a change; only a row
        // whose state is rewritten is taken mutably.
        const json& row = std::as_const(rows)[i];
        if (!row.is_object()) continue;
        if (!strict_equal(member(row, key.c_str()), value, torvi::json::Missing::as_null)) continue;
        const json& state = member(row, "state");
        if (state == "provided" || state == "queued") rows[i]["state"] = "superseded";
    }
}

std::expected<void, ClientError> reduce(ClientView& view, const nlohmann::json& event) {
    const json& type_value = member(event, "type");
    const std::optional<std::int64_t> cursor = event_cursor(member(event, "cursor"));
    if (!type_value.is_string() || !cursor) return unsupported();
    const std::string& type = type_value.get_ref<const std::string&>();
    const json& data = member(event, "data");
    const Event facts{member(event, "workspace_id"), *cursor,
                      member(member(event, "actor"), "user_id"), member(event, "occurred_at")};

    if (type == "task.created") return upsert(view.tasks, data, "task_id", facts.workspace_id);
    if (type == "task.updated") {
        if (auto merged = upsert(view.tasks, data, "task_id", facts.workspace_id); !merged)
            return merged;
        // Reached only once the row has merged, so a refused task leaves both counters alone. A
        // counter at 7 becomes 12 for cursor 12, but 8 for cursor 5.
        advance(view.release_revision, facts.cursor);
        advance(view.review_revision, facts.cursor);
        return {};
    }
    if (type == "session.registered")
        return upsert(view.sessions, data, "session_id", facts.workspace_id);
    if (type == "binding.changed") return binding_rule(view.bindings, view.deliveries, data, facts);
    if (type == "group.binding.changed")
        return binding_rule(view.group_bindings, view.group_deliveries, data, facts);
    if (type == "feedback.created") return feedback_rule(view, data, true, facts);
    if (type == "feedback.updated") return feedback_rule(view, data, false, facts);
    // An unknown delivery here asks for a resynchronization; the group variant below reports
    // unsupported data instead.
    if (type == "delivery.provided" || type == "delivery.acknowledged")
        return delivery_state(view.deliveries, data, sentences::resynchronize);
    if (type == "group.delivery.changed")
        return delivery_state(view.group_deliveries, data, sentences::unsupported_data);
    if (type == "group.feedback.created") return group_feedback_rule(view, data, facts);
    if (type == "release.changed") {
        if (!is_uuid(member(data, "release_id")) ||
            !is_positive_integer(member(data, "plan_version")))
            return unsupported();
        advance(view.release_revision, facts.cursor);
        return {};
    }
    if (type == "review.changed") return review_rule(view, data, facts);
    if (type == "review.repository_registered") {
        if (!is_uuid(member(data, "repository_id"))) return unsupported();
        advance(view.review_revision, facts.cursor);
        return {};
    }
    // An unknown type is an error and not skipped, so the caller learns that the view does not
    // reflect this event.
    return unsupported();
}

}  // namespace torvi_client
