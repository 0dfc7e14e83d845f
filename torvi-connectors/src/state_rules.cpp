/*
 * Judges stored connections against a view of the service's rows: which state a connection is in,
 * and whether its binding, deliveries and attempts still hold. `refresh` sets the state, trying
 * the ending rules before it chooses among the live states, and leaves a final state alone. The
 * checks build on each other: an attempt needs a current delivery or a matching acknowledged one,
 * and both need a current binding. Lookups return pointers into the view, usable only while it
 * lives. Nothing here takes a lock, so callers must keep records and views steady during a call.
 */
#include "torvi_connectors/state_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "row_members.h"
#include "torvi/json/integer.h"
#include "torvi/json/strict_equal.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using torvi::json::as_integer;
using torvi::json::Missing;
using torvi::json::strict_equal;

using torvi::json::member;
using detail::text_match;

// Absence matches absence: without a text, a row passes when its member is missing, null or
// anything else that is not a string. With a text, the member must be that exact string.
bool optional_match(const json& row, const char* name, const std::optional<std::string>& text) {
    const json& value = member(row, name);
    if (!value.is_string()) return !text.has_value();
    return text.has_value() && value.get_ref<const std::string&>() == *text;
}

bool json_equal(const json& a, const json& b) {
    return strict_equal(a, b, Missing::as_null);
}

bool same_members(const json& a, const json& b, const char* name) {
    return json_equal(member(a, name), member(b, name));
}

json as_json(const std::vector<std::string>& texts) {
    // Starts as an explicit array because a default json value is null; an empty list must compare
    // as [] and not as null.
    json list = json::array();
    for (const auto& text : texts) list.push_back(text);
    return list;
}

// The view's user must be the row's member; a view without one wants none.
bool user_matches(const json& row, const char* name, const std::optional<std::string>& user_id) {
    const json& value = member(row, name);
    if (!user_id) return !value.is_string();
    return value.is_string() && value.get_ref<const std::string&>() == *user_id;
}

// A row without `active` (or with null) counts as active.
bool active(const json& row) {
    const json& value = member(row, "active");
    return value.is_null() || (value.is_boolean() && value.get<bool>());
}

// Not the opposite of `active`: a row whose member is the number 0 is neither active nor
// explicitly inactive, so it cannot link a connection and cannot end one here either.
bool explicitly_inactive(const json& row) {
    const json& value = member(row, "active");
    return value.is_boolean() && !value.get<bool>();
}

const torvi_client::ServerRows& deliveries_of(const ClientView& view, const ConnectionView& c) {
    return is_group(c) ? view.group_deliveries : view.deliveries;
}

const torvi_client::ServerRows& feedback_of(const ClientView& view, bool group) {
    return group ? view.group_feedback : view.feedback;
}

// The feedback list holds the delivery's feedback for this destination at
// the delivery's version.
bool feedback_present(const Record& record, const ClientView& view, const json& delivery) {
    const bool group = is_group(record.view);
    for (const auto& row : feedback_of(view, group)) {
        if (!json_equal(member(row, "id"), member(delivery, "feedback_id"))) continue;
        // Relies on is_group being true only when group_id is set, as the id is dereferenced.
        const bool destination = group ? text_match(row, "group_id", *record.view.group_id)
                                       : text_match(row, "task_id", record.view.task_id);
        // Newer feedback outdates a delivery: one made for version 2 finds nothing once the list
        // holds only version 3.
        if (destination && json_equal(member(row, "version"), member(delivery, "feedback_version")))
            return true;
    }
    return false;
}

// The first final state stands, because `refresh` returns before the ending rules when the record
// is already final.
void set_final(Record& record, std::string_view state, std::string_view error) {
    record.view.state = state;
    record.view.error = std::string(error);
    // A final connection owes the service nothing any more.
    record.view.pending_receipts = 0;
}

// The first step of the rules that ends the connection, if any.
bool ended(Record& record, const ClientView& view, std::uint64_t now) {
    ConnectionView& c = record.view;
    // The order decides which reason is shown: expiry before lost access, and lost access before
    // staleness. The limit itself counts as expired, so a record with expires 100 ends at now 100.
    if (now >= record.expires) {
        set_final(record, states::expired, sentences::expired);
        return true;
    }
    if (view.connection == "unauthorized") {
        set_final(record, states::revoked, sentences::access_revoked);
        return true;
    }
    const bool group = is_group(c);
    bool stale = false;
    if (!group) {
        // Only a task row that is present and assigned to someone else ends the connection; a task
        // missing from the view does not.
        for (const auto& row : view.tasks) {
            if (text_match(row, "id", c.task_id) &&
                !user_matches(row, "assignee_user_id", view.user_id))
                stale = true;
        }
        for (const auto& row : view.bindings) {
            if (stale) break;
            if (!text_match(row, "task_id", c.task_id) || !explicitly_inactive(row)) continue;
            // Once bound, a connection ends on an explicitly inactive row of its task whatever the
            // row's generation. Before that, only a row newer than the one seen at preparation
            // counts: with expected generation 3, an inactive row at 3 is ignored and one at 4
            // ends it.
            if (c.binding_generation) {
                stale = true;
            } else if (auto generation = as_integer(member(row, "generation"));
                       generation && *generation > record.expected_generation) {
                stale = true;
            }
        }
    }
    // Catches a binding that was changed rather than switched off, for instance to another session
    // or other worktrees.
    if (!stale && c.binding_generation) {
        const ServerRow* row = group
                                   ? group_binding_by_binding(view, *c.group_id, record.binding_id)
                                   : task_binding(view, c.task_id);
        if (row) {
            auto generation = as_integer(member(*row, "generation"));
            // A row older than the record's own generation proves nothing: at 4 against 5 the
            // connection stays alive and `refresh` shows it as connecting. At 5 or above the row
            // must describe this very binding, or the connection is stale.
            if (generation && *generation >= *c.binding_generation &&
                !binding_current(record, view))
                stale = true;
        }
    }
    if (stale) set_final(record, states::stale, sentences::stale);
    return stale;
}

}  // namespace

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        // Empty parts are dropped, such as the one a trailing slash produces, so /work/app/ and
        // /work/app give equal lists. Parts like ".." are kept, so callers should pass canonical
        // paths.
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

bool holds_git_entry(const fs::path& folder) {
    std::error_code error;
    // symlink_status does not follow links, so a .git that is a symbolic link does not count. A
    // regular file does, since Git uses one in linked worktrees and submodules.
    const auto status = fs::symlink_status(folder / ".git", error);
    if (error) return false;
    return status.type() == fs::file_type::directory || status.type() == fs::file_type::regular;
}

// The states a connection never leaves. Offline, connecting, linked and awaiting a session are all
// live, so such records count as conflicts and survive pruning.
bool final_state(std::string_view state) {
    return state == states::revoked || state == states::expired || state == states::stale ||
           state == states::error;
}

bool terminal(const ConnectionView& view) {
    return final_state(view.state);
}

// Counts receipts still to be synced, up to two for an attempt: provided and acknowledged with
// neither synced gives 2, and 1 once the first is synced. Ended attempts and final connections add
// 0.
std::uint64_t pending(const Record& record) {
    if (terminal(record.view)) return 0;
    std::uint64_t count = 0;
    for (const auto& attempt : record.attempts) {
        if (attempt.terminal) continue;
        if (attempt.provided && !attempt.provided_synced) ++count;
        if (attempt.acknowledged && !attempt.acknowledged_synced) ++count;
    }
    return count;
}

// Brings the view part of a record up to date with the given view and time. It changes the record
// in place, so callers who only want to know the outcome pass a copy, as cleanup_candidates does.
void refresh(Record& record, const ClientView& view, std::uint64_t now) {
    ConnectionView& c = record.view;
    c.binding_id = record.binding_id;
    // Counted before the ending rules run; if they end the connection, set_final puts the number
    // back to 0.
    c.pending_receipts = pending(record);
    if (terminal(c)) return;
    if (ended(record, view, now)) return;
    // Without a provider session the connection is shown as awaiting one, even while the client is
    // offline.
    if (!record.provider_session) {
        c.state = states::awaiting_session;
    } else if (view.connection == "online") {
        c.state = binding_current(record, view) ? states::linked : states::connecting;
    } else {
        c.state = states::offline;
    }
}

// Returns the position of the first provided attempt with this delivery id, usable until the list
// changes. An attempt that exists but was not provided is refused just like an unknown id.
ConnectorResult<std::size_t> provisioned(const std::vector<Attempt>& attempts,
                                         std::string_view delivery_id) {
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (attempts[i].provided && text_match(attempts[i].delivery, "id", delivery_id)) return i;
    }
    return connector_failure(sentences::not_authorized);
}

// True only if one active binding row agrees with the record in destination, id, generation,
// session and worktrees, and the view also lists the matching session. A record without a binding
// generation is never current.
bool binding_current(const Record& record, const ClientView& view) {
    const ConnectionView& c = record.view;
    if (!c.binding_generation) return false;
    const bool group = is_group(c);
    if (!group && assigned_task(view, c.task_id) == nullptr) return false;
    const auto& candidates = group ? view.group_bindings : view.bindings;
    const json worktree_ids = as_json(c.worktree_ids);

    const ServerRow* binding = nullptr;
    // Rows that do not fit are skipped rather than taken as a refusal, so an old row of the same
    // task cannot hide the right one behind it.
    for (const auto& row : candidates) {
        const bool destination = group ? text_match(row, "group_id", *c.group_id) &&
                                             user_matches(row, "owner_user_id", view.user_id)
                                       : text_match(row, "task_id", c.task_id);
        if (!active(row) || !destination) continue;
        if (!optional_match(row, "id", record.binding_id)) continue;
        // The record's generation is known to be set here, so a row without a usable integer
        // cannot match.
        if (as_integer(member(row, "generation")) != c.binding_generation) continue;
        if (!optional_match(row, "session_id", c.session_id)) continue;
        if (!json_equal(member(row, "worktree_ids"), worktree_ids)) continue;
        binding = &row;
        break;
    }
    if (binding == nullptr) return false;

    // The binding row alone is not enough: its session must belong to this device and provider and
    // cover the same worktrees.
    return std::any_of(view.sessions.begin(), view.sessions.end(), [&](const ServerRow& session) {
        return optional_match(session, "id", c.session_id) &&
               optional_match(session, "device_id", view.device_id) &&
               text_match(session, "provider", c.provider) &&
               json_equal(member(session, "worktree_ids"), worktree_ids);
    });
}

bool delivery_current(const Record& record, const ClientView& view, const ServerRow& delivery) {
    const ConnectionView& c = record.view;
    if (!binding_current(record, view)) return false;
    if (!optional_match(delivery, "session_id", c.session_id) ||
        !optional_match(delivery, "binding_id", record.binding_id))
        return false;
    if (as_integer(member(delivery, "binding_generation")) != c.binding_generation) return false;
    if (!optional_match(delivery, "device_id", view.device_id)) return false;
    // Only deliveries not yet acknowledged pass here; attempt_current deals with the acknowledged
    // ones.
    if (!text_match(delivery, "state", "provided") && !text_match(delivery, "state", "queued"))
        return false;
    return feedback_present(record, view, delivery);
}

// Looks for the attempt's delivery in the view by id and accepts it in two ways: the row is
// current as it stands, or it has become acknowledged after this attempt's own acknowledgement.
bool attempt_current(const Record& record, const ClientView& view, const Attempt& attempt) {
    if (attempt.terminal || !binding_current(record, view)) return false;
    const json& stored = attempt.delivery;
    const bool group = is_group(record.view);
    for (const auto& row : deliveries_of(view, record.view)) {
        if (!json_equal(member(row, "id"), member(stored, "id"))) continue;
        if (delivery_current(record, view, row)) return true;
        // The service marks a delivery acknowledged once it has the receipt.
        if (!attempt.acknowledged || !text_match(row, "state", "acknowledged")) continue;
        // The state is expected to differ by now, so the remaining members are compared with the
        // stored copy. A row moved to another session, binding, device or feedback version no
        // longer belongs to this attempt.
        const bool unchanged =
            same_members(row, stored, "session_id") && same_members(row, stored, "binding_id") &&
            same_members(row, stored, "binding_generation") &&
            same_members(row, stored, "device_id") && same_members(row, stored, "feedback_id") &&
            same_members(row, stored, "feedback_version");
        if (!unchanged) continue;
        // The feedback must still be listed at the version stored with the attempt; if it has
        // moved from 2 to 3, the attempt is not current.
        for (const auto& feedback : feedback_of(view, group)) {
            if (json_equal(member(feedback, "id"), member(row, "feedback_id")) &&
                json_equal(member(feedback, "version"), member(stored, "feedback_version")))
                return true;
        }
    }
    return false;
}

bool cwd_allowed(const fs::path& folder, const std::vector<WorktreeContext>& worktrees) {
    if (worktrees.empty()) return false;
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    if (error || !fs::is_directory(canonical, error) || error) return false;

    fs::path tree = canonical;
    // Climbs to the nearest .git entry, so a nested repository hides the outer one. With the
    // worktree /work/app, the folder /work/app/vendor/lib is refused if lib has its own .git.
    while (!holds_git_entry(tree)) {
        // The root was reached without a .git entry, so the folder lies in no repository.
        if (tree == tree.parent_path()) return false;
        tree = tree.parent_path();
    }
    // The tree must equal a worktree exactly; lying below one is not enough. The listed paths are
    // not resolved here and must already be canonical.
    const auto wanted = components(tree);
    return std::any_of(worktrees.begin(), worktrees.end(), [&](const WorktreeContext& worktree) {
        return components(worktree.path) == wanted;
    });
}

const ServerRow* assigned_task(const ClientView& view, std::string_view task_id) {
    for (const auto& row : view.tasks) {
        if (text_match(row, "id", task_id) && user_matches(row, "assignee_user_id", view.user_id))
            return &row;
    }
    return nullptr;
}

// Takes the first row of the task whether active or not, so callers have to judge its activity and
// generation themselves.
const ServerRow* task_binding(const ClientView& view, std::string_view task_id) {
    for (const auto& row : view.bindings) {
        if (text_match(row, "task_id", task_id)) return &row;
    }
    return nullptr;
}

// Does not look at `active`. Without a binding id it finds a row of the group that has no text id
// either, following optional_match.
const ServerRow* group_binding_by_binding(const ClientView& view, std::string_view group_id,
                                          const std::optional<std::string>& binding_id) {
    for (const auto& row : view.group_bindings) {
        if (text_match(row, "group_id", group_id) && optional_match(row, "id", binding_id))
            return &row;
    }
    return nullptr;
}

const ServerRow* group_binding_by_session(const ClientView& view, std::string_view group_id,
                                          const std::optional<std::string>& session_id) {
    for (const auto& row : view.group_bindings) {
        if (text_match(row, "group_id", group_id) && optional_match(row, "session_id", session_id))
            return &row;
    }
    return nullptr;
}

// Matches by id alone and ignores the version, so the row found may be newer than the one the
// delivery was made for.
const ServerRow* feedback_of_delivery(const ClientView& view, bool group,
                                      const ServerRow& delivery) {
    for (const auto& row : feedback_of(view, group)) {
        if (json_equal(member(row, "id"), member(delivery, "feedback_id"))) return &row;
    }
    return nullptr;
}

// Searches task feedback only. A row whose version is not an integer never matches.
const ServerRow* feedback_version(const ClientView& view, std::string_view feedback_id,
                                  std::int64_t version, std::string_view task_id) {
    for (const auto& row : view.feedback) {
        if (text_match(row, "id", feedback_id) && as_integer(member(row, "version")) == version &&
            text_match(row, "task_id", task_id))
            return &row;
    }
    return nullptr;
}

// Erases final records in place, keeps the others in order and returns the erased ids so the
// caller can delete their files. It goes by the stored state: a record past its expiry stays until
// `refresh` has marked it. Pointers into the list are invalid afterwards.
std::vector<std::string> prune(std::vector<Record>& records) {
    std::vector<std::string> removed;
    std::erase_if(records, [&](const Record& record) {
        if (!terminal(record.view)) return false;
        removed.push_back(record.view.id);
        return true;
    });
    return removed;
}

std::vector<Record> cleanup_candidates(const std::vector<Record>& records, const ClientView& view,
                                       std::uint64_t now) {
    std::vector<Record> candidates;
    for (const auto& record : records) {
        // Judged on a copy, so the stored list stays as it is. A record that has just expired is
        // already a candidate, though its stored state may still be live.
        Record copy = record;
        refresh(copy, view, now);
        if (terminal(copy.view) && !copy.image_drafts_discarded)
            candidates.push_back(std::move(copy));
    }
    return candidates;
}

}  // namespace torvi_connectors
