/*
 * Keeps a workspace in memory and answers HTTP requests and an event stream from it, with replies
 * that a test can replace, alter, hold or delay. A request enters through a route installed on the
 * service, passes serve, which applies faults and the token check, and reaches a handler from one
 * table. Writes go through an idempotency store and end in append_locked, which builds an event,
 * lets follow change the rows, moves the cursor and records a snapshot for that cursor. One mutex
 * guards the rows, log, faults and helper models; it is not recursive, so code that already holds
 * it calls the _locked form. The constructor checks the seed, fills the handler table and installs
 * the routes last, because routes are made from the finished table.
 */
#include "torvi/testing/fake_workspace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent_links.h"
#include "coded_reply.h"
#include "connector_routes.h"
#include "image_feedback.h"
#include "json_lookups.h"
#include "paths.h"
#include "random_ids.h"
#include "releases.h"
#include "review_queries.h"
#include "sequence_clock.h"
#include "service_state.h"
#include "task_imports.h"
#include "task_lifecycle.h"
#include "torvi/platform/web_url.h"
#include "workspace_stream.h"

namespace torvi::testing {

using nlohmann::json;

namespace {

// The most rows of one list that the service puts in a snapshot; events may grow a list beyond.
constexpr std::size_t kSnapshotRows = 100;

// Workspace members that a snapshot carries beside its rows. The constructor sets each to 0 before
// the seed's own values are laid over them, and a null value keeps the member out of snapshots.
const char* const kVersions[] = {"task_lifecycle_version", "task_planning_version",
                                 "review_decision_version", "group_connection_version",
                                 "feedback_chronology_version"};

// Returns a pointer into `object`, not a copy, so it is valid only while that member is neither
// erased nor replaced. A value that is not an object, a missing member and a member that is not
// text all give null, so callers need one check.
const std::string* text_member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return nullptr;
    return member->get_ptr<const std::string*>();
}

// A row without a text id sorts before one with an id, and two such rows count as equal. That
// keeps this a strict weak ordering, which std::stable_sort requires, and leaves such rows in
// their given order.
bool id_before(const json& a, const json& b) {
    const std::string* first = text_member(a, "id");
    const std::string* second = text_member(b, "id");
    if (!first || !second) return !first && second;
    return *first < *second;
}

// Rows without a "created_sequence" first, then by it, then by "created_at", then by "id".
bool feedback_before(const json& a, const json& b) {
    // A sequence that is missing or not an integer counts as absent, so a seeded row with a
    // malformed one sorts with the rows that have none.
    auto sequence = [](const json& row) -> std::optional<std::int64_t> {
        auto member = row.find("created_sequence");
        if (member == row.end() || !member->is_number_integer()) return std::nullopt;
        return member->get<std::int64_t>();
    };
    const auto sa = sequence(a);
    const auto sb = sequence(b);
    // Equal sequences do not decide here. Two rows that both carry 7 pass the next check too, skip
    // the "created_at" block, which is for rows without a sequence, and are ordered by id.
    if (sa && sb && *sa != *sb) return *sa < *sb;
    if (sa.has_value() != sb.has_value()) return !sa;
    if (!sa) {
        const std::string* ca = text_member(a, "created_at");
        const std::string* cb = text_member(b, "created_at");
        if (ca && cb && *ca != *cb) return *ca < *cb;
        // When just one row has a time, the row without it goes first, the same rule as for the
        // sequence.
        if ((ca == nullptr) != (cb == nullptr)) return ca == nullptr;
    }
    return id_before(a, b);
}

// The path segment at `index` (0 is the one after the first "/").
std::string segment_at(std::string_view path, std::size_t index) {
    // For "/v1/workspaces/w/tasks/t/feedback" the leading slash is dropped and four segments are
    // cut off for index 4, which leaves "t/feedback" and so returns "t". The segment comes back
    // still percent-encoded.
    if (path.starts_with("/")) path.remove_prefix(1);
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t slash = path.find('/');
        // A path with too few segments gives an empty string instead of an error; the caller then
        // finds no row of that id.
        if (slash == std::string_view::npos) return {};
        path.remove_prefix(slash + 1);
    }
    return std::string(path.substr(0, path.find('/')));
}

}  // namespace

// The model itself, held by shared_ptr because installed routes and held replies keep it alive on
// their own. Methods that touch the rows expect the mutex to be held unless they lock it
// themselves, as serve, append, add_fault, revoke and link_agents do.
struct FakeWorkspace::impl : std::enable_shared_from_this<FakeWorkspace::impl> {
    using Handler = std::function<Reply(impl&, const RecordedRequest&)>;
    // Runs under the model's mutex with the request's key checked; a 2xx answer means the
    // request applied.
    using Write = std::function<Reply(impl&, const RecordedRequest&)>;
    // The member and device that sent a request: {"user_id", "device_id", "role"}.
    struct Caller {
        std::string user_id;
        std::string device_id;
        std::string role;
    };
    // A write that stamps its caller's identity.
    using CallerWrite = std::function<Reply(impl&, const RecordedRequest&, const Caller&)>;
    // A planned disturbance of one method and path. `when` selects which of the other members
    // count: `reply` for instead, `change` for after, `hold` for hold_before and `entry` for
    // effect.
    struct Fault {
        // `effect`: no reply of its own; the route reads `entry` ("lag", "edit", "author").
        enum class When { instead, after, hold_before, effect };
        std::string method;
        std::string path;
        Reply reply;
        // Turns that remain. No value means the fault never runs out, and 0 means it is spent and
        // is passed over while staying in the list.
        std::optional<std::size_t> left;
        When when = When::instead;
        // Takes the finished reply of the route and returns the one to send, so the route's work
        // has already been applied when it runs.
        std::function<Reply(Reply)> change;
        std::string hold;
        json entry = nullptr;
    };
    // The idempotency store: what the first applied request of a key left.
    struct Stored {
        // Digest of the request body that first used the key. It tells a true repeat, which gets
        // the stored reply, from a key reused for another body, which gets a 409.
        std::string body_digest;
        Reply reply;
    };

    // Not owned: the service must outlive every use of the model that installs routes or reads
    // recorded requests.
    FakeService* service = nullptr;
    // Mutable so that const readers such as caller_of can lock it. It is a plain std::mutex, so
    // locking it again on the same thread is undefined behaviour.
    mutable std::mutex mutex;
    // The seed's workspace object laid over the defaults. It holds the identity, the token, the
    // cursor and the version members; summary picks what a snapshot may show, and the token is not
    // part of that.
    json workspace;
    // One array of rows for each name in row_lists. The constructor creates all of them, which is
    // why the code can use lists.at without a check.
    std::map<std::string, json> lists;
    // When each row last changed, by list and id: a count of changes, from 1; the seed's rows
    // have none.
    std::map<std::string, std::map<std::string, std::uint64_t>> changed;
    // Source of the stamps in `changed`. It is raised before use, so the first stamp is 1 and 0
    // stays free to mean a row that has not changed since the seed.
    std::uint64_t changes = 0;
    // Events in the order they were appended, kept without a limit; the stream's source and
    // events_after select from it by cursor.
    std::vector<json> events;
    // The snapshot as it stood at each cursor since the seed.
    std::map<std::int64_t, json> history;
    // When set, GET snapshot answers from `history` at this cursor instead of from the current
    // rows.
    std::optional<std::int64_t> served_cursor;
    json overrides = json::object();
    // Members erased from a served snapshot. They are erased after `overrides` is applied, and
    // override_snapshot keeps a name out of both at once.
    std::vector<std::string> removed;
    // Oldest first and searched from the back, so a newer fault wins over an older one for the
    // same request. Growing the vector can move its elements, so a Fault pointer must not be kept
    // past the lock.
    std::vector<Fault> faults;
    // Routes by method and absolute path.
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    // The event stream served from this model.
    std::shared_ptr<WorkspaceStream> stream;
    // The token is refused from now on.
    bool revoked = false;
    // Tokens and identities of devices beyond the seed's own. It has a lock of its own, so code
    // that asks it for an identity does so before taking the model's mutex.
    FakeEnrollment enrollment;
    std::map<std::string, Stored> idempotent;
    // How many times a write with the key was really applied. A replay from the store does not
    // raise it, so a test can tell one effect from two.
    std::map<std::string, std::size_t> effects;
    // The review service's query side.
    ReviewQueries reviews;
    // The seed's members, and how many GET members lists (none: the seeded ones).
    json members = json::array();
    // A count for GET members that replaces the seeded list's own length; see serve_members.
    std::optional<std::size_t> member_count;
    // Uploaded image bytes by "feedback/version/image", and new feedback rows kept out of the
    // snapshot for that many more snapshot requests.
    std::map<std::string, std::string> images;
    // Feedback id to the number of snapshot answers that still leave the row out.
    std::map<std::string, std::size_t> lagging;
    // The releases and their plans and comments; under the mutex.
    FakeReleases releases;
    // Sessions, bindings, delivery receipts and group messages; under the mutex.
    FakeConnector connector;
    // The imported source tasks; under the mutex.
    FakeImports imports;
    // Every applied request of the agent connector's and the comment routes is shown at once,
    // as "/_fake/link" shows it.
    bool link_on_requests = false;
    ModelClock clock;
    // The callback appends without locking, so the context must be made and used while the mutex
    // is held. The size is the number of tasks at the moment of the call, before the import adds
    // its own.
    FakeImports::Context import_context() {
        return {lists.at("tasks").size(),
                [this](json data) { append_locked("task.created", std::move(data)); }};
    }
    // Reads the workspace and the task rows, so the caller holds the mutex. The user is the seed's
    // own; routes that know their caller build a second context with that caller's id.
    FakeReleases::Context release_context() const {
        return {text("workspace_id"), text("user_id"), lists.at("tasks"), clock};
    }

    // The rows the task lifecycle routes work on; under the mutex.
    LifecycleRows lifecycle() {
        return {lists, history, [this](const std::string& type, json data) {
                    return append_locked(type, std::move(data));
                }};
    }

    // A member that is missing or not text reads as an empty string, so the caller cannot tell it
    // from a member that is really empty.
    std::string text(const char* name) const {
        const std::string* value = text_member(workspace, name);
        return value ? *value : std::string();
    }
    std::string absolute(std::string_view path) const {
        if (path.starts_with("/")) return std::string(path);
        return "/v1/workspaces/" + text("workspace_id") + "/" + std::string(path);
    }
    std::int64_t cursor() const { return workspace.value("cursor", std::int64_t{0}); }

    // Builds the snapshot from the current state, with lists cut to the row limit. The served
    // cursor, the overrides and the lagging rows are left to the snapshot route, so `history` and
    // state() hold the plain picture.
    json summary() const {
        json snapshot = json::object();
        snapshot["cursor"] = cursor();
        snapshot["workspace_id"] = workspace.value("workspace_id", json(nullptr));
        // A version that is null is left out altogether, so a test can set one to null to look
        // like a service that does not send it.
        for (const char* version : kVersions)
            if (workspace.contains(version) && !workspace[version].is_null())
                snapshot[version] = workspace[version];
        for (const std::string& list : row_lists()) snapshot[list] = bounded(list);
        return snapshot;
    }

    // The row changed now.
    void touch(const std::string& list, const json& row) {
        // The stamp is kept under the row's id, not its position, because sorting moves rows. A
        // row without a text id gets none and ranks with the seed's rows.
        if (const std::string* id = text_member(row, "id")) changed[list][*id] = ++changes;
    }

    // The list as a snapshot holds it: as the service does, at most kSnapshotRows rows, the
    // most recently changed (the seed's rows after every changed one, in their order), in the
    // list's order.
    json bounded(const std::string& list) const {
        const json& rows = lists.at(list);
        // A list of exactly kSnapshotRows rows still goes out whole; the selection starts with one
        // row more.
        if (rows.size() <= kSnapshotRows) return rows;
        const auto stamps = changed.find(list);
        std::vector<std::pair<std::uint64_t, std::size_t>> newest;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Stays 0 for a row that has not been touched. Since real stamps start at 1, such rows
            // rank behind every changed one.
            std::uint64_t stamp = 0;
            const std::string* id = text_member(rows[i], "id");
            if (id && stamps != changed.end()) {
                const auto found = stamps->second.find(*id);
                if (found != stamps->second.end()) stamp = found->second;
            }
            newest.emplace_back(stamp, i);
        }
        // The sort must be stable, so that rows with equal stamps, which are the untouched ones,
        // keep the list's order. With 102 rows of which two carry stamps 5 and 9, the order
        // becomes 9, 5 and then the untouched rows, and the first 98 of those fill the hundred.
        std::stable_sort(newest.begin(), newest.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        // Marks positions instead of copying rows in ranked order. The second pass over the list
        // then yields the chosen rows in the list's own order, not by how recently they changed.
        std::vector<bool> kept(rows.size(), false);
        for (std::size_t i = 0; i < kSnapshotRows; ++i) kept[newest[i].second] = true;
        json held = json::array();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (kept[i]) held.push_back(rows[i]);
        return held;
    }

    // A fault's path names the route, fits the request's path, or ends in "/*" and then takes
    // every path below it (a new image's id is not known in advance).
    static bool fault_fits(const std::string& fault_path, const std::string& route,
                           const RecordedRequest& request) {
        const std::string path = path_of(request.target);
        if (fault_path == route || path_matches(fault_path, path)) return true;
        return fault_path.ends_with("/*") &&
               path.starts_with(std::string_view(fault_path).substr(0, fault_path.size() - 1));
    }

    // The newest fault of that kind for the request that still has a turn, its turn taken.
    Fault* take_fault(Fault::When when, const std::string& method, const std::string& path,
                      const RecordedRequest& request) {
        // Walks from the newest fault to the oldest and stops at the first match, so at most one
        // fault of a kind acts on a request.
        for (auto fault = faults.rbegin(); fault != faults.rend(); ++fault) {
            if (fault->when != when || fault->method != method) continue;
            if (!fault_fits(fault->path, path, request)) continue;
            // A spent fault is passed over, so an older one for the same path gets its turn again.
            if (fault->left && *fault->left == 0) continue;
            // The turn is spent as soon as the fault is found, whether or not the caller ends up
            // using it. A fault with no count is left as it is.
            if (fault->left) --*fault->left;
            // Points into the vector, so it may be read only while the mutex is held and before a
            // fault is added.
            return &*fault;
        }
        return nullptr;
    }

    // The bearer rule of the workspace routes and the stream's upgrade: the seed's token or a
    // redeemed member device's, until revoked. Under the mutex.
    bool authorized(const std::string& authorization) const {
        // `revoked` is tested first and refuses the seed's token and the enrolled ones alike.
        return !revoked &&
               (authorization == "Bearer " + text("token") || enrollment.accepts(authorization));
    }

    // Route handling: a fault first, then a hold before the work, then the token of a
    // workspace route, then the route, whose reply a fault after it may change.
    Reply serve(const std::string& method, const std::string& path, const RecordedRequest& request,
                bool held = false) {
        // Copied out of the table, as is the change below, so that both run after the lock is
        // released. Handlers lock the mutex themselves, and calling one under it would deadlock.
        Handler handler;
        std::function<Reply(Reply)> change;
        {
            std::lock_guard lock(mutex);
            // A held request comes back here through `then` with `held` true. Skipping both checks
            // keeps it from being held a second time or answered by a fault that was meant to come
            // before the hold.
            if (!held) {
                // This comes before the token check, so a replacing fault answers even a request
                // with a bad or missing token.
                if (Fault* fault = take_fault(Fault::When::instead, method, path, request))
                    return fault->reply;
                if (Fault* fault = take_fault(Fault::When::hold_before, method, path, request)) {
                    // Nothing is done yet: the reply carries only the name of the hold and the
                    // rest of the work as a function. That function owns copies of the request and
                    // a shared pointer to the model, since both must last until the hold ends.
                    Reply waiting;
                    waiting.hold = fault->hold;
                    waiting.then = [self = shared_from_this(), method, path, request] {
                        return self->serve(method, path, request, true);
                    };
                    return waiting;
                }
            }
            // The turn is taken before the token and the route are checked. A 401 or 404 below
            // returns early and goes out unchanged, though the turn is spent.
            if (Fault* fault = take_fault(Fault::When::after, method, path, request))
                change = fault->change;
            // Control routes such as "/_fake/state" lie outside this prefix and need no token.
            if (path.starts_with("/v1/workspaces/") &&
                !authorized(request.header("Authorization").value_or("")))
                return Reply::json(401, R"({"code":"unauthorized"})");
            auto found = handlers.find({method, path});
            if (found == handlers.end())
                found = std::find_if(handlers.begin(), handlers.end(), [&](const auto& route) {
                    return route.first.first == method && path_matches(route.first.second, path);
                });
            // Reached by a path that exists only because a fault named it, when no fault answers
            // for it.
            if (found == handlers.end()) return Reply::json(404, R"({"code":"not_found"})");
            handler = found->second;
        }
        // Runs without the mutex; the handler locks for as long as it needs.
        Reply reply = handler(*this, request);
        return change ? change(std::move(reply)) : reply;
    }

    // The caller of a request, by its token: a redeemed or added device's own member and
    // device, else the seed's. Taken before the model's mutex, as the enrollment's lock is
    // never taken under it.
    Caller caller_of(const RecordedRequest& request) const {
        // The enrollment is asked first, so a token it knows decides the caller. Any other request
        // counts as sent by the seed's user, which is sound for workspace routes because serve has
        // already checked the token.
        if (auto identity = enrollment.identity(request.header("Authorization").value_or("")))
            return {text_of(*identity, "user_id"), text_of(*identity, "device_id"),
                    text_of(*identity, "role")};
        std::lock_guard lock(mutex);
        return {text("user_id"), text("device_id"), text("role")};
    }

    // A write through the idempotency store.
    static Handler idempotent_write(Write write) {
        // Wraps the plain write in one that ignores the caller, so both overloads share the same
        // store logic. The named parameter types pick the other overload and prevent a call to
        // this one again.
        return idempotent_write(
            [write = std::move(write)](impl& self, const RecordedRequest& request, const Caller&) {
                return write(self, request);
            });
    }

    // A write through the idempotency store, told who sent it.
    static Handler idempotent_write(CallerWrite write) {
        return [write = std::move(write)](impl& self, const RecordedRequest& request) {
            // Must come before the lock below, since caller_of takes the model's mutex and the
            // enrollment's own lock.
            const Caller caller = self.caller_of(request);
            auto key = request.header("Idempotency-Key");
            // An empty key is refused like a missing one; otherwise all such requests would share
            // one entry in the store.
            if (!key || key->empty())
                return Reply::json(400, R"({"code":"idempotency_key_required"})");
            const std::string digest = sha256_of(request.body);
            // Held across the lookup, the write and the store, so two requests with the same key
            // that arrive together cannot both be applied: the second one finds the first one's
            // reply.
            std::lock_guard lock(self.mutex);
            // Key K with body A sent twice gives the same reply both times and one effect; K with
            // body B then gets the 409. The stored reply is returned before the write runs, so a
            // repeat succeeds even if the rows have changed since.
            if (auto stored = self.idempotent.find(*key); stored != self.idempotent.end()) {
                if (stored->second.body_digest != digest)
                    return Reply::json(409, R"({"code":"idempotency_key_reused"})");
                return stored->second.reply;
            }
            Reply reply = write(self, request, caller);
            // Only a 2xx reply is kept. A refused write leaves its key unused, so the client may
            // send the same key again, even with a corrected body.
            if (reply.status >= 200 && reply.status < 300) {
                self.idempotent[*key] = Stored{digest, reply};
                ++self.effects[*key];
            }
            return reply;
        };
    }

    // POST tasks, under the mutex: the service's checks of a new task, then its row.
    static Reply create_task(impl& self, const RecordedRequest& request) {
        // Parsed without exceptions: broken JSON gives a discarded value, which is not an object
        // and so is refused below with the same code as a wrong shape.
        const json body = json::parse(request.body, nullptr, false);
        auto rejected = [](const char* code) { return coded(422, code); };
        if (!body.is_object()) return rejected("invalid_command");
        const std::string* title = text_member(body, "title");
        // A title made only of spaces, tabs and newlines is refused, but an accepted one is stored
        // as sent, without trimming.
        if (!title || title->find_first_not_of(" \t\n") == std::string::npos)
            return rejected("invalid_task_title");
        const json description = body.value("description", json(""));
        if (!description.is_string()) return rejected("invalid_task_description");
        const std::string* assignee = text_member(body, "assignee_user_id");
        if (!assignee || assignee->empty()) return rejected("invalid_assignee");
        const json group = body.value("group", json(nullptr));
        // A missing group reads as null and means an unplaced task. Any other value must be an
        // object with a text "release_id" and an integer "expected_version", which the code below
        // then reads without further checks.
        if (!group.is_null() && !(group.is_object() && text_member(group, "release_id") &&
                                  group.value("expected_version", json()).is_number_integer()))
            return rejected("invalid_task_group");
        // While the planning version is missing or 0, a task may carry only a title and its
        // creator as assignee. A description, a group or another assignee is refused as an invalid
        // command, as if those members were not known.
        if (self.workspace.value("task_planning_version", json(0)) == json(0) &&
            (description != "" || !group.is_null() || *assignee != self.text("user_id")))
            return rejected("invalid_command");
        // Asked before anything is appended, so a refused placement leaves no task row and no
        // event behind. A null answer means that the placement may go ahead.
        if (!group.is_null())
            if (const char* refusal = self.releases.placement_refusal(
                    *text_member(group, "release_id"), group["expected_version"].get<std::int64_t>()))
                return rejected(refusal);
        const std::string task_id = random_uuid();
        self.append_locked("task.created", {{"task_id", task_id},
                                            {"version", 1},
                                            {"title", *title},
                                            {"description", description},
                                            {"acceptance_criteria", ""},
                                            {"assignee_user_id", *assignee},
                                            {"status", "todo"},
                                            {"blocked_reason", nullptr}});
        // A placed task is planned in the group's next version, announced as a change of it.
        if (!group.is_null()) {
            const std::string& release_id = *text_member(group, "release_id");
            // Comes after the task's event, because the context reads the task rows and the new
            // task must already be among them. The whole write stays under one lock, so the
            // version checked above is still the current one.
            const std::int64_t version =
                self.releases.place(self.release_context(), release_id, task_id);
            // A placed task thus moves the cursor by two: one event for the task and one for the
            // plan. `false` skips the rows, since plans live in `releases` and not in the lists.
            self.append_locked("release.changed",
                               {{"release_id", release_id}, {"plan_version", version}}, false);
        }
        return Reply::json(201, json{{"task_id", task_id}}.dump());
    }

    // POST tasks/{t}/feedback, under the mutex.
    static Reply create_feedback(impl& self, const RecordedRequest& request, const Caller& caller) {
        // "/v1/workspaces/{w}/tasks/{t}/feedback"
        const std::string task_id = platform::percent_decode(segment_at(path_of(request.target), 4));
        // Points into the list and is used only before the append below, which may move or sort
        // rows.
        json* task = nullptr;
        for (json& row : self.lists.at("tasks")) {
            const std::string* id = text_member(row, "id");
            if (id && *id == task_id) task = &row;
        }
        if (!task) return Reply::json(404, R"({"code":"task_not_found"})");
        const json body = json::parse(request.body, nullptr, false);
        const json anchor = body.is_object() ? body.value("anchor", json(nullptr)) : json(nullptr);
        // The member counts make this an exact match: body and anchor may hold nothing beyond the
        // named members. The anchor must also name the same task as the path, so a comment cannot
        // be filed under one task and point at another.
        const bool shaped = body.is_object() && body.size() == 2 && anchor.is_object() &&
                            anchor.size() == 3 && anchor.value("kind", json(nullptr)) == "task" &&
                            anchor.value("task_id", json(nullptr)) == task_id &&
                            anchor.value("task_version", json(nullptr)).is_number_integer() &&
                            text_member(body, "body") != nullptr;
        if (!shaped) return Reply::json(422, R"({"code":"invalid_command"})");
        // The comment must be made on the version the row has now. If the row is at 3 and the
        // anchor says 2, the reply is a 409 and nothing is written.
        if (anchor["task_version"] != task->value("version", json(nullptr)))
            return Reply::json(409, R"({"code":"stale_task_version"})");
        const std::string feedback_id = random_uuid();
        // The null delivery tells follow that there is no delivery row to add. Passing the caller
        // as actor matters, because follow takes the row's author from the event's actor.
        self.append_locked("feedback.created",
                           {{"feedback_id", feedback_id},
                            {"task_id", task_id},
                            {"version", 1},
                            {"body", body["body"]},
                            {"anchor", anchor},
                            {"review_status", "open"},
                            {"delivery", nullptr}},
                           true, caller.user_id);
        return Reply::json(201, json{{"feedback_id", feedback_id}}.dump());
    }

    // Every effect fault that takes this request, each taking its turn.
    std::vector<json> take_effects(const std::string& path, const RecordedRequest& request) {
        std::vector<json> taken;
        // Unlike take_fault this does not stop at the first match: several effects can apply to
        // one request, newest first. Entries are copied, so the result stays valid when the fault
        // list changes.
        for (auto fault = faults.rbegin(); fault != faults.rend(); ++fault) {
            if (fault->when != Fault::When::effect || fault->method != request.method) continue;
            if (!fault_fits(fault->path, path, request)) continue;
            if (fault->left && *fault->left == 0) continue;
            if (fault->left) --*fault->left;
            taken.push_back(fault->entry);
        }
        return taken;
    }

    // POST tasks/{t}/image-feedback: the media type, then the idempotency store's write.
    static Reply image_feedback(impl& self, const RecordedRequest& request) {
        // Checked ahead of the store, so a request of the wrong type neither needs nor uses up an
        // idempotency key. A missing header fails the comparison as well.
        if (request.header("Content-Type") != kImageFrameType)
            return Reply::json(415, R"({"code":"unsupported_media_type"})");
        // Built once and shared by all models in the process, which is why the lambda captures
        // nothing and gets the model as an argument.
        static const Handler write = idempotent_write(
            CallerWrite([](impl& model, const RecordedRequest& r, const Caller& caller) {
                const std::vector<json> effects =
                    model.take_effects(model.absolute("tasks/*/image-feedback"), r);
                // Hands the route direct access to the model's lists, image bytes and lag
                // counters; the mutex held by the idempotency wrapper covers all of it.
                ImageRows rows{model.lists,
                               caller.user_id,
                               caller.device_id,
                               [&model, &caller](const std::string& type, json data) {
                                   return model.append_locked(type, std::move(data), true,
                                                              caller.user_id);
                               },
                               model.images,
                               model.lagging};
                Reply reply = post_image_feedback(rows, r, effects);
                // append_locked records its snapshot at the moment of the event. Recording it
                // again here makes the entry for the current cursor include row changes made
                // outside that event.
                model.history[model.cursor()] = model.summary();
                return reply;
            }));
        return write(self, request);
    }

    // Keeps the fault (its path made absolute) and routes its path when nothing does yet.
    void add_fault(const std::shared_ptr<impl>& self, Fault fault) {
        // Decided under the lock but acted on after it, so the service is not called while the
        // model's mutex is held.
        bool routed;
        {
            std::lock_guard lock(mutex);
            fault.path = absolute(fault.path);
            // Both tables count: a handler's path was installed by the constructor, and a path
            // known from an earlier fault was installed with that fault. The check comes before
            // the push, or the new fault would find itself.
            routed = handlers.contains({fault.method, fault.path}) ||
                     std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
                         return f.method == fault.method && f.path == fault.path;
                     });
            faults.push_back(fault);
        }
        if (!routed) install(self, fault.method, fault.path);
    }

    // The route captures the shared pointer, so the model lives as long as the service keeps the
    // route, even after the FakeWorkspace is gone. It passes on the route's pattern, not the
    // request's path, and serve looks that up in the handler table.
    void install(const std::shared_ptr<impl>& self, const std::string& method,
                 const std::string& path) {
        service->route(method, path, [self, method, path](const RecordedRequest& request) {
            return self->serve(method, path, request);
        });
    }

    // Adds a row or merges into the one with the same id. `key` names the member that holds the id
    // in an event, such as "task_id"; in the list it is called "id".
    void upsert(const std::string& list, json row, const std::string& key) {
        const std::string* id_text = text_member(row, key.c_str());
        // Data without a text id is dropped silently. This also covers a null delivery, which
        // callers may pass on without a check.
        if (!id_text) return;
        // A copy is needed, because erasing `key` below destroys the string that id_text points
        // to.
        const std::string id = *id_text;
        row["id"] = id;
        row["workspace_id"] = workspace.value("workspace_id", json(nullptr));
        // The event's own name for the id goes away, so a task row has "id" but no "task_id". A
        // delivery keeps both.
        if (key != "delivery_id" && key != "id") row.erase(key);
        json& rows = lists.at(list);
        for (json& existing : rows) {
            const std::string* existing_id = text_member(existing, "id");
            if (existing_id && *existing_id == id) {
                // Merges by member: {"title":"b"} over {"title":"a","version":1} gives title b and
                // leaves version 1. This is what lets an update event carry only what changed.
                for (auto& [name, value] : row.items()) existing[name] = value;
                // Must come before the sort, after which `existing` would refer to whichever row
                // has moved into that place.
                touch(list, existing);
                std::stable_sort(rows.begin(), rows.end(), id_before);
                return;
            }
        }
        // Stamped before the move, which leaves `row` without its id.
        touch(list, row);
        rows.push_back(std::move(row));
        std::stable_sort(rows.begin(), rows.end(), id_before);
    }

    // Marks the open deliveries of one binding or one feedback as replaced. Only "provided" and
    // "queued" rows change, so one that has reached another state, such as an acknowledged one,
    // keeps it.
    void supersede(const std::string& list, const char* member, const json& value) {
        for (json& row : lists.at(list)) {
            const json current = row.value(member, json(nullptr));
            if (current != value) continue;
            const std::string* state = text_member(row, "state");
            if (state && (*state == "provided" || *state == "queued")) {
                row["state"] = "superseded";
                touch(list, row);
            }
        }
    }

    // The pointer is good only until the list grows or is sorted, so it has to be used before the
    // next upsert to that list.
    json* row_of(const std::string& list, const json& id) {
        for (json& row : lists.at(list))
            if (row.is_object() && row.value("id", json(nullptr)) == id) return &row;
        return nullptr;
    }

    // The rows an event changes, as the client reduces it; other shapes change nothing.
    void follow(const json& event) {
        const std::string type = event.value("type", "");
        // A copy, since the branches below remove and add members while the logged event must stay
        // as it was sent.
        json data = event.value("data", json(nullptr));
        const json actor = event.value("actor", json::object()).value("user_id", json(nullptr));
        const json at = event.value("occurred_at", json(nullptr));
        const std::int64_t at_cursor = event.value("cursor", std::int64_t{0});
        if (!data.is_object()) return;
        if (type == "task.created" || type == "task.updated") {
            upsert("tasks", data, "task_id");
        } else if (type == "session.registered") {
            upsert("sessions", data, "session_id");
        } else if (type == "binding.changed" || type == "group.binding.changed") {
            const bool group = type.starts_with("group.");
            const std::string bindings = group ? "group_bindings" : "bindings";
            const std::string deliveries = group ? "group_deliveries" : "deliveries";
            // Old deliveries are closed before the event's own are added. In the other order a
            // delivery that arrives as "provided" with this event would be superseded at once.
            supersede(deliveries, "binding_id", data.value("binding_id", json(nullptr)));
            json taken = data.value("deliveries", json::array());
            // The deliveries go to their own list, so they are taken out here to keep them from
            // being stored inside the binding's row as well.
            data.erase("deliveries");
            upsert(bindings, data, "binding_id");
            if (taken.is_array())
                for (const json& delivery : taken) upsert(deliveries, delivery, "delivery_id");
        } else if (type == "feedback.created" || type == "feedback.updated") {
            // Runs for an update as well as a new comment: any open delivery of the feedback
            // counts as replaced, and the one the event carries, if any, is added further down.
            supersede("deliveries", "feedback_id", data.value("feedback_id", json(nullptr)));
            json delivery = data.value("delivery", json(nullptr));
            data.erase("delivery");
            if (type == "feedback.created") {
                // The author is whoever the event names as actor, and overwrites any author in the
                // data.
                data["author_user_id"] = actor;
                // Time and sequence are filled in only when the data has none, so a test can add a
                // comment with a chosen age. For an event at cursor 12 the default sequence is 12.
                if (data.value("created_at", json(nullptr)).is_null()) data["created_at"] = at;
                if (data.value("created_sequence", json(nullptr)).is_null())
                    data["created_sequence"] = at_cursor;
            } else if (json* stored = row_of("feedback", data.value("feedback_id", json(nullptr)))) {
                // An update cannot move a comment in time: the stored creation values win over
                // those in the event. A stored row that lacks them takes what the event brings.
                for (const char* kept : {"created_at", "created_sequence"})
                    if (!stored->value(kept, json(nullptr)).is_null()) data[kept] = (*stored)[kept];
            }
            upsert("feedback", data, "feedback_id");
            json& feedback = lists.at("feedback");
            // upsert has just sorted the list by id, so the order by creation must be restored
            // each time.
            std::stable_sort(feedback.begin(), feedback.end(), feedback_before);
            if (!delivery.is_null()) upsert("deliveries", delivery, "delivery_id");
        } else if (type == "delivery.provided" || type == "delivery.acknowledged" ||
                   type == "group.delivery.changed") {
            const std::string list = type.starts_with("group.") ? "group_deliveries" : "deliveries";
            // A change for an unknown delivery is ignored rather than creating a row from partial
            // data.
            if (json* row = row_of(list, data.value("delivery_id", json(nullptr)))) {
                (*row)["state"] = data.value("state", json(nullptr));
                touch(list, *row);
            }
        } else if (type == "group.feedback.created") {
            json delivery = data.value("delivery", json(nullptr));
            data.erase("delivery");
            data["created_at"] = at;
            upsert("group_feedback", data, "feedback_id");
            // A null delivery is harmless here, as upsert drops data without a text id.
            upsert("group_deliveries", delivery, "delivery_id");
        } else if (type == "review.changed" && data.contains("resolution_id")) {
            // A decision counts only for the feedback version it was made on. If the row is at
            // version 3 and the event speaks of version 2, the row stays as it is, though the
            // event is still logged.
            json* row = row_of("feedback", data.value("feedback_id", json(nullptr)));
            if (row && row->value("version", json(nullptr)) == data.value("feedback_version", json()) &&
                data.value("resolved", json(nullptr)).is_boolean()) {
                (*row)["review_status"] = data["resolved"].get<bool>() ? "resolved" : "open";
                (*row)["resolution_version"] = data.value("resolution_version", json(nullptr));
                (*row)["resolution_actor_user_id"] = actor;
                (*row)["resolution_at"] = at;
                touch("feedback", *row);
            }
        }
    }

    // A "task.updated" event above the stream's frame limit, kept out of the rows.
    json append_oversized() {
        // The id is new and the rows are not followed, so later snapshots show the moved cursor
        // but no such task.
        json data = {{"task_id", random_uuid()}, {"title", std::string(140'000, 'x')}};
        return append("task.updated", std::move(data), false);
    }

    void revoke() {
        {
            std::lock_guard lock(mutex);
            // Set before the error frame goes out, so a client that reconnects on that frame is
            // already refused.
            revoked = true;
        }
        stream->send_all({{"type", "error"}, {"code", "unauthorized"}});
    }

    // `follow_rows` false: only the log and the cursor move, the rows stay as they are.
    json append(const std::string& type, json data, bool follow_rows = true) {
        std::lock_guard lock(mutex);
        return append_locked(type, std::move(data), follow_rows);
    }

    // `append` with the mutex already held.
    // The events that show what the agent connector's routes were sent ("/_fake/link").
    json link_agents() {
        // Works in three steps because two locks may not be nested: copy the authorizations under
        // the mutex, look up their devices without it, then lock again to link. Callers must not
        // hold the mutex.
        std::vector<std::string> authorizations;
        std::string own_bearer;
        json own_device;
        {
            std::lock_guard lock(mutex);
            for (const auto& [session, authorization] : connector.session_authorizations)
                authorizations.push_back(authorization);
            own_bearer = "Bearer " + text("token");
            own_device = {{"device_id", text("device_id")}, {"user_id", text("user_id")}};
        }
        // The enrollment's lock is never taken under the model's.
        std::map<std::string, json> devices;
        // An enrolled device is looked up first, then the seed's own bearer. An authorization that
        // fits neither gets no entry in `devices`.
        for (const std::string& authorization : authorizations) {
            if (auto identity = enrollment.identity(authorization))
                devices[authorization] = *identity;
            else if (authorization == own_bearer)
                devices[authorization] = own_device;
        }
        // The model may have changed while it was unlocked, so the feedback rows are read afresh
        // from here on; only the device identities come from the earlier step.
        std::lock_guard lock(mutex);
        const LinkContext context{connector, lists.at("feedback"), devices,
                                  [this](const std::string& type, json data) {
                                      return append_locked(type, std::move(data));
                                  }};
        return link_agent_connections(context);
    }

    // A connector or comment route that links what it applied at once while `link_on_requests`
    // is set: a new comment reaches a linked session without a hand on "/_fake/link".
    static Handler linking(Handler handler) {
        return [handler = std::move(handler)](impl& self, const RecordedRequest& request) {
            // The wrapped handler has released the mutex by the time it returns, which link_agents
            // needs. Linking must therefore stay outside idempotent_write and not be called from
            // inside a write.
            Reply reply = handler(self, request);
            bool link;
            {
                // The lock covers just the flag and ends with this block, since link_agents locks
                // the same mutex.
                std::lock_guard lock(self.mutex);
                link = self.link_on_requests;
            }
            // A replayed 2xx reply links too. The events are discarded, as the sender gets only
            // the reply of its own request.
            if (link && reply.status >= 200 && reply.status < 300) (void)self.link_agents();
            return reply;
        };
    }

    // The event's actor is `actor` when given (the caller of a write), else the model's user.
    json append_locked(const std::string& type, json data, bool follow_rows = true,
                       std::optional<std::string> actor = std::nullopt) {
        // The order of the steps matters: the event gets the next cursor, the rows follow it, the
        // cursor moves, and only then is the snapshot recorded. history[next] thus shows the
        // event's effect under the event's own cursor.
        const std::int64_t next = cursor() + 1;
        json event = {
            {"type", type},
            {"workspace_id", workspace.value("workspace_id", json(nullptr))},
            {"schema_version", 1},
            {"cursor", next},
            {"event_id", random_uuid()},
            {"data", std::move(data)},
            {"actor",
             {{"user_id", actor ? json(*actor) : workspace.value("user_id", json(nullptr))}}},
            // On the fixed clock the event at cursor N happened N seconds into 2026.
            {"occurred_at", clock.at(next)}};
        if (follow_rows) follow(event);
        workspace["cursor"] = next;
        events.push_back(event);
        history[next] = summary();
        return event;
    }
};

// The one place that names the lists. The constructor reads the seed by these names and summary
// writes them into the snapshot, so a name added here shows up in both.
const std::vector<std::string>& FakeWorkspace::row_lists() {
    static const std::vector<std::string> lists = {
        "tasks",          "sessions",       "bindings",         "feedback",
        "deliveries",     "group_bindings", "group_feedback",   "group_deliveries"};
    return lists;
}

namespace {

// The values accepted for a fault's "fault" member. A new kind must be added here and also be
// given a branch in seed_fault, or it would act like "status".
const char* const kFaultKinds[] = {"status", "drop",         "patch",     "pad",   "lag",
                                   "edit",   "author",       "content_type", "flip_byte",
                                   "extend"};

// Throws when the text is not valid Base64. "TWE=" decodes to three bytes, the last of them
// standing for the padding, so the result is cut to the two bytes "Ma".
std::string base64_decoded(const std::string& text) {
    // Four characters make three bytes; the three extra bytes give room for a remainder that the
    // division drops.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    if (size < 0) throw std::invalid_argument("an image is not Base64 text");
    std::size_t length = static_cast<std::size_t>(size);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.ends_with("==")) length -= 2;
    else if (text.ends_with("=")) length -= 1;
    bytes.resize(length);
    return bytes;
}

// A body that is not JSON as its text; bytes that are not UTF-8 (an image upload frame), which
// a JSON text cannot hold, as {"base64","length"}.
json recorded_text(const std::string& body) {
    // Dumping is the test: the library throws type_error for a string that is not valid UTF-8.
    // Such a body must be caught here, or it would make the whole state reply fail when that is
    // dumped.
    json text = body;
    try {
        (void)text.dump();
        return text;
    } catch (const json::type_error&) {
    }
    // Base64 needs four characters for every three bytes begun, plus one for the NUL that
    // EVP_EncodeBlock writes. Five bytes need 4 * (7 / 3) + 1 = 9, and the returned size of 8 then
    // cuts off the NUL.
    std::string encoded(4 * ((body.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(body.data()),
                                     static_cast<int>(body.size()));
    encoded.resize(static_cast<std::size_t>(size));
    return {{"base64", std::move(encoded)}, {"length", body.size()}};
}

// Also the check of the kind for every fault in the seed's form, since seed_fault calls it even
// for kinds that never send this reply. The defaults are status 500 and an empty body.
Reply fault_reply(const json& entry) {
    const std::string kind = entry.value("fault", "status");
    if (std::find(std::begin(kFaultKinds), std::end(kFaultKinds), kind) == std::end(kFaultKinds))
        throw std::invalid_argument("unknown fault kind");
    Reply reply = Reply::json(entry.value("status", 500), "");
    // A text body goes out as it is: an HTML page, a broken JSON text.
    if (entry.contains("body"))
        reply.body = entry["body"].is_string() ? entry["body"].get<std::string>()
                                               : entry["body"].dump();
    return reply;
}

// A fault in the seed's form on an absolute path: "status" answers instead, "drop" lets the
// route do its work and then closes the connection.
FakeWorkspace::impl::Fault seed_fault(const json& entry, std::string path,
                                      std::optional<std::size_t> times) {
    using Fault = FakeWorkspace::impl::Fault;
    // Starts as a fault that replaces the reply, which is already right for "status"; the branches
    // below switch `when` for the other kinds. The path is kept as given, and callers or add_fault
    // make it absolute.
    Fault fault{entry.value("method", "GET"), std::move(path), fault_reply(entry), times,
                Fault::When::instead, {}, {}, nullptr};
    const std::string kind = entry.value("fault", "status");
    if (kind == "drop") {
        fault.when = Fault::When::after;
        // The change runs after the handler, so a write is applied and stored although its sender
        // gets no answer. A retry with the same key then meets the stored reply.
        fault.change = [](Reply reply) {
            reply.drop = true;
            return reply;
        };
    } else if (kind == "patch") {
        fault.when = Fault::When::after;
        fault.change = [patch = entry.value("patch", json::object())](Reply reply) {
            return patch_reply(std::move(reply), patch);
        };
    } else if (kind == "pad") {
        fault.when = Fault::When::after;
        // "bytes" is read now and captured, so the change does not depend on the entry later.
        // Without it the size is 0, whereas "extend" defaults to 1.
        fault.change = [bytes = entry.value("bytes", std::size_t{0})](Reply reply) {
            return pad_reply(std::move(reply), bytes);
        };
    } else if (kind == "content_type") {
        fault.when = Fault::When::after;
        fault.change = [type = entry.value("content_type", json(nullptr))](Reply reply) {
            return typed_reply(std::move(reply), type);
        };
    } else if (kind == "flip_byte") {
        fault.when = Fault::When::after;
        fault.change = [](Reply reply) { return flipped_reply(std::move(reply)); };
    } else if (kind == "extend") {
        fault.when = Fault::When::after;
        fault.change = [bytes = entry.value("bytes", std::size_t{1})](Reply reply) {
            return extended_reply(std::move(reply), bytes);
        };
    } else if (kind == "lag" || kind == "edit" || kind == "author") {
        // Such faults carry no reply or change of their own. The whole entry is kept, because the
        // route that takes it reads its further members itself.
        fault.when = Fault::When::effect;
        fault.entry = entry;
    }
    return fault;
}

}  // namespace

// Seeds the model and wires its routes, and throws std::invalid_argument for a malformed section.
// The order matters: workspace before any path is made absolute, lists before the releases that
// read the tasks, and all handlers before the loop that installs them.
FakeWorkspace::FakeWorkspace(FakeService& service, const json& seed)
    : impl_(std::make_shared<impl>()) {
    if (!seed.is_object()) throw std::invalid_argument("the seed is not an object");
    impl& model = *impl_;
    model.service = &service;
    const json given = seed.value("workspace", json::object());
    if (!given.is_object()) throw std::invalid_argument("the seed's workspace is not an object");
    model.workspace = {{"workspace_id", kWorkspaceId}, {"user_id", kUserId},
                       {"device_id", kDeviceId},       {"token", kToken},
                       {"role", "member"},             {"workspace_name", nullptr},
                       {"cursor", 0}};
    for (const char* version : kVersions) model.workspace[version] = 0;
    // The seed wins over the defaults, and members unknown here are kept too. That is why the
    // types are checked after this step and not on the seed's own object.
    for (const auto& [name, value] : given.items()) model.workspace[name] = value;
    const json clock = seed.value("clock", json("real"));
    if (clock != "real" && clock != "fixed")
        throw std::invalid_argument("the seed's clock is neither \"real\" nor \"fixed\"");
    model.clock.fixed = clock == "fixed";
    // These four feed the paths, the bearer comparison and the callers' identities, and text()
    // would turn a value of another type into an empty string without notice.
    for (const char* name : {"workspace_id", "user_id", "device_id", "token"})
        if (!model.workspace[name].is_string())
            throw std::invalid_argument(std::string("the seed's ") + name + " is not text");
    if (!model.workspace["cursor"].is_number_integer())
        throw std::invalid_argument("the seed's cursor is not an integer");
    // A section that is missing becomes an empty list, so every name exists from here on. The rows
    // go in as written, with no sorting, no stamp and no event.
    for (const std::string& list : row_lists()) {
        const json rows = seed.value(list, json::array());
        if (!rows.is_array()) throw std::invalid_argument(list + " is not an array");
        model.lists[list] = rows;
    }
    // Gives the starting cursor an entry of its own, so a test can serve the seed's snapshot after
    // events have been added.
    model.history[model.cursor()] = model.summary();

    model.handlers[{"GET", model.absolute("identity")}] = [](impl& self,
                                                             const RecordedRequest& request) {
        // Asked before the lock is taken. An enrolled device gets its own identity; any other
        // accepted token belongs to the seed's device.
        if (auto enrolled = self.enrollment.identity(request.header("Authorization").value_or("")))
            return Reply::json(200, enrolled->dump());
        std::lock_guard lock(self.mutex);
        json identity = json::object();
        for (const char* name : {"workspace_id", "user_id", "device_id", "role", "workspace_name"})
            identity[name] = self.workspace.value(name, json(nullptr));
        return Reply::json(200, identity.dump());
    };
    model.handlers[{"GET", model.absolute("snapshot")}] = [](impl& self, const RecordedRequest&) {
        std::lock_guard lock(self.mutex);
        json snapshot = self.summary();
        if (self.served_cursor) {
            // Finds the newest entry at or before the wanted cursor. With entries at 10, 11 and
            // 12, serving 11 makes upper_bound stop at 12 and prev gives 11. Serving 9 stops at
            // the first entry, and the current snapshot is used.
            auto at = self.history.upper_bound(*self.served_cursor);
            if (at != self.history.begin()) snapshot = std::prev(at)->second;
        }
        // Applied on the copy that goes out, after the choice of the cursor, so overrides hold for
        // old snapshots too and leave `history` untouched.
        for (const auto& [name, value] : self.overrides.items()) snapshot[name] = value;
        for (const std::string& name : self.removed) snapshot.erase(name);
        hide_lagging(snapshot, self.lagging);
        return Reply::json(200, snapshot.dump());
    };
    model.handlers[{"GET", "/_fake/state"}] = [](impl& self, const RecordedRequest&) {
        json requests = json::array();
        // The service is asked for its requests, and further down for its frames, before the
        // model's mutex is taken, so the service is not called with it held.
        for (const RecordedRequest& request : self.service->requests()) {
            if (request.target.starts_with("/_fake/")) continue;
            json body = nullptr;
            if (!request.body.empty()) {
                body = json::parse(request.body, nullptr, false);
                // A body that is not JSON is shown as text or Base64, so that an odd request
                // cannot spoil the state reply. An empty body stays null.
                if (body.is_discarded()) body = recorded_text(request.body);
            }
            auto key = request.header("Idempotency-Key");
            // Shows only whether an Authorization header was sent, not its value, so tokens do not
            // end up in the state output.
            requests.push_back({{"method", request.method},
                                {"target", request.target},
                                {"idempotency_key", key ? json(*key) : json(nullptr)},
                                {"body", std::move(body)},
                                {"authorization", request.header("Authorization").has_value()}});
        }
        json frames = self.service->stream_frames();
        std::lock_guard lock(self.mutex);
        json effects = json::object();
        for (const auto& [key, count] : self.effects) effects[key] = count;
        json state = {{"tasks", self.lists.at("tasks")},
                      {"feedback", self.lists.at("feedback")},
                      {"deliveries", self.lists.at("deliveries")},
                      {"receipts", self.connector.receipts},
                      {"requests", std::move(requests)},
                      {"cursor", self.cursor()},
                      {"stream_frames", std::move(frames)},
                      {"effects", std::move(effects)},
                      {"reviews", self.reviews.state()},
                      {"releases", self.releases.state(self.release_context())},
                      {"group_feedback", self.connector.group_feedback}};
        return Reply::json(200, state.dump());
    };

    // Captures a raw pointer, because the routes made from it are stored in the model's own
    // handler table. A shared pointer there could make the model keep itself alive.
    const auto workspace = [raw = &model] {
        std::lock_guard lock(raw->mutex);
        return raw->workspace;
    };
    for (FakeEnrollment::Route& route : model.enrollment.routes(workspace))
        model.handlers[{route.method, model.absolute(route.path)}] =
            [serve = std::move(route.serve)](impl&, const RecordedRequest& request) {
                return serve(request);
            };

    // Linking wraps the idempotent write and not the reverse, so it runs after the write has let
    // go of the mutex.
    model.handlers[{"POST", model.absolute("tasks/*/feedback")}] =
        impl::linking(impl::idempotent_write(impl::CallerWrite(&impl::create_feedback)));
    model.handlers[{"POST", model.absolute("tasks")}] = impl::idempotent_write(&impl::create_task);
    model.members = seed.value("members", json::array());
    if (!model.members.is_array()) throw std::invalid_argument("members is not an array");
    model.handlers[{"POST", model.absolute("tasks/*/edit")}] =
        impl::idempotent_write([](impl& self, const RecordedRequest& request) {
            return edit_task(self.lifecycle(), request);
        });
    model.handlers[{"GET", model.absolute("tasks/*/revisions/*")}] =
        [](impl& self, const RecordedRequest& request) {
            std::lock_guard lock(self.mutex);
            return task_revision(self.lifecycle(), request);
        };
    // Not wrapped in idempotent_write here, because image_feedback checks the media type first and
    // then goes through the store itself.
    model.handlers[{"POST", model.absolute("tasks/*/image-feedback")}] =
        impl::linking(&impl::image_feedback);
    model.handlers[{"GET", model.absolute("tasks/*/feedback/*/versions/*/images/*")}] =
        [](impl& self, const RecordedRequest& request) {
            std::lock_guard lock(self.mutex);
            return feedback_image(self.images, request);
        };
    const json seeded_images = seed.value("images", json::object());
    if (!seeded_images.is_object()) throw std::invalid_argument("images is not an object");
    for (const auto& [key, text] : seeded_images.items()) {
        if (!text.is_string()) throw std::invalid_argument("an image is not Base64 text");
        // The key is taken as written and must have the "feedback/version/image" form under which
        // the image route looks bytes up.
        model.images[key] = base64_decoded(text.get<std::string>());
    }
    model.handlers[{"GET", model.absolute("members")}] = [](impl& self, const RecordedRequest&) {
        std::lock_guard lock(self.mutex);
        return members(self.members, self.member_count);
    };

    model.reviews.seed(seed.value("reviews", json(nullptr)));
    model.handlers[{"POST", model.absolute("reviews/query")}] = [](impl& self,
                                                                   const RecordedRequest& request) {
        std::lock_guard lock(self.mutex);
        // A version that is not an integer, for example one set to null by a test, counts as 0.
        const json& version = self.workspace["review_decision_version"];
        return self.reviews.answer(request.body, self.lists.at("feedback"), self.lists.at("tasks"),
                                   version.is_number_integer() ? version.get<std::int64_t>() : 0);
    };
    model.handlers[{"POST", model.absolute("reviews/commands")}] =
        impl::linking(impl::idempotent_write(impl::CallerWrite(
            [](impl& self, const RecordedRequest& request, const impl::Caller& caller) {
                // The context hands the caller's identity to the command along with the callbacks,
                // so events it appends name the real sender as actor. The callbacks do not lock,
                // since the store's wrapper already holds the mutex.
                const ReviewQueries::CommandContext context{
                    self.text("workspace_id"),
                    caller.user_id,
                    caller.device_id,
                    caller.role,
                    self.lists.at("tasks"),
                    self.lists.at("feedback"),
                    [&self, &caller](const std::string& type, json data) {
                        self.append_locked(type, std::move(data), true, caller.user_id);
                    },
                    [&self](const std::string& feedback_id, std::size_t snapshots) {
                        // Keeps a new comment out of that many snapshot answers, although its
                        // event has already been sent.
                        self.lagging[feedback_id] = snapshots;
                    },
                    self.clock};
                return self.reviews.command(context, request.body);
            })));
    model.handlers[{"POST", model.absolute("releases/commands")}] =
        impl::idempotent_write(impl::CallerWrite([](impl& self, const RecordedRequest& request,
                                                    const impl::Caller& caller) {
            const FakeReleases::Context own = self.release_context();
            // Same workspace, tasks and clock as the model's own context, but with the user who
            // sent the request, so that a member added later acts under their own id.
            return self.releases.command({own.workspace_id, caller.user_id, own.tasks, own.clock},
                                         request);
        }));
    model.handlers[{"POST", model.absolute("releases/preview")}] =
        [](impl& self, const RecordedRequest& request) {
            // A route that only reads has no idempotency wrapper to lock for it, so it takes the
            // mutex itself.
            std::lock_guard lock(self.mutex);
            return self.releases.preview(self.release_context(), request);
        };
    model.handlers[{"POST", model.absolute("releases/query")}] =
        [](impl& self, const RecordedRequest& request) {
            std::lock_guard lock(self.mutex);
            return self.releases.query(self.release_context(), request);
        };
    model.handlers[{"POST", model.absolute("tasks/import")}] =
        impl::idempotent_write([](impl& self, const RecordedRequest& request) {
            return self.imports.import(self.import_context(), request);
        });
    model.handlers[{"POST", model.absolute("tasks/import-preview")}] =
        [](impl& self, const RecordedRequest& request) {
            std::lock_guard lock(self.mutex);
            return self.imports.preview(request);
        };

    model.connector.seed(seed);
    // Must follow the reading of the lists, as the context refers to the task rows.
    model.releases.seed(model.release_context(), seed.value("releases", json::array()));
    const json invitations = seed.value("invitations", json(0));
    // The sign is checked before the conversion below: as a std::size_t, -1 would become a huge
    // count.
    if (!invitations.is_number_integer() || invitations.get<std::int64_t>() < 0)
        throw std::invalid_argument("invitations is not a count");
    model.enrollment.add_invitations(invitations.get<std::size_t>());
    model.handlers[{"POST", model.absolute("sessions")}] =
        impl::linking(impl::idempotent_write([](impl& self, const RecordedRequest& request) {
            return self.connector.register_session(request);
        }));
    // Task and group routes differ only in path and in this flag, which is captured by value so
    // each handler keeps its own.
    for (const bool group : {false, true}) {
        model.handlers[{"POST", model.absolute(group ? "groups/*/bindings" : "tasks/*/bindings")}] =
            impl::linking(
                impl::idempotent_write([group](impl& self, const RecordedRequest& request) {
                    return self.connector.bind(group, request);
                }));
        model.handlers[{"POST", model.absolute(group ? "group-deliveries/*/receipts"
                                                     : "deliveries/*/receipts")}] =
            impl::linking(
                impl::idempotent_write([group](impl& self, const RecordedRequest& request) {
                    return self.connector.receipt(group, request);
                }));
    }
    model.handlers[{"POST", model.absolute("groups/feedback")}] =
        impl::idempotent_write([](impl& self, const RecordedRequest& request) {
            return self.connector.feedback(request);
        });
    model.handlers[{"GET", model.absolute("groups/*/context")}] =
        [](impl& self, const RecordedRequest& request) {
            std::lock_guard lock(self.mutex);
            return self.connector.context(request);
        };

    const json faults = seed.value("faults", json::array());
    if (!faults.is_array()) throw std::invalid_argument("faults is not an array");
    for (const json& entry : faults) {
        if (!entry.is_object()) throw std::invalid_argument("a fault is not an object");
        std::optional<std::size_t> times;
        if (entry.contains("times")) times = entry["times"].get<std::size_t>();
        // Pushed straight into the list instead of through add_fault, which would install a route
        // at once; here the routes are installed together at the end.
        model.faults.push_back(seed_fault(entry, model.absolute(entry.value("path", "")), times));
    }
    // Both calls add handlers for the control routes, so they must come before the loop that
    // installs the table.
    install_stream(seed);
    install_link_route();
    for (const auto& [route, handler] : model.handlers)
        model.install(impl_, route.first, route.second);
    // A fault may name a path no handler has, such as one with a real id in it. It needs a route
    // of its own, or the request would never reach serve.
    for (const impl::Fault& fault : model.faults)
        if (!model.handlers.contains({fault.method, fault.path}))
            model.install(impl_, fault.method, fault.path);
}

FakeWorkspace::~FakeWorkspace() = default;

std::string FakeWorkspace::workspace_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->text("workspace_id");
}

std::string FakeWorkspace::user_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->text("user_id");
}

std::string FakeWorkspace::device_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->text("device_id");
}

std::string FakeWorkspace::token() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->text("token");
}

// Each getter locks and unlocks on its own, so this must not be called with the mutex held.
json FakeWorkspace::device_credential() const {
    return {{"workspace_id", workspace_id()},
            {"user_id", user_id()},
            {"device_id", device_id()},
            {"token", token()},
            {"expires_at", "2099-01-01T00:00:00Z"}};
}

// Makes a new device with a random id and token, for which caller_of and the identity route then
// return this user and role. Nothing is appended, so the cursor does not move.
json FakeWorkspace::add_device(const std::string& user_id, const std::string& role) {
    json identity;
    {
        std::lock_guard lock(impl_->mutex);
        identity = {{"workspace_id", impl_->text("workspace_id")},
                    {"user_id", user_id},
                    {"device_id", random_uuid()},
                    {"role", role},
                    {"workspace_name", impl_->workspace.value("workspace_name", json(nullptr))}};
    }
    const std::string token = random_hex(64);
    // The enrollment's lock is never taken under the model's.
    impl_->enrollment.add_device(token, identity);
    return {{"workspace_id", identity["workspace_id"]},
            {"user_id", user_id},
            {"device_id", identity["device_id"]},
            {"token", token}};
}

std::string FakeWorkspace::path(std::string_view relative) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->absolute(relative);
}

// Changes a workspace member without an event. The entry for the current cursor is written again,
// so a snapshot served from `history` shows the new value too, while entries of earlier cursors
// keep the old one.
void FakeWorkspace::set(const std::string& member, json value) {
    std::lock_guard lock(impl_->mutex);
    impl_->workspace[member] = std::move(value);
    impl_->history[impl_->cursor()] = impl_->summary();
}

json FakeWorkspace::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->summary();
}

std::int64_t FakeWorkspace::cursor() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cursor();
}

// The bound is exclusive: after events 1, 2 and 3, asking with 2 returns only event 3.
std::vector<json> FakeWorkspace::events_after(std::int64_t cursor) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<json> after;
    for (const json& event : impl_->events)
        if (event.value("cursor", std::int64_t{0}) > cursor) after.push_back(event);
    return after;
}

json FakeWorkspace::add_task(json task) {
    if (!task.is_object()) task = json::object();
    if (!task.contains("task_id")) task["task_id"] = random_uuid();
    return impl_->append("task.created", std::move(task));
}

// Only the given members change, because the row is merged. An id the list does not have creates a
// new row, as upsert makes no difference between the two event types.
json FakeWorkspace::update_task(const std::string& task_id, json changes) {
    if (!changes.is_object()) changes = json::object();
    changes["task_id"] = task_id;
    return impl_->append("task.updated", std::move(changes));
}

// The delivery travels inside the event's data, and follow moves it to its own list. The author is
// the seed's user, since no other actor is passed.
json FakeWorkspace::add_feedback(json feedback, json delivery) {
    if (!feedback.is_object()) feedback = json::object();
    if (!feedback.contains("feedback_id")) feedback["feedback_id"] = random_uuid();
    feedback["delivery"] = std::move(delivery);
    return impl_->append("feedback.created", std::move(feedback));
}

// Any type is logged and moves the cursor; rows change only for the types that follow knows.
json FakeWorkspace::emit(const std::string& type, json data) {
    return impl_->append(type, std::move(data));
}

void FakeWorkspace::serve_cursor(std::optional<std::int64_t> cursor) {
    std::lock_guard lock(impl_->mutex);
    impl_->served_cursor = cursor;
}

void FakeWorkspace::override_snapshot(const std::string& member, std::optional<json> value) {
    std::lock_guard lock(impl_->mutex);
    // The member is first cleared from both tables, so the latest call wins. Without a value the
    // member is missing from the snapshot, which differs from a value of JSON null.
    std::erase(impl_->removed, member);
    impl_->overrides.erase(member);
    if (value)
        impl_->overrides[member] = std::move(*value);
    else
        impl_->removed.push_back(member);
}

void FakeWorkspace::clear_overrides() {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides = json::object();
    impl_->removed.clear();
}

void FakeWorkspace::fault(std::string method, std::string path, Reply reply,
                          std::optional<std::size_t> times) {
    impl_->add_fault(impl_, impl::Fault{std::move(method), std::move(path), std::move(reply),
                                        times, impl::Fault::When::instead, {}, {}, nullptr});
}

// The route does its work first and `change` then edits its reply, so a write stays applied even
// if the client is shown a failure.
void FakeWorkspace::fault_after(std::string method, std::string path,
                                std::function<Reply(Reply)> change,
                                std::optional<std::size_t> times) {
    impl::Fault fault{std::move(method), std::move(path), {}, times, impl::Fault::When::after,
                      std::move(change), {}, nullptr};
    impl_->add_fault(impl_, std::move(fault));
}

// The request waits before any of its work is done. When the hold ends, it is checked for its
// token and carried out against the state of that moment.
void FakeWorkspace::hold_before(std::string method, std::string path, std::string hold,
                                std::optional<std::size_t> times) {
    impl::Fault fault{std::move(method), std::move(path), {}, times,
                      impl::Fault::When::hold_before, {}, std::move(hold), nullptr};
    impl_->add_fault(impl_, std::move(fault));
}

// A key that was never applied gives 0, as does one whose requests were all refused.
std::size_t FakeWorkspace::effects(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->effects.find(std::string(key));
    return found == impl_->effects.end() ? 0 : found->second;
}

void FakeWorkspace::seed_reviews(const json& section) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.seed(section);
}

json FakeWorkspace::reviews() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reviews.state();
}

void FakeWorkspace::review_page_size(std::size_t size) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.page_size(size);
}

void FakeWorkspace::review_stale_coverage(std::optional<std::size_t> times) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.stale_coverage(times);
}

void FakeWorkspace::review_wrong_hash(bool upper_case, std::optional<std::size_t> times) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.wrong_hash(upper_case ? ReviewQueries::HashFault::upper_case
                                         : ReviewQueries::HashFault::other_digest,
                              times);
}

void FakeWorkspace::review_request_limit(std::size_t times) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.request_limit(times);
}

void FakeWorkspace::review_read_back_lag(std::size_t commands, std::size_t queries) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.read_back_lag(commands, queries);
}

void FakeWorkspace::review_moved_coverage(std::size_t times) {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.moved_coverage(times);
}

void FakeWorkspace::clear_review_knobs() {
    std::lock_guard lock(impl_->mutex);
    impl_->reviews.clear_knobs();
}

// Returned without the model's mutex, because the enrollment guards itself. The reference is valid
// as long as this workspace's model lives.
FakeEnrollment& FakeWorkspace::enrollment() const { return impl_->enrollment; }

void FakeWorkspace::serve_members(std::optional<std::size_t> count) {
    std::lock_guard lock(impl_->mutex);
    impl_->member_count = count;
}

void FakeWorkspace::tamper(std::string method, std::string path,
                           std::function<void(json&)> edit, std::optional<std::size_t> times) {
    fault_after(std::move(method), std::move(path),
                [edit = std::move(edit)](Reply reply) {
                    // A body that is not JSON passes unchanged and `edit` is not called, though
                    // the fault's turn is used. Otherwise the body is written anew, so its spacing
                    // may differ from the route's even when `edit` changes nothing.
                    json body = json::parse(reply.body, nullptr, false);
                    if (body.is_discarded()) return reply;
                    edit(body);
                    reply.body = body.dump();
                    return reply;
                },
                times);
}

void FakeWorkspace::fault(const json& entry) {
    if (!entry.is_object()) throw std::invalid_argument("a fault is not an object");
    std::optional<std::size_t> times;
    if (entry.contains("times")) times = entry["times"].get<std::size_t>();
    impl_->add_fault(impl_, seed_fault(entry, entry.value("path", ""), times));
}

void FakeWorkspace::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    // Spent rather than erased, because add_fault uses the list to see which paths already have a
    // route. Erasing them would make a later fault on the same path install that route a second
    // time.
    for (impl::Fault& fault : impl_->faults) fault.left = 0;
}

// The event stream and the control routes of the standalone program.

void FakeWorkspace::install_stream(const json& seed) {
    // Weak, because the model owns the stream and the stream owns these callbacks; a shared
    // pointer would form a cycle that keeps all of them alive.
    std::weak_ptr<impl> weak = impl_;
    // Wraps a read so that it locks the model, and returns an empty or zero value of the same type
    // once the model is gone.
    auto reading = [weak](auto read) {
        return [weak, read]() {
            auto model = weak.lock();
            if (!model) return decltype(read(*model))();
            std::lock_guard lock(model->mutex);
            return read(*model);
        };
    };
    StreamSource source;
    source.workspace_id = reading([](impl& m) { return m.text("workspace_id"); });
    // Refuses once the model is gone. Otherwise it applies the same rule as the workspace routes,
    // so revoking closes both ways in.
    source.authorized = [weak](const std::string& authorization) {
        auto model = weak.lock();
        if (!model) return false;
        std::lock_guard lock(model->mutex);
        return model->authorized(authorization);
    };
    source.cursor = reading([](impl& m) { return m.cursor(); });
    // Copies the events under the lock, so the stream can send them afterwards without holding the
    // model's mutex.
    source.events_after = [weak](std::int64_t after) {
        std::vector<json> events;
        auto model = weak.lock();
        if (!model) return events;
        std::lock_guard lock(model->mutex);
        for (const json& event : model->events)
            if (event.value("cursor", std::int64_t{0}) > after) events.push_back(event);
        return events;
    };
    impl& model = *impl_;
    model.stream = std::make_shared<WorkspaceStream>(std::move(source), model.cursor(),
                                                     seed.value("stream", json(nullptr)));
    FakeService::impl& service = *model.service->impl_;
    {
        // The service's own mutex guards this pointer, and it is held just for the assignment.
        std::lock_guard lock(service.mutex);
        service.model_stream = model.stream;
    }

    // A body that is empty, broken or a bare value becomes an empty object, so the control routes
    // can fall back to their defaults instead of failing.
    auto body_of = [](const RecordedRequest& request) {
        json body = json::parse(request.body, nullptr, false);
        return body.is_object() || body.is_array() ? body : json::object();
    };
    const Reply done = Reply::json(200, "{}");
    model.handlers[{"POST", "/_fake/tasks"}] = [body_of](impl& self, const RecordedRequest& request) {
        const json body = body_of(request);
        json task = {{"task_id", random_uuid()},
                     {"title", body.value("title", "Task")},
                     {"version", 1},
                     {"assignee_user_id", self.text("user_id")}};
        return Reply::json(200, self.append("task.created", std::move(task)).dump());
    };
    model.handlers[{"POST", "/_fake/events"}] = [body_of](impl& self, const RecordedRequest& request) {
        const json body = body_of(request);
        // The check for an object matters because body_of also lets arrays through.
        if (!body.is_object() || !body.contains("type") || !body["type"].is_string())
            return Reply::json(400, R"({"code":"invalid_event"})");
        return Reply::json(200, self.append(body["type"].get<std::string>(),
                                            body.value("data", json::object()))
                                    .dump());
    };
    FakeService::impl* state = &service;
    // Lasts one second when the body gives no "ms". The service's state is captured directly, as
    // the outage concerns the whole service and not this model.
    model.handlers[{"POST", "/_fake/outage"}] = [body_of, state](impl&, const RecordedRequest& request) {
        const json body = body_of(request);
        // Begins once this answer is out.
        state->begin_outage(std::chrono::milliseconds(body.value("ms", 1000)),
                            std::chrono::milliseconds(50));
        return Reply::json(200, "{}");
    };
    model.handlers[{"POST", "/_fake/resync"}] = [done](impl& self, const RecordedRequest&) {
        self.stream->send_all({{"type", "resync_required"}});
        return done;
    };
    // Answers with the new cursor alone, so the control reply does not carry the huge title.
    model.handlers[{"POST", "/_fake/oversize"}] = [](impl& self, const RecordedRequest&) {
        return Reply::json(200, self.append_oversized().value("cursor", json(nullptr)).dump());
    };
    model.handlers[{"POST", "/_fake/revoke"}] = [done](impl& self, const RecordedRequest&) {
        self.revoke();
        return done;
    };
    model.handlers[{"POST", "/_fake/faults"}] = [body_of, done, weak](impl& self,
                                                                     const RecordedRequest& request) {
        json body = body_of(request);
        // One fault may be sent bare; wrapping it lets the loop below treat both forms alike.
        if (!body.is_array()) body = json::array({body});
        // Entries are added one at a time, so those before an invalid one stay in force when the
        // 400 is returned.
        for (const json& entry : body) {
            if (!entry.is_object()) return Reply::json(400, R"({"code":"invalid_fault"})");
            std::optional<std::size_t> times;
            // A "times" that is not an unsigned number is ignored, and the fault then has no
            // limit.
            if (entry.contains("times") && entry["times"].is_number_unsigned())
                times = entry["times"].get<std::size_t>();
            std::string path;
            {
                // The lock is confined to this block because add_fault below takes the same mutex.
                std::lock_guard lock(self.mutex);
                path = self.absolute(entry.value("path", ""));
            }
            std::optional<impl::Fault> fault;
            try {
                fault = seed_fault(entry, std::move(path), times);
            } catch (const std::exception&) {
                return Reply::json(400, R"({"code":"invalid_fault"})");
            }
            // A weak pointer, since this handler is stored in the model it refers to and a shared
            // one would keep the model alive for ever.
            if (auto owner = weak.lock()) owner->add_fault(owner, std::move(*fault));
        }
        return done;
    };
}

void FakeWorkspace::install_link_route() {
    impl_->handlers[{"POST", "/_fake/link"}] = [](impl& self, const RecordedRequest&) {
        return Reply::json(200, json{{"events", self.link_agents()}}.dump());
    };
}

json FakeWorkspace::link_agents() {
    return impl_->link_agents();
}

// Affects events appended from now on; those already logged keep their times.
void FakeWorkspace::fixed_clock(bool fixed) {
    std::lock_guard lock(impl_->mutex);
    impl_->clock.fixed = fixed;
}

void FakeWorkspace::link_agents_on_requests(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->link_on_requests = on;
}

// Like the other stream controls below, this goes straight to the stream without the model's
// mutex, which the stream's own callbacks take.
void FakeWorkspace::stream_heartbeat(std::chrono::milliseconds every) {
    impl_->stream->heartbeat_every(every);
}
void FakeWorkspace::stream_legacy(int level) { impl_->stream->legacy(level); }
void FakeWorkspace::stream_log_window(std::int64_t events) { impl_->stream->log_window(events); }
void FakeWorkspace::refuse_stream(int status) { impl_->stream->refuse_upgrade(status); }
void FakeWorkspace::stream_before_subscribed(std::string type) {
    impl_->stream->before_subscribed(std::move(type));
}
void FakeWorkspace::stream_silence(bool silent) { impl_->stream->silence(silent); }
void FakeWorkspace::stream_resync() { impl_->stream->send_all({{"type", "resync_required"}}); }
void FakeWorkspace::stream_error(const std::string& code) {
    impl_->stream->send_all({{"type", "error"}, {"code", code}});
}
void FakeWorkspace::stream_close() { impl_->stream->close_all(); }
void FakeWorkspace::stream_frame(json frame) { impl_->stream->send_all(std::move(frame)); }
json FakeWorkspace::oversize_event() { return impl_->append_oversized(); }
void FakeWorkspace::revoke() { impl_->revoke(); }

}  // namespace torvi::testing

namespace torvi::testing {

void FakeWorkspace::release_comment_page(std::size_t comments) {
    std::lock_guard lock(impl_->mutex);
    impl_->releases.comment_page = comments;
}

void FakeWorkspace::release_comments_after(std::size_t comments) {
    std::lock_guard lock(impl_->mutex);
    impl_->releases.comments_after = comments;
}

json FakeWorkspace::releases() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->releases.state(impl_->release_context());
}

// Runs a release command as a different user, directly on the model. It skips the HTTP route, the
// token and the idempotency store, so it leaves no recorded request and no effect count.
json FakeWorkspace::release_command_elsewhere(const json& command) {
    // Another member of the workspace, the one whose comments fill the pages.
    static const std::string teammate = "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9";
    std::lock_guard lock(impl_->mutex);
    const FakeReleases::Context own = impl_->release_context();
    const FakeReleases::Context context{own.workspace_id, teammate, own.tasks, own.clock};
    RecordedRequest request;
    request.method = "POST";
    request.body = command.dump();
    const Reply reply = impl_->releases.command(context, request);
    json body = json::parse(reply.body, nullptr, false);
    // Only a command that succeeded and names a release is announced. The rows are not followed,
    // as plans are not kept in the lists; the event is there to tell clients that the version has
    // moved.
    if (reply.status < 300 && body.contains("release_id"))
        impl_->append_locked("release.changed",
                             {{"release_id", body["release_id"]}, {"plan_version", body["plan_version"]}}, false);
    return body;
}

void FakeWorkspace::bump_group_binding(const std::string& binding_id) {
    std::lock_guard lock(impl_->mutex);
    // Changes the connector's side alone: nothing is appended here, so the log and the cursor give
    // clients no sign of it.
    impl_->connector.bump_group_binding(binding_id);
}

// Puts the binding into the connector and then announces it, both under one lock, so no request
// can see one without the other.
json FakeWorkspace::attach_group_binding(const json& row) {
    std::lock_guard lock(impl_->mutex);
    impl_->connector.attach_group_binding(row);
    json data = row;
    // Turns the row into the event's form: the id moves to "binding_id", the plan version is left
    // out and the delivery list is empty. A binding counts as active unless the row says
    // otherwise, and follow turns the id back when it stores the row.
    data.erase("id");
    data.erase("plan_version");
    data["binding_id"] = row.value("id", "");
    data["active"] = row.value("active", true);
    data["deliveries"] = json::array();
    return impl_->append_locked("group.binding.changed", std::move(data));
}

json FakeWorkspace::group_feedback() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connector.group_feedback;
}

json FakeWorkspace::release_planning_headers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->releases.planning_headers;
}

}  // namespace torvi::testing
