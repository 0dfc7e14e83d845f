#pragma once
// The one model of a workspace behind the fake service: its identity and bearer token, its
// role, name and feature versions, its eight row lists, its event cursor and the log of the
// events that led there. It installs its routes on a `FakeService`; every later route of the
// workspace service is added here, to this same model.
//
// Routes (paths under "/v1/workspaces/{workspace_id}/" unless they start with "/"):
//   GET identity       {"workspace_id","user_id","device_id","role","workspace_name"}
//   GET snapshot       the state at the model's cursor (or an older one, see `serve_cursor`),
//                      with the members of `override_snapshot` put over it; as the service,
//                      at most 100 rows of each list, the most recently changed (events may
//                      grow a list beyond that; `/_fake/state` lists every row)
//   POST tasks/{t}/feedback  {"anchor":{"kind":"task","task_id","task_version"},"body"}: a
//                      feedback row (version 1, review_status "open") and its
//                      "feedback.created" event, 201 {"feedback_id"}; 404 {"code":
//                      "task_not_found"} for an unknown task ({t} percent-decoded), 409
//                      {"code":"stale_task_version"} for another version, 422 {"code":
//                      "invalid_command"} for a body of another shape
//   POST tasks         {"title","assignee_user_id","description"?,"group"?}: a task row
//                      (version 1, status "todo") and its "task.created" event, 201
//                      {"task_id"}; 422 with "invalid_task_title", "invalid_task_description",
//                      "invalid_assignee" or "invalid_task_group" for a broken member, and
//                      with "invalid_command" when the task_planning_version is 0 and the
//                      request has a description, a group or another assignee than the user;
//                      a "group" {"release_id","expected_version"} plans the task in that
//                      release's next plan version and adds a "release.changed" event, 422
//                      "task_create_group_missing" for an unknown release,
//                      "task_create_group_changed" for another version and
//                      "task_create_group_full" at 100 links
//   POST tasks/{t}/edit  a task edit (the seven members of the client's edit): 404 {"error":
//                      {"code":"task_not_found"}} for an unknown task, 409 {"code":
//                      "stale_task_version"} when "expected_version" is not the task's version,
//                      422 {"code":"invalid_command"} for another shape; otherwise a
//                      "task.updated" event at version + 1 (the assignee in lower case) and,
//                      when the task has an active agent binding, a "binding.changed" event
//                      ending it; 200 {"task": {"task_id", "id", "version", "title",
//                      "description", "acceptance_criteria", "assignee_user_id", "status",
//                      "blocked_reason"}, "binding": null or {"binding_id", "task_id",
//                      "active": false, "deliveries": []}}
//   GET tasks/{t}/revisions/{v}  {"task": the row as it stood at version v}; 404 {"code":
//                      "task_revision_unavailable"} for an unknown task or version
//   GET members        {"members": the seed's "members"} (see `serve_members`)
//   POST tasks/{t}/image-feedback  an image comment's upload frame, "Content-Type:
//                      application/vnd.torvi.image-feedback" (415 otherwise), read by the
//                      fake's own parser (422 {"code":"invalid_image_frame"}): 404 {"error":
//                      {"code":"not_found"}} for an unknown task, 409 for another task version
//                      or an agent origin that is no current binding of the task, 422 for
//                      image bytes that do not hash to their "sha256"; otherwise a feedback row
//                      (version 1, "attachments" the images' value forms, "image_origin" the
//                      caller's user and device with the kind and binding) with its
//                      "feedback.created" event, and 201 with the receipt {"feedback_id",
//                      "request_hash" (SHA-256 of the body), "task_id", "body", "version",
//                      "review_status", "attachments", "anchor", "image_origin", "created_at"}
//   GET tasks/{t}/feedback/{f}/versions/{v}/images/{i}  the image's bytes as uploaded with
//                      that feedback (or given by the seed's "images"), "Content-Type:
//                      image/png"; 404 {"error":{"code":"not_found"}} for an unknown image
//   POST releases/commands, releases/preview, releases/query  the releases (src/releases.h)
//   POST tasks/import  {"source_namespace","tasks"} through the idempotency store: each
//                      (namespace, source key) names one task, made by its first import (version
//                      1, "import_source" {"namespace","key"}, "title", "description",
//                      "source_status", "labels", "repository_keys") with its "task.created"
//                      event; 201 {"source_namespace","items":[{"source_key","task_id","action":
//                      "created" or "existing"}]}; 409 {"code":"source_content_conflict"} when a
//                      known source task comes with other content, {"code":
//                      "task_capacity_exceeded"} when the workspace would hold over 100 tasks
//   POST tasks/import-preview  the same batch answered without applying: {"source_namespace",
//                      "ready" (false when an item conflicts), "items":[{"source_key","action":
//                      "create", "existing" or "conflict","task_id" (known tasks only)}]}
//   POST sessions, tasks/{t}/bindings, groups/{g}/bindings, deliveries/{d}/receipts,
//        group-deliveries/{d}/receipts, groups/feedback; GET groups/{g}/context  the agent
//                      connector's routes (src/connector_routes.h)
//   GET /_fake/state   {"tasks","feedback","deliveries","receipts":[{"delivery_id","group",
//                      "body"}],"releases","group_feedback","requests":[{"method","target",
//                      "idempotency_key","body","authorization"}],"cursor","stream_frames",
//                      "effects":{key: applied count}}: what the service holds (each delivery
//                      receipt it applied, in order), every request ("authorization":
//                      whether it carried that header; "body" its JSON, else its text, else for
//                      bytes that are not UTF-8 {"base64","length"}) and stream frame it
//                      received and the idempotency store's counts
//   POST reviews/query  a review query answered from the review state (see the seed's
//                      "reviews" and the review knobs below): pages newest first of at most the
//                      page size, "watermark" the query's or the newest sequence, "next_before"
//                      the last item's sequence while older items remain (an empty page for a
//                      task without any); "heads" with its "task" while the
//                      review_decision_version is not 0 (a task without review facts in the seed
//                      declares its row's "repository_keys", or none); 404 with a code for an
//                      unknown identifier, 422 {"code":"invalid_review_query"} for another body
//   POST reviews/commands  a review command through the idempotency store, applied to the
//                      review state with its receipt (201): request_review (a request on the
//                      task at its version, its scope filled from the checkpoints and
//                      repositories, a new coverage hash), decide_review (the request's
//                      effective decision of the caller's user replaced),
//                      set_thread_resolution (a resolution event at the thread's version + 1,
//                      on a feedback row of the model), register_repository ("existing" for a
//                      known key), publish (a checkpoint summary, its content hash computed),
//                      comment (a feedback row, version 1, with its code anchor and event).
//                      Preconditions answer 409 "stale_task_version", "stale_review_head",
//                      "review_target_changed" (the request's coverage hash is not the one
//                      decided on), "stale_previous_decision" (not the reviewer's latest),
//                      "stale_feedback_version", "stale_resolution_version",
//                      "stale_previous_checkpoint" (not the head), or 404 for unknown records
// and the enrollment and invitation routes of `enrollment()` (see fake_enrollment.h).
// A workspace route without "Authorization: Bearer <token>" is answered 401. What a write
// stamps with an identity (an image's origin, a review record's actor or publisher, a new
// comment's author, a session's device and so its deliveries) is the caller's own member and
// device, found by its token: a redeemed or added device's, else the seed's. A fault (from the
// seed or `fault`) answers a route's requests with its own reply instead, before any check.
//
// Write routes (POST above) go through one idempotency store: "Idempotency-Key" is required
// (400 {"code":"idempotency_key_required"}); a key whose request applied keeps the SHA-256 of
// its body and its reply, so the same key and body replay that reply without applying again
// and the same key with another body gets 409 {"code":"idempotency_key_reused"}. A refused
// request stores nothing. `effects` counts the requests applied under each key.
//
// Changes go through the methods below; each appends the matching event (cursor + 1, a new
// event id, schema_version 1, the model's user as actor, an occurred_at from the model's clock
// (the seed's "clock")), so the event log replays exactly what the snapshot sums up; an event
// of a route's write names its caller.
//
// Seed (a JSON object, also the file of `torvi-fake-service --workspace FILE`):
//   {"workspace": {"workspace_id", "user_id", "device_id", "token", "role", "workspace_name",
//                  "task_lifecycle_version", "task_planning_version", "review_decision_version",
//                  "group_connection_version", "feedback_chronology_version", "cursor",
//                  "public_origin"},
//    "tasks", "sessions", "bindings", "feedback", "deliveries", "group_bindings",
//    "group_feedback", "group_deliveries": arrays of rows (each optional),
//    "members": the member rows of GET members (optional),
//    "images": {"f/v/i": Base64 of the bytes served for that image} (optional),
//    "faults": [{"method", "path", "fault": "status", "status", "body", "times"}],
//    "reviews": {"repositories": shared repositories, "checkpoints": [{"checkpoint": summary,
//                "snapshot": value form}] (the content hash computed by the model), "tasks":
//                [{"id", "workspace_id", "version", "title", "assignee_user_id",
//                "repository_keys"}], "requests": [{"request", "coverage"?,
//                "effective_decisions"}] (counts and outcome derived), "decisions",
//                "resolutions": resolution events (a thread's state is its latest), "contexts":
//                context replies}, listed under "reviews" in "/_fake/state",
//    "releases": releases with their plan versions and comments (see src/releases.h),
//    "invitations": how many active invitations the workspace holds (0),
//    "clock": "real" (the default: every time stamped is the time it was stamped) or "fixed"
//             (the event at cursor N happened N seconds into 2026, a review or release record
//             of sequence N N minutes into it)}
// where a checkpoint summary's "file_count", "additions" and "deletions", when absent, are
// counted from its snapshot's task comparison,
// and where "fault": "drop" lets the route do its work and then closes the connection before
// anything is sent (no "status" or "body"), and a "body" that is a string is sent as it is.
// Also, each letting the route do its work: "patch" {"patch"} applies an RFC 7386 merge patch
// to the JSON reply sent (the stored idempotent reply stays as it was), "pad" {"bytes"} pads
// the reply with an extra key to exactly that length; and of the image feedback route, "lag"
// {"snapshots"} keeps the new row out of that many further snapshots, "edit" {"version",
// "body"} shows the row with those instead and "author" {"user_id"?} names another author.
// Of the image download: "content_type" {"content_type"} sends that Content-Type (null: none),
// "flip_byte" changes one byte in the middle, "extend" {"bytes"} appends that many bytes.
// A fault's path may hold "*" segments, and one ending in "/*" takes every path below it.
// A missing number is 0, a missing role "member", a missing identifier or token the default's.
// Rows are stored as given; the seed's own rows need their "id" and "workspace_id".
//
// Thread contract: every member may be called from any thread while the service runs; the
// routes keep the model alive, so it may go before the service does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_enrollment.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {

class FakeWorkspace {
public:
    // The identity of a model seeded without one.
    static constexpr std::string_view kWorkspaceId = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    static constexpr std::string_view kUserId = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    static constexpr std::string_view kDeviceId = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    static constexpr std::string_view kToken =
        "fake-device-token-0123456789abcdef0123456789abcdef";
    // The eight row lists, in the order the snapshot writes them.
    static const std::vector<std::string>& row_lists();

    // Throws std::invalid_argument on a seed of the wrong shape.
    explicit FakeWorkspace(FakeService& service,
                           const nlohmann::json& seed = nlohmann::json::object());
    ~FakeWorkspace();
    FakeWorkspace(const FakeWorkspace&) = delete;
    FakeWorkspace& operator=(const FakeWorkspace&) = delete;

    std::string workspace_id() const;
    std::string user_id() const;
    std::string device_id() const;
    std::string token() const;
    // The credential file's JSON of the seed's own device: its ids, its token and an expiry in
    // 2099.
    nlohmann::json device_credential() const;
    // A further device of the member `user_id`, accepted on every workspace route and the
    // stream like the seed's, its identity answering its own ids and `role`:
    // {"workspace_id","user_id","device_id","token"}.
    nlohmann::json add_device(const std::string& user_id, const std::string& role = "member");
    // "/v1/workspaces/{workspace_id}/" followed by `path`.
    std::string path(std::string_view relative) const;

    // The clock every later stamp comes from: fixed, or real (see the seed's "clock").
    void fixed_clock(bool fixed);

    // A member of the "workspace" object (role, workspace_name, a version); null removes it
    // from the identity and snapshot replies (a version then reads as absent).
    void set(const std::string& member, nlohmann::json value);

    // The snapshot as the model sums it up at its own cursor, without overrides (each list
    // bounded as GET snapshot bounds it).
    nlohmann::json state() const;
    std::int64_t cursor() const;
    // The events after `cursor`, in order.
    std::vector<nlohmann::json> events_after(std::int64_t cursor) const;

    // Changes, each with its event; the event is returned.
    // A task row: "task_id" names it (made up when absent); the other members are its own.
    nlohmann::json add_task(nlohmann::json task);
    nlohmann::json update_task(const std::string& task_id, nlohmann::json changes);
    // A feedback row: "feedback_id" names it (made up when absent), with its delivery (null for
    // none); "created_at" and "created_sequence" default to the event's.
    nlohmann::json add_feedback(nlohmann::json feedback,
                                nlohmann::json delivery = nlohmann::json(nullptr));
    // Any other event. The rows of the row-carrying types follow it the way the client reduces
    // it; `data` of another shape (or another type) only moves the cursor.
    nlohmann::json emit(const std::string& type, nlohmann::json data);

    // Snapshot knobs. The snapshot answers the state as it stood at `cursor` (the seed's cursor
    // or later; none: the current one).
    void serve_cursor(std::optional<std::int64_t> cursor);
    // Puts `value` in place of the snapshot member (none: leaves the member out), whatever the
    // model holds: versions above 32 bits, negative, fractional, another workspace_id, 5.0.
    void override_snapshot(const std::string& member, std::optional<nlohmann::json> value);
    void clear_overrides();

    // Answers requests of `method` and `path` (relative, or absolute when it starts with "/";
    // "*" segments match any) with `reply` instead, `times` times (none: always), before any
    // check. The newest fault of a route is used first; one fault of each kind applies.
    void fault(std::string method, std::string path, Reply reply,
               std::optional<std::size_t> times = std::nullopt);
    // Lets the route do its work (apply a write, store its reply) and then sends
    // `change(reply)` instead, `times` times: a dropped connection (`Reply::drop`), a hold
    // after applying, a lying body.
    void fault_after(std::string method, std::string path, std::function<Reply(Reply)> change,
                     std::optional<std::size_t> times = std::nullopt);
    // Holds the route's requests under `hold` before it does anything, `times` times; once
    // released (`FakeService::release`) each is served as usual, even if its client is gone.
    void hold_before(std::string method, std::string path, std::string hold,
                     std::optional<std::size_t> times = std::nullopt);
    // A fault in the seed's form (its "path" relative or absolute), as the seed would add it.
    void fault(const nlohmann::json& entry);
    void clear_faults();

    // The event stream at "/v1/stream", served from the model's state. The upgrade needs the
    // bearer token, the seed's or a redeemed member device's (401 otherwise); the first text frame must be a subscribe frame of this
    // workspace with an integer "after", else {"type":"error","code":"invalid_subscription"};
    // then {"type":"subscribed","workspace_id"}, the logged events after "after" in order, each
    // new event as it is logged, and {"type":"heartbeat"} every heartbeat period. An "after"
    // older than the log window (or the seed's cursor) is answered {"type":"resync_required"}.
    // Seed: {"stream": {"heartbeat_ms" (30,000), "legacy" (0), "log_window" (1,000)}}.
    void stream_heartbeat(std::chrono::milliseconds every);
    // 1 refuses subscribe frames carrying "code_review", 2 also "release_planning", 3 all;
    // each refusal is "invalid_subscription" before "subscribed".
    void stream_legacy(int level);
    void stream_log_window(std::int64_t events);
    // Answers upgrades with this status (0: accepts them again; -1: never answers them).
    void refuse_stream(int status);
    // The next stream sends one frame of this type ("event" or "heartbeat") before "subscribed".
    void stream_before_subscribed(std::string type);
    // While silent, streams send nothing at all (new ones not even "subscribed").
    void stream_silence(bool silent);
    // Sent to every open stream: "resync_required", an "error" frame, a close frame.
    void stream_resync();
    void stream_error(const std::string& code);
    void stream_close();
    // Any frame, as it is.
    void stream_frame(nlohmann::json frame);
    // Logs a "task.updated" event above the stream's frame limit whose change stays out of the
    // rows, so a snapshot moves past it; returns it.
    nlohmann::json oversize_event();
    // Refuses the token from now on: 401 on every workspace route and the upgrade, and an
    // "error" frame with "unauthorized" on open streams.
    void revoke();

    // Control routes of the standalone program (no token): POST "/_fake/tasks" {"title"} (a
    // task, version 1, assigned to the model's user, with its "task.created" event),
    // "/_fake/events" {"type","data"} (any event, as `emit` logs it; answered with it),
    // "/_fake/outage" {"ms"} (begins once answered), "/_fake/resync", "/_fake/oversize",
    // "/_fake/revoke", "/_fake/faults" (faults of the seed's form, one or an array), and
    // "/_fake/link": the events that show what the agent connector's routes were sent, so that
    // an agent connection reaches "linked" and its feedback is delivered (src/agent_links.h),
    // answered {"events": [...]}.
    // The requests applied under this idempotency key so far.
    std::size_t effects(std::string_view key) const;

    // GET members lists `count` members: the seeded ones first, then made-up ones of a
    // realistic size (none: exactly the seeded ones).
    void serve_members(std::optional<std::size_t> count);
    // Lets the route do its work and then sends its reply with `edit` applied to the JSON body
    // (a body that is not JSON goes out as it is), `times` times.
    void tamper(std::string method, std::string path, std::function<void(nlohmann::json&)> edit,
                std::optional<std::size_t> times = std::nullopt);

    // The review state, replaced by a seed's "reviews" section.
    void seed_reviews(const nlohmann::json& section);
    // The review state: "repositories", "checkpoints", "tasks", "requests", "decisions",
    // "resolutions" and "contexts" (also "reviews" of `/_fake/state`).
    nlohmann::json reviews() const;
    // Review knobs. Pages hold at most `size` items (25 until set).
    void review_page_size(std::size_t size);
    // The next `times` request views (none: until cleared) show a new head on their first
    // scoped repository: coverage "uncovered_changes" with it among the affected ids.
    void review_stale_coverage(std::optional<std::size_t> times = std::nullopt);
    // The next `times` checkpoint replies carry another digest, or the right one in upper case.
    void review_wrong_hash(bool upper_case, std::optional<std::size_t> times = std::nullopt);
    // Command knobs, for the next `times` (or `commands`) review commands: new review
    // requests refused with "review_request_limit"; after each applied command the next
    // `queries` review queries answer from the state before it (and a new comment stays out of
    // that many snapshots); decisions find their request's coverage moved
    // ("review_target_changed").
    void review_request_limit(std::size_t times);
    void review_read_back_lag(std::size_t commands, std::size_t queries);
    void review_moved_coverage(std::size_t times);
    void clear_review_knobs();
    // Releases (POST releases/commands through the idempotency store, releases/preview and
    // releases/query; see src/releases.h): comments per page of the comment replies (at most
    // 25), and filler comments by another author logged after each new comment, so that a new
    // comment lands on a chosen page.
    void release_comment_page(std::size_t comments);
    void release_comments_after(std::size_t comments);
    // Every release with its "plans" and "comments" (also "releases" of `/_fake/state`).
    nlohmann::json releases() const;
    // A release command ("import_plan", "update_plan" or "comment") applied as another member's
    // device would send it, with the "release.changed" event that tells clients: the reply's
    // JSON, a refusal's {"code"} included.
    nlohmann::json release_command_elsewhere(const nlohmann::json& command);
    // The "X-Torvi-Task-Planning" header of each release query, in order (null when absent).
    nlohmann::json release_planning_headers() const;

    // The agent connector's routes (src/connector_routes.h): POST sessions, tasks/{t}/bindings
    // and groups/{g}/bindings (409 {"code":"stale_generation"} for an expected_generation
    // other than the current one), deliveries/{d}/receipts and group-deliveries/{d}/receipts
    // (404 for an unknown delivery, 409 for another binding_generation), groups/feedback (404
    // for an unknown group binding, 409 for another generation), all through the idempotency
    // store; GET groups/{g}/context (409 unless binding_id and generation name the current
    // group binding). The seed's "group_bindings", "deliveries" and "group_deliveries" set it
    // up. Moves a group binding's generation on behind the client's back:
    void bump_group_binding(const std::string& binding_id);
    // Attaches a group binding after the seed, for a group made meanwhile: `row` in the seed's
    // form ({"id", "group_id", "session_id", "generation", "plan_version", "active",
    // "worktree_ids"}) in place of that group's binding, with the "group.binding.changed" event
    // that shows it (no deliveries); the event is returned.
    nlohmann::json attach_group_binding(const nlohmann::json& row);
    // What "/_fake/link" does: the events that show what the agent connector's routes were
    // sent (src/agent_links.h), emitted once each and returned.
    nlohmann::json link_agents();
    // While on, every request the agent connector's routes apply (a session, a binding, a
    // receipt) and every new comment (tasks/{t}/feedback, tasks/{t}/image-feedback, a review
    // comment) is followed at once by `link_agents`, as a service shows its own writes: the
    // agent's hook alone links a connection, and a teammate's comment reaches it at once.
    void link_agents_on_requests(bool on);
    // The group messages the service holds (also "group_feedback" of `/_fake/state`).
    nlohmann::json group_feedback() const;

    // The workspace's invitations, setup codes and redeemed devices.
    FakeEnrollment& enrollment() const;

    struct impl;

private:
    void install_stream(const nlohmann::json& seed);
    void install_link_route();

    std::shared_ptr<impl> impl_;
};

}  // namespace torvi::testing
