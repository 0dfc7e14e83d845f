// Preparing a connection: checks without the store lock (part A), the
// predecessor, conflicts, capacity and the writes under it (part B), then the
// clean-up and the publication (part C).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "failures.h"
#include "row_members.h"
#include "torvi/crypto/random.h"
#include "torvi/json/integer.h"
#include "torvi/text/rules.h"
#include "torvi/unicode/utf8.h"
#include "torvi/uuid/uuid.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upper bound, itself allowed: a request with 32 worktrees passes and one with 33 is refused
// before a path is resolved.
constexpr std::size_t kMaxWorktrees = 32;
constexpr std::size_t kMaxResumeIdBytes = 256;

using detail::invalid;
using torvi::json::member;
using detail::text_match;

// A row without `active` counts as active, as everywhere in the view.
bool marked_active(const json& row) {
    // A value that is neither null nor boolean, such as the number 1 or the text "true", makes the
    // row inactive.
    const json& value = member(row, "active");
    return value.is_null() || (value.is_boolean() && value.get<bool>());
}

// The canonical folder, or nothing when it cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& path) {
    // The error_code overload reports a missing or unreadable path through `error` instead of
    // throwing; canonical needs the whole path to exist.
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

bool a_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
    // Comparing parts keeps /work/application out of /work/app, which a plain text prefix would
    // let in. With /work/app/src and /work/app the parts number 4 and 3, and the first 3 agree, so
    // the answer is true.
    const auto inner_parts = components(inner);
    const auto outer_parts = components(outer);
    // The length test has to come first: std::equal reads as many inner parts as there are outer
    // ones and would run past the end of a shorter inner path.
    return outer_parts.size() <= inner_parts.size() &&
           std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

// Neither the folder nor any ancestor is (or is inside) a working tree.
bool outside_every_repository(fs::path folder) {
    for (;;) {
        if (holds_git_entry(folder)) return false;
        // The root is its own parent, so the climb ends here, after the root itself has been
        // checked.
        if (folder == folder.parent_path()) return true;
        folder = folder.parent_path();
    }
}

// Replaces each path with its canonical text in place and keeps the order, because session_folder
// falls back to the first entry. A refusal can leave earlier entries already rewritten, so the
// caller passes its own copy.
ConnectorResult<void> check_worktrees(std::vector<WorktreeContext>& worktrees) {
    // These views point into the worktree ids, which stay untouched while the loop changes only
    // the paths.
    std::vector<std::string_view> seen;
    for (auto& worktree : worktrees) {
        if (!torvi::uuid::is_uuid_text(worktree.worktree_id)) return invalid();
        if (std::find(seen.begin(), seen.end(), worktree.worktree_id) != seen.end())
            return invalid();
        seen.push_back(worktree.worktree_id);
        auto canonical = canonical_path(worktree.path);
        // The folder must hold the .git entry itself: a plain subfolder of a repository is refused
        // here, even though it may later serve as the conversation's folder.
        if (!canonical || !a_directory(*canonical) || !holds_git_entry(*canonical))
            return invalid();
        std::string text = canonical->string();
        // File names on POSIX systems may hold any bytes, whereas JSON, the form in which records
        // are stored, must be valid UTF-8.
        if (!torvi::unicode::is_valid_utf8(text)) return invalid();
        worktree.path = std::move(text);
    }
    return {};
}

// The conversation's folder in canonical text.
ConnectorResult<std::string> session_folder(const PreparationInput& input,
                                            const std::vector<WorktreeContext>& worktrees) {
    // Needs at least one worktree, which prepare_scope has checked, and canonical paths, which
    // check_worktrees has written. A folder of the caller's choice is accepted only together with
    // a resume id; a resume id without one still means the first worktree.
    fs::path folder = worktrees.front().path;
    if (input.resume_id) {
        if (!torvi::text::single_line(*input.resume_id, kMaxResumeIdBytes)) return invalid();
        if (input.session_folder) folder = *input.session_folder;
    } else if (input.session_folder) {
        return invalid();
    }
    auto canonical = canonical_path(folder);
    // A path that cannot be resolved makes the request invalid, while one that resolves to
    // something other than a directory gets the session folder sentence.
    if (!canonical) return invalid();
    if (!a_directory(*canonical)) return connector_failure(sentences::session_folder);
    std::string text = canonical->string();
    if (!torvi::unicode::is_valid_utf8(text)) return invalid();
    // With the worktree /work/app, the folder /work/app/src passes here because its nearest .git
    // entry is that of /work/app. The folder /work does not, and goes on to the enclosing test
    // below.
    if (cwd_allowed(*canonical, worktrees)) return text;
    // An enclosing folder of several worktrees, itself in no repository.
    const bool encloses = std::any_of(worktrees.begin(), worktrees.end(), [&](const auto& w) {
        return inside(fs::path(w.path), *canonical);
    });
    // One enclosed worktree is enough. The second condition refuses /work when /work or the root
    // has a .git entry, since the conversation would then run inside a repository that need not be
    // among the request's worktrees.
    if (encloses && outside_every_repository(*canonical)) return text;
    return connector_failure(sentences::session_folder);
}

// The binding row of the record's own binding, when the view shows it active.
bool binding_active(const Record& record, const ClientView& view) {
    if (!record.binding_id) return false;
    // Id and session must agree in the same row. The session id is dereferenced unchecked, so
    // callers must pass a record that has one; predecessor_of skips the others first.
    const auto matches = [&](const json& row) {
        return marked_active(row) && text_match(row, "id", *record.binding_id) &&
               text_match(row, "session_id", *record.view.session_id);
    };
    return std::any_of(view.bindings.begin(), view.bindings.end(), matches) ||
           std::any_of(view.group_bindings.begin(), view.group_bindings.end(), matches);
}

// The stored connection of the same conversation whose session this one
// takes over: the newest with an active binding, else the newest.
const Record* predecessor_of(const std::vector<Record>& records, const ClientView& view,
                             std::string_view provider, std::string_view resume_id) {
    // List order stands for age: new records are appended, and the store saves and loads them in
    // that order. Final records are considered too, so the session of an ended connection can be
    // taken over. The result points into `records` and dangles once that list changes.
    const Record* newest = nullptr;
    const Record* newest_active = nullptr;
    for (const auto& record : records) {
        if (record.view.provider != provider || record.view.provider_session_id != resume_id ||
            !record.view.session_id)
            continue;
        // Each later match overwrites the earlier one. If A has an active binding and the newer B
        // has none, newest is B and newest_active is A, and A is returned.
        newest = &record;
        if (binding_active(record, view)) newest_active = &record;
    }
    return newest_active ? newest_active : newest;
}

// The session's active binding: the first of the task bindings, then of the
// group bindings; `group` says which list it came from.
const json* active_binding_of(const ClientView& view, std::string_view session_id, bool& group) {
    // `group` is written only when a row is found, so callers must test the pointer first. The
    // pointer leads into the view and lives as long as it does.
    for (const auto& row : view.bindings) {
        if (marked_active(row) && text_match(row, "session_id", session_id)) {
            group = false;
            return &row;
        }
    }
    for (const auto& row : view.group_bindings) {
        if (marked_active(row) && text_match(row, "session_id", session_id)) {
            group = true;
            return &row;
        }
    }
    return nullptr;
}

// Takes over the predecessor's session; a session bound to another
// destination moves only when the request names the predecessor.
ConnectorResult<void> take_over(Record& record, const Record& predecessor,
                                const PreparationInput& input, const ClientView& view) {
    // The lists are compared in order, so the same worktrees named in another sequence count as a
    // different scope.
    if (predecessor.view.worktree_ids != record.view.worktree_ids)
        return connector_failure(sentences::worktree_scope);
    const std::string& session = *predecessor.view.session_id;
    // Set before the destination is judged; on a later refusal prepare_scope drops the whole
    // record, so nothing half changed remains.
    record.view.session_id = session;
    // Group bindings are looked up by session, which is known only now; prepare_scope fills in the
    // expected generation of a task itself. A missing row or an unusable generation counts as 0.
    if (input.group_id) {
        const json* row = group_binding_by_session(view, *input.group_id, session);
        record.expected_generation =
            row ? torvi::json::as_integer(member(*row, "generation")).value_or(0) : 0;
    }
    bool group = false;
    const json* binding = active_binding_of(view, session, group);
    // Without an active binding there is nothing to move, so the request need not name the
    // predecessor.
    if (!binding) return {};
    // The kinds must agree as well as the ids: a request with a group id never matches a task
    // binding, even if its task id is the same.
    const bool same_destination = group ? input.group_id && text_match(*binding, "group_id",
                                                                       *input.group_id)
                                        : !input.group_id && text_match(*binding, "task_id",
                                                                        input.task_id);
    if (same_destination) return {};
    // An absent replace_connection_id also differs from the id, so silence is a refusal.
    if (input.replace_connection_id != predecessor.view.id)
        return connector_failure(sentences::active_destination);
    // The move is described by the old binding's id and generation together; a row lacking either
    // cannot be named precisely and is treated as stale.
    const json& id = member(*binding, "id");
    const auto generation = torvi::json::as_integer(member(*binding, "generation"));
    if (!id.is_string() || !generation) return connector_failure(sentences::stale);
    record.predecessor = torvi_tasks::groups::BindingPredecessor{
        group ? "group" : "task", id.get<std::string>(), *generation};
    return {};
}

// Which stored connection, if any, the new one replaces.
ConnectorResult<std::optional<std::string>> replaced_connection(
    const std::vector<Record>& records, const PreparationInput& input,
    const Record* predecessor) {
    // Final connections hold nothing back, so only live ones are gathered. A connection that meets
    // both conditions is added once.
    std::vector<const Record*> conflicts;
    for (const auto& record : records) {
        if (final_state(record.view.state)) continue;
        const bool same_task = !input.group_id && !is_group(record.view) &&
                               record.view.task_id == input.task_id;
        // The test for a resume id is essential: two empty optionals compare equal, so without it
        // a fresh request would conflict with each record of the same provider that has no
        // conversation yet.
        const bool same_conversation = input.resume_id &&
                                       record.view.provider == input.provider &&
                                       record.view.provider_session_id == input.resume_id;
        if (same_task || same_conversation) conflicts.push_back(&record);
    }
    const auto refused = connector_failure(sentences::active_connection);
    const auto& replace = input.replace_connection_id;
    // A request can name a single connection, so two live conflicts cannot be settled by it.
    if (conflicts.size() > 1) return refused;
    // A lone conflict is replaced if the request names it. Without a name, a request for task T
    // with no resume id replaces the live connection of T, but the same request with a resume id
    // is refused.
    if (conflicts.size() == 1) {
        const ConnectionView& conflict = conflicts.front()->view;
        if (replace) {
            if (*replace != conflict.id) return refused;
            return conflict.id;
        }
        // Only a plain second preparation for the same task replaces on its own.
        if (input.group_id || is_group(conflict) || conflict.task_id != input.task_id ||
            input.resume_id)
            return refused;
        return conflict.id;
    }
    if (!replace) return std::nullopt;
    // No live conflict is left, so a predecessor found here is in a final state. It is the one
    // connection that may still be named; an unknown or unrelated id is refused.
    if (!predecessor || predecessor->view.id != *replace) return refused;
    return *replace;
}

}  // namespace

// Builds the complete record before taking the lock, except for what depends on the stored list:
// the session taken over, a group's expected generation, the binding predecessor and the replaced
// id. The caller receives the connection's view and the path of its credential file.
ConnectorResult<PreparedConnection> Engine::prepare_scope(const PreparationInput& input) const {
    // Part A: nothing is stored when any of these fails.
    if (auto cleaned = cleanup_terminal_image_drafts(); !cleaned)
        return std::unexpected(cleaned.error());
    if (input.provider != "claude_code" && input.provider != "codex") return invalid();
    if (input.worktrees.empty() || input.worktrees.size() > kMaxWorktrees) return invalid();

    // Holding the shared pointer keeps one snapshot alive for the whole call, so the rows found in
    // it stay valid and the checks agree with each other even if the coordinator moves on.
    torvi_client::SharedView shared = inner_->coordinator->view();
    if (!shared) shared = std::make_shared<const ClientView>();
    const ClientView& view = *shared;
    if (view.connection != "online" || (input.group_id && view.group_connection_version == 0))
        return connector_failure(sentences::not_authorized);
    // For a group only the form of the id is checked here; a task must be in the view and assigned
    // to the view's user.
    if (input.group_id ? !torvi::uuid::is_uuid_text(*input.group_id)
                       : assigned_task(view, input.task_id) == nullptr)
        return connector_failure(sentences::not_authorized);

    std::vector<WorktreeContext> worktrees = input.worktrees;
    if (auto checked = check_worktrees(worktrees); !checked)
        return std::unexpected(checked.error());
    auto folder = session_folder(input, worktrees);
    if (!folder) return std::unexpected(folder.error());

    auto capability = torvi::crypto::random_secret_hex();
    auto id = torvi::uuid::random_v4();
    if (!capability || !id) return connector_failure(sentences::storage);

    Record record;
    record.view.id = torvi::uuid::to_text(*id);
    record.view.task_id = input.task_id;
    record.view.group_id = input.group_id;
    record.view.provider = input.provider;
    // The order of the ids matters later, as take_over compares them with the predecessor's list
    // position by position.
    for (const auto& worktree : input.worktrees)
        record.view.worktree_ids.push_back(worktree.worktree_id);
    record.view.state = std::string(states::awaiting_session);
    record.view.provider_session_id = input.resume_id;
    record.view.session_cwd = std::move(*folder);
    record.capability = std::move(*capability);
    record.worktrees = std::move(worktrees);
    // Notes the generation known now, so that `ended` can tell an old inactive binding from one
    // deactivated after this preparation. The first row of the task counts, active or not.
    if (!input.group_id) {
        const json* binding = task_binding(view, input.task_id);
        record.expected_generation =
            binding ? torvi::json::as_integer(member(*binding, "generation")).value_or(0) : 0;
    }
    record.created = now();
    record.expires = record.created + kPairingWindow;

    // Part B: under the store lock, on a list that is put back on failure.
    std::vector<std::string> pruned;
    {
        auto store = inner_->store.lock();
        // Copied before pruning and appending, since each failure below that point has to bring
        // back both the removed records and the old order.
        const std::vector<Record> kept = store->records;
        // Points into the stored list and must not be used after `prune`, which moves elements and
        // may erase the predecessor itself. That is why the takeover and the replacement are
        // settled first.
        const Record* predecessor =
            input.resume_id
                ? predecessor_of(store->records, view, input.provider, *input.resume_id)
                : nullptr;
        if (predecessor) {
            if (auto taken = take_over(record, *predecessor, input, view); !taken)
                return std::unexpected(taken.error());
        }
        auto replaces = replaced_connection(store->records, input, predecessor);
        if (!replaces) return std::unexpected(replaces.error());
        // Only the id is noted; the replaced record stays in the list as it is.
        record.replaces = std::move(*replaces);

        // One record is about to be added, so a list exactly at the limit is already full. Final
        // records are given up only then.
        if (store->records.size() >= kMaxRecords) {
            pruned = prune(store->records);
            if (store->records.size() >= kMaxRecords) {
                store->records = kept;
                return connector_failure(sentences::capacity);
            }
        }
        // The credential file comes before the database row, so a failure here leaves the table
        // untouched.
        if (auto written = write_credential(record); !written) {
            store->records = kept;
            return connector_failure(sentences::storage);
        }
        store->records.push_back(record);
        // Writes the pruning and the new record in one transaction. If it fails, the old list
        // returns and the new credential file is removed, since no stored record refers to it.
        if (auto saved = save_all(*store); !saved) {
            store->records = kept;
            std::error_code ignored;
            fs::remove(credential_path(inner_->connector_directory, record.view.id), ignored);
            return connector_failure(sentences::storage);
        }
    }

    // Part C. The pruned records' files go even when the clean-up fails: their
    // capabilities authorize nothing any more.
    auto cleaned = cleanup_terminal_image_drafts();
    for (const auto& removed : pruned) {
        std::error_code ignored;
        fs::remove(credential_path(inner_->connector_directory, removed), ignored);
    }
    if (!cleaned) return std::unexpected(cleaned.error());
    // Reached only after the record is stored, the lock released and the clean-up successful.
    publish();
    return PreparedConnection{record.view,
                              credential_path(inner_->connector_directory, record.view.id)};
}

}  // namespace torvi_connectors
