// Installing the service's snapshot, and applying its events in cursor order.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "reading.h"
#include "torvi/json/strict_equal.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/lifecycle/normalize.h"
#include "torvi_client/reduce.h"
#include "torvi_client/sentences.h"
#include "torvi_client/server_rows.h"

namespace torvi_client {
namespace {

using nlohmann::json;

bool is_workspace(const json& value, const std::string& workspace_id) {
    return value.is_string() && value.get_ref<const std::string&>() == workspace_id;
}

// The snapshot's array of rows in place of the list; false when it has none.
bool replace_rows(ServerRows& rows, const json& snapshot, const char* name) {
    const json& list = member(snapshot, name);
    if (!list.is_array()) return false;
    rows.assign(list.begin(), list.end());
    return true;
}

bool is_one(const json& value) { return torvi::json::strict_equal(value, json(1)); }

std::expected<bool, ClientError> seen_before(sqlite::Database& database,
                                             const std::string& event_id) {
    auto kept = database.kept("SELECT EXISTS(SELECT 1 FROM seen WHERE event_id=?1)");
    if (!kept) return cache_failed();
    sqlite::Statement& select = **kept;
    if (!select.bind(1, std::string_view(event_id))) return cache_failed();
    auto row = select.step();
    if (!row || !*row) return cache_failed();
    return select.integer(0) != 0;
}

// The checks of one event of a run against the run's copy of the view: its
// cursor when it is the next event, none when the view already reflects it.
std::expected<std::optional<std::int64_t>, ClientError> next_event(
    sqlite::Database& database, const std::string& workspace_id, const ClientView& view,
    const json& event, const std::vector<AppliedEvent>& applied) {
    auto cursor = check_event(event, workspace_id);
    if (!cursor) return std::unexpected(cursor.error());
    if (*cursor <= view.cursor) return std::optional<std::int64_t>{};
    const std::string& id = event["event_id"].get_ref<const std::string&>();
    bool seen = std::any_of(applied.begin(), applied.end(),
                            [&](const AppliedEvent& earlier) { return earlier.event_id == id; });
    if (!seen) {
        auto stored = seen_before(database, id);
        if (!stored) return std::unexpected(stored.error());
        seen = *stored;
    }
    if (seen || *cursor != view.cursor + 1) return failure(sentences::resynchronize);
    return std::optional<std::int64_t>{*cursor};
}

// Folds an event that passed its checks into the view.
std::expected<void, ClientError> fold(ClientView& view, const json& event, std::int64_t cursor) {
    if (auto reduced = reduce(view, event); !reduced) return reduced;
    lifecycle::normalize(view);
    view.cursor = cursor;
    return {};
}

// The coroutine holds its own handle, so the state outlives a caller's copy.
torvi::platform::Task<std::expected<void, ClientError>> install_snapshot(Coordinator self) {
    Inner& inner = self.inner();
    torvi::platform::HttpRequest request;
    request.url = self.url("snapshot");
    request.headers = {{"Authorization", "Bearer " + inner.profile.token}};
    auto reply = co_await inner.http_client.send(std::move(request));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto body = co_await Coordinator::response(std::move(*reply));
    if (!body) co_return std::unexpected(body.error());
    const json& snapshot = *body;
    const std::string& workspace_id = inner.profile.workspace_id;

    CacheGuard cache = self.lock_cache();
    const auto cursor = bounded_integer(member(snapshot, "cursor"), 0);
    if (!cursor || !is_workspace(member(snapshot, "workspace_id"), workspace_id))
        co_return failure(sentences::unsupported_data);
    const ClientView& current = *cache->view;
    // Older than what the view already holds: the events since have been applied.
    if (*cursor < current.cursor) co_return std::expected<void, ClientError>{};

    ClientView view = current;
    if (*cursor > view.cursor) {
        advance(view.release_revision, *cursor);
        advance(view.review_revision, *cursor);
        view.cursor = *cursor;
    }
    view.task_lifecycle_version = feature_version(member(snapshot, "task_lifecycle_version"));
    view.task_planning_version = feature_version(member(snapshot, "task_planning_version"));
    const std::uint32_t decisions = feature_version(member(snapshot, "review_decision_version"));
    if (decisions != view.review_decision_version)
        view.review_revision = saturating_increment(view.review_revision);
    view.review_decision_version = decisions;
    using Named = std::pair<ServerRows*, const char*>;
    const Named lists[] = {{&view.tasks, "tasks"},
                           {&view.sessions, "sessions"},
                           {&view.bindings, "bindings"},
                           {&view.feedback, "feedback"},
                           {&view.deliveries, "deliveries"}};
    for (auto [rows, name] : lists)
        if (!replace_rows(*rows, snapshot, name)) co_return failure(sentences::unsupported_data);
    view.group_connection_version =
        feature_version(member(snapshot, "group_connection_version"));
    const Named group_lists[] = {{&view.group_bindings, "group_bindings"},
                                 {&view.group_feedback, "group_feedback"},
                                 {&view.group_deliveries, "group_deliveries"}};
    for (auto [rows, name] : group_lists) {
        if (view.group_connection_version == 0)
            rows->clear();
        else if (!replace_rows(*rows, snapshot, name))
            co_return failure(sentences::unsupported_data);
    }
    lifecycle::normalize(view);
    if (auto valid = validate_rows(view, workspace_id); !valid)
        co_return std::unexpected(valid.error());

    // The marks commit in the save's own transaction, so a view is never
    // saved without the marks of the snapshot it came from.
    const RefreshMarks marks{is_one(member(snapshot, "feedback_chronology_version")),
                             is_one(member(snapshot, "task_lifecycle_version")),
                             is_one(member(snapshot, "review_decision_version"))};
    if (auto saved = torvi_client::save(*cache, std::move(view), {}, marks); !saved)
        co_return saved;
    cache->refreshed = true;
    self.publish(cache);
    co_return std::expected<void, ClientError>{};
}

}  // namespace

torvi::platform::Task<std::expected<void, ClientError>> Coordinator::snapshot() const {
    return install_snapshot(*this);
}

std::expected<void, ClientError> Coordinator::apply(const nlohmann::json& event) const {
    std::vector<json> events;
    events.push_back(event);
    return apply_events(std::move(events));
}

std::expected<void, ClientError> Coordinator::apply_events(std::vector<nlohmann::json> events) const {
    CacheGuard cache = lock_cache();
    const std::string& workspace_id = inner_->profile.workspace_id;
    ClientView view = *cache->view;
    std::vector<AppliedEvent> applied;
    std::vector<std::size_t> applied_at;
    std::expected<void, ClientError> outcome;
    bool halfway = false;
    for (std::size_t i = 0; i < events.size() && outcome; ++i) {
        auto cursor = next_event(cache->database, workspace_id, view, events[i], applied);
        if (!cursor) {
            outcome = std::unexpected(cursor.error());
        } else if (*cursor) {
            outcome = fold(view, events[i], **cursor);
            halfway = !outcome;
            if (outcome) {
                applied.push_back({**cursor, events[i]["event_id"].get<std::string>()});
                applied_at.push_back(i);
            }
        }
    }
    if (halfway) {
        // A failed fold may have changed the copy halfway. Rather than copy
        // the view before every event, the copy is rebuilt from the events
        // before the failure, which fold again exactly as they did.
        view = *cache->view;
        for (std::size_t i = 0; i < applied.size(); ++i)
            (void)fold(view, events[applied_at[i]], applied[i].cursor);
    }
    if (!applied.empty()) {
        if (auto saved = torvi_client::save(*cache, std::move(view), applied); !saved)
            return saved;
        publish(cache);
    }
    return outcome;
}

}  // namespace torvi_client
