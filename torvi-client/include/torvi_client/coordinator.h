#pragma once
// The client of one workspace connection of this device: a cheap handle over
// the shared `Inner` state. Copies act on the same state; the state, and with
// it the cache database connection, goes when the last copy does.
//
// Thread contract: every member may be called from any thread. `open` does
// file and database work and belongs on a blocking worker thread; the calls
// that take a `CacheGuard` run with the cache lock held (see inner.h for the
// lock order).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/try_lock.h"
#include "torvi/platform/watch.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/connector/bodies.h"
#include "torvi_client/connector/command_failure.h"
#include "torvi_client/enrollment.h"
#include "torvi_client/guarded.h"
#include "torvi_client/http_client.h"
#include "torvi_client/imports/journal.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/operation_lock.h"
#include "torvi_client/profile.h"
#include "torvi_client/reviews/operation.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_client/reviews/service.h"
#include "torvi_client/store.h"
#include "torvi_client/sync.h"
#include "torvi_client/task_creation.h"
#include "torvi_tasks/import_request.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/groups/group_feedback.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi_client {

struct Inner;

// The held cache lock, and the Store behind it.
using CacheGuard = Guarded<Store>::Guard;

// The largest body of a successful reply that is read.
inline constexpr std::size_t kResponseLimit = 4'194'304;
// The largest body of a refusal that is read for its error code (`response_error_body`).
inline constexpr std::size_t ERROR_BODY_LIMIT = 16'384;

// The outbox holds at most this many comments, whatever their state.
inline constexpr std::size_t kOutboxLimit = 100;
// The largest comment body, in UTF-8 bytes.
inline constexpr std::size_t kCommentBodyLimit = 16'384;

struct OpenOptions {
    // The HTTP client's settings; tests trust their own authority here.
    torvi::platform::HttpClientSettings http = http_client();
    // The event stream's settings, on the same TLS settings as `http`; tests
    // shorten the timeouts and trust their own authority here.
    torvi::platform::WebSocketSettings stream = stream_settings();
    // The sync worker's pause between cycles.
    std::chrono::milliseconds reconnect_delay = kReconnectDelay;
    // The time an image transfer gets beyond `http.total_timeout` per
    // 262,144 bytes of image data; tests shorten it.
    std::chrono::milliseconds image_transfer_allowance = attachments::kTransferAllowance;
};

class Coordinator {
  public:
    // Opens (creating when absent) the cache database at `path`, binds it to
    // the profile's identity, restores the saved view with the journals and
    // builds the coordinator's state. The directory must exist. A cache
    // bound to another identity is refused and left as it was.
    static std::expected<Coordinator, ClientError> open(const std::filesystem::path& path,
                                                        Profile profile,
                                                        const OpenOptions& options = {});

    // The sentence that tells the user a damaged cache was set aside and replaced by a fresh
    // one (where it is kept, what was carried over), or none. A file that SQLite reports
    // damaged, at opening or at any later statement, or whose log lost committed changes, is
    // kept beside the fresh one, which carries over the journals it still gives
    // (cache_recovery.h); a link, a pipe or another user's file in its place is refused as it
    // is. The view shows the sentence as its error text whenever there is no failure to show,
    // for the coordinator's life.
    std::optional<std::string> replaced_cache() const;

    // The view that `open` would start from, read from the cache database at `path` without
    // changing it and without the profile's token (which is not checked): for a saved
    // workspace whose token cannot be read yet, or whose cache cannot be opened for writing
    // (a full disk: a file whose log holds nothing is then read as it stands). None when the
    // file does not exist, is bound to another identity or cannot be read.
    static std::optional<ClientView> cached_view(const std::filesystem::path& path,
                                                 const Profile& profile);

    // The master view as it is now: one consistent, immutable value.
    SharedView view() const;

    // A receiver of published views that has seen the current one: it
    // reports a change at the next publication and then hands out the newest.
    torvi::platform::WatchReceiver<SharedView> subscribe() const;

    // The service origin, "/v1/workspaces/", the workspace id as one path
    // segment, "/" and `path` as given. Identifiers that callers put into
    // `path` go through `path_segment`.
    std::string url(std::string_view path) const;

    // The lock of that kind of operation, or its sentence when another
    // operation holds it.
    std::expected<torvi::platform::TryLock::Guard, ClientError> try_lock(OperationLock lock) const;

    // Nothing, or the revoked-access sentence when a copy of the view has
    // the status "unauthorized". Takes the cache lock briefly, so never call
    // it while holding that lock; never waits on the network.
    std::expected<void, ClientError> release_access() const;
    // The same guard for task imports.
    std::expected<void, ClientError> import_access() const;
    // After the service refused a request with 401 or 403: the guard, the
    // identity check, the guard again. A revocation found by the identity
    // check is recorded as the status "unauthorized" before it is returned;
    // any other failure is returned as it is.
    torvi::platform::Task<std::expected<void, ClientError>> recheck_access() const;

    // Posts one review request to `path` (relative to the workspace): the guard, the bearer
    // token, the request's text form, "Idempotency-Key" only when a key is given. The 2xx
    // body (read within 614,400 bytes) once the guard still passes, or how it failed: a 4xx
    // is mapped to its code, 401 and 403 only after `review_authenticate` passed. Never
    // retries, follows no redirect and changes no local state but what the re-check records.
    torvi::platform::Task<std::expected<nlohmann::json, reviews::ReviewFailure>> review_post(
        std::string path, std::optional<std::string> key, reviews::ReviewRequest body) const;
    // The review family's credential re-check: `recheck_access`.
    torvi::platform::Task<std::expected<void, ClientError>> review_authenticate() const;

    // Reads review state: the query made canonical (its code is the failure, with nothing
    // sent), the guard, the start revision, the identity re-check and the checked fetch, then
    // under one hold of the cache lock the revocation test, the reply stored as the newest
    // cached reply of its query and "stale" set when the review revision moved meanwhile.
    // Answers the `CachedQueryResult` value; when the service cannot be reached, the cached
    // reply (null when none), marked stale. Takes no operation lock.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> review_query(
        torvi_tasks::reviews::ReviewQuery query) const;
    // Posts a canonical query to "reviews/query" and returns the reply once it passes its
    // checks for the profile's workspace (a "heads" reply names its task while decisions are
    // recorded). The query must outlive the call (await it at once).
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> fetch_review(
        const torvi_tasks::reviews::ReviewQuery& query) const;
    // The offline answer of a canonical query: under the cache lock, refused once access was
    // revoked, the cached reply (null when none) with the unreachable sentence, stale.
    std::expected<nlohmann::json, ClientError> cached_review_query(
        const torvi_tasks::reviews::ReviewQuery& query) const;
    // Marks every review answer so far as possibly outdated: under the cache lock the view's
    // review revision goes up by one (staying at the largest value) and is saved and
    // published; a failed save leaves the view and publishes nothing.
    std::expected<void, ClientError> invalidate_reviews() const;

    // Review commands (torvi_client/reviews/read_back.h for what confirms each kind). The
    // request made canonical (its code is the failure, nothing locked), a given identity (any
    // UUID spelling) made canonical, the review lock tried and held to the end, the guard;
    // then in one immediate transaction the saved operation of the identity, or of the same
    // request text, reused (another request under it refuses) or a new pending one recorded
    // while fewer than ten are pending; then it is executed. The answer is the operation's
    // value form, or the sentence of the attempt's failure once written to the row.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> mutate_review(
        torvi_tasks::reviews::ReviewMutation request,
        std::optional<std::string> operation_id = std::nullopt) const;
    // One attempt on a saved operation: the identity re-check, a settled operation answered as
    // stored, else `confirm_review`; a failure is written to the row while it is pending
    // ("failed" only for a coded rejection of an operation without receipt). A cache failure
    // once the service may hold the command answers it pending, its error the cache's sentence.
    // The caller holds the review lock, not the cache lock.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> execute_review(
        reviews::Operation operation) const;
    // Without a receipt: the guard, the post under the operation id as "Idempotency-Key", the
    // receipt checked (at most 65,536 bytes of text, its task the operation's) and stored in
    // the save that raises the review revision. Then the service state read back and compared,
    // and in one transaction the row confirmed, the history trimmed and the read-back cached.
    // `operation` takes the receipt and the confirmation; it must outlive the call. `sent` is
    // set once the post is made, for the caller to tell whether the service may hold it.
    torvi::platform::Task<std::expected<nlohmann::json, reviews::ReviewFailure>> confirm_review(
        reviews::Operation& operation, bool& sent) const;

    // The review history (torvi_client/reviews/store.h for the rows). The reads touch no
    // network and hold only the cache lock, so they run while a command is on the wire; each
    // refuses while the view says "unauthorized". Arguments are checked before any lock.
    //
    // A page {"next_before", "operations"}: listing objects newest first, before the row
    // number `before` (above 0), of one task (any UUID spelling) when given, registrations
    // without a task only when asked; at most 20 and at most 491,520 bytes of their compact
    // text, "next_before" the last listed row number when the walk stopped early. A newest
    // row alone past the byte limit is unsupported data.
    std::expected<nlohmann::json, ClientError> review_operations_page_filtered(
        std::optional<std::int64_t> before, std::optional<std::string_view> task_id,
        bool registrations_only) const;
    std::expected<nlohmann::json, ClientError> review_operations_page(
        std::optional<std::int64_t> before, std::optional<std::string_view> task_id) const;
    std::expected<nlohmann::json, ClientError> review_registration_operations_page(
        std::optional<std::int64_t> before) const;
    // The first page's listing objects, oldest first: twenty at most, not the whole journal.
    std::expected<nlohmann::json, ClientError> review_operations() const;
    // The task's saved operation of that identity without its request's "snapshot", null
    // when not stored; one of no task or another task is refused.
    std::expected<nlohmann::json, ClientError> review_operation(
        std::string_view task_id, std::string_view operation_id) const;
    // The saved workspace repository registration of that identity, or null.
    std::expected<nlohmann::json, ClientError> review_registration_operation(
        std::string_view operation_id) const;
    // The identity of the oldest pending publication of the task and repository, or none.
    std::expected<std::optional<std::string>, ClientError> pending_checkpoint_operation(
        std::string_view task_id, std::string_view repository_id) const;
    // Executes the saved operation of that identity again, exactly as stored (the same
    // "Idempotency-Key"), under the review lock tried without waiting. `refusal`, when given,
    // sees the saved operation before it is sent and may refuse it with its own sentence.
    using ReviewRetryRefusal =
        std::function<std::optional<std::string>(const reviews::Operation& saved)>;
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> retry_review_operation(
        std::string operation_id, ReviewRetryRefusal refusal = {}) const;

    // This device's code publication sources, in listing order.
    std::expected<std::vector<reviews::ReviewSource>, ClientError> review_sources() const;
    // Checks and stores the source (replacing one of its id) and raises the
    // review revision, row and revision committed together; an identical
    // stored source is answered as it is, with nothing written.
    std::expected<reviews::ReviewSource, ClientError> save_review_source(
        reviews::ReviewSource source) const;
    // Removes the source of exactly that id; the revision rises only when a
    // row went.
    std::expected<void, ClientError> remove_review_source(std::string_view id) const;

    // The workspace's invitations (at most 100). None of the three changes
    // the connection status or the view; each holds no lock.
    torvi::platform::Task<std::expected<enrollment::InviteList, ClientError>> list_invites() const;
    // A new invitation for `code` (the invitation prefix and a secret); the
    // same code and key again answer the same invitation.
    torvi::platform::Task<std::expected<enrollment::InviteMetadata, ClientError>> create_invite(
        std::string code, std::string idempotency_key) const;
    // Revokes the invitation of that id (any UUID form).
    torvi::platform::Task<std::expected<void, ClientError>> revoke_invite(
        std::string invite_id, std::string idempotency_key) const;

    // Image stages (torvi_client/attachments/store.h). Each takes the cache
    // lock for short steps; staging raw bytes decodes between them with the
    // lock free, so it belongs on a blocking worker thread.
    //
    // The gate of every task-scoped image operation: a UUID, the access
    // rule, a task row of exactly this id in the profile's workspace.
    std::expected<void, ClientError> image_task_access(std::string_view task_id) const;
    // Prepares and stores the bytes into the user's draft, or that origin's.
    std::expected<attachments::ImageStage, ClientError> stage_image(
        std::string_view task_id, std::string_view bytes, std::string_view caption) const;
    std::expected<attachments::ImageStage, ClientError> stage_image_with_origin(
        std::string_view task_id, std::string_view bytes, std::string_view caption,
        const attachments::ImageOrigin& origin) const;
    // Stores an image already prepared, within the 32-stage, four-per-draft
    // and byte limits, in one hold of the cache lock. The commit is durable
    // but leaves the PNG's pages in the write-ahead log; checkpoint_cache
    // copies them into the cache file afterwards (else the next commit does).
    std::expected<attachments::ImageStage, ClientError> store_prepared_image_stage(
        std::string_view task_id, const attachments::PreparedImageStage& prepared,
        std::string_view caption, const attachments::ImageOrigin& origin) const;
    // Copies what the write-ahead log holds into the cache file, under the
    // cache lock; after a staging, once its answer has gone.
    std::expected<void, ClientError> checkpoint_cache() const;
    // A draft's stages in staging order.
    std::expected<std::vector<attachments::ImageStage>, ClientError> image_stages(
        std::string_view task_id) const;
    std::expected<std::vector<attachments::ImageStage>, ClientError> image_stages_with_origin(
        std::string_view task_id, const attachments::ImageOrigin& origin) const;
    // A new caption on a stage of the user's draft; the PNG is unchanged.
    std::expected<attachments::ImageStage, ClientError> update_image_stage_caption(
        std::string_view task_id, std::string_view stage_id, std::string_view caption) const;
    // Deleting nothing is success.
    std::expected<void, ClientError> remove_image_stage(std::string_view task_id,
                                                        std::string_view stage_id) const;
    std::expected<void, ClientError> remove_image_stage_with_origin(
        std::string_view task_id, std::string_view stage_id,
        const attachments::ImageOrigin& origin) const;
    // One agent binding's whole draft of the task; works without access and
    // after the task left the view.
    std::expected<void, ClientError> discard_agent_image_drafts(
        std::string_view task_id, std::string_view binding_id,
        std::int64_t binding_generation) const;
    // The stage's PNG, checked against its metadata; any origin.
    std::expected<std::string, ClientError> stage_image_bytes(std::string_view task_id,
                                                              std::string_view stage_id) const;
    // The metadata of one image of one feedback version in the cached view.
    std::expected<attachments::ImageMetadata, ClientError> feedback_image_metadata(
        std::string_view task_id, std::string_view feedback_id, std::int64_t feedback_version,
        std::string_view image_id) const;

    // Image comments (torvi_client/attachments/operations.h). Publication and
    // retry try the image publication lock and hold it through the execution,
    // which awaits the image transfer lock; the cache lock is taken only for
    // short steps between the waits. Their answer is the saved operation's
    // value form, whose "state" and "error" tell the outcome; only revoked
    // access and a journal that cannot be read or written are failures.
    //
    // Saves a comment on the task version with the draft's stages (consumed in
    // the same transaction as the frame is saved) and uploads it, or reuses
    // the saved operation it matches: the newest without `operation_id`, the
    // one of that id otherwise (an id saved with other content is refused).
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> publish_image_comment(
        std::string task_id, std::int64_t task_version, std::string body,
        std::vector<std::string> stage_ids, attachments::ImageOrigin origin,
        std::optional<std::string> operation_id = std::nullopt) const;
    // Executes the saved operation of exactly that id again.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> retry_image_operation(
        std::string operation_id) const;
    // The task's saved operations, oldest first, in every state.
    std::expected<nlohmann::json, ClientError> image_operations(std::string_view task_id) const;
    // Uploads, receives and confirms one saved operation under the transfer
    // lock; a settled operation is answered as it is, unsent. The outcome is
    // written to its row after the transfer lock is released. The caller
    // holds the publication lock.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> execute_image(
        attachments::Operation operation) const;
    // The identity check of image transfers: refused at once while the view
    // says "unauthorized"; otherwise `authenticate` (a revocation recorded as
    // the status "unauthorized") and the image-access rule.
    torvi::platform::Task<std::expected<void, ClientError>> image_authenticate() const;
    // The reply of an image upload or download, passed on for 2xx; otherwise
    // the sentence of its status (401 recorded as "unauthorized", 403 after
    // a new identity check, 404 and 405 by the body's "not_found" code).
    torvi::platform::Task<std::expected<torvi::platform::HttpResponse, ClientError>>
    check_image_response(torvi::platform::HttpResponse reply) const;
    // The normalised PNG of one image of one feedback version: from the
    // image cache when its metadata still holds, else downloaded under the
    // transfer lock, checked and cached. Offline, only a cached image is
    // served.
    torvi::platform::Task<std::expected<std::string, ClientError>> feedback_image(
        std::string task_id, std::string feedback_id, std::int64_t feedback_version,
        std::string image_id) const;

    // Takes the cache lock. When a statement has found the file damaged since, the file is
    // first replaced (`replaced_cache`) and the new master view published; a replacement that
    // fails is tried again by `retry`.
    CacheGuard lock_cache() const;
    // How many times the cache was replaced while this coordinator ran. Takes the cache lock.
    std::uint64_t cache_replacements() const;

    // Saves the view as the new master view (see `torvi_client::save`) and,
    // once it is committed, publishes it. A failed save publishes nothing.
    std::expected<void, ClientError> save(CacheGuard& cache, ClientView view,
                                          std::span<const AppliedEvent> events = {},
                                          const RefreshMarks& marks = {},
                                          const SaveStep& first_step = {}) const;

    // Publishes the master view as it stands, after a change without a save.
    void publish(const CacheGuard& cache) const;

    // The JSON value of a reply, or the sentence of its status: 401 and 403
    // revoked access, 3xx redirects refused, 2xx the body, 409 a conflict,
    // other 4xx a rejection, anything else unreachable. Only a 2xx body is
    // read, at most `kResponseLimit` bytes whatever the Content-Length says;
    // it must hold one JSON value (nested at most 128 deep). Holds no lock.
    static torvi::platform::Task<std::expected<nlohmann::json, ClientError>> response(
        torvi::platform::HttpResponse reply);

    // Records a failure: its sentence becomes the error text, under the
    // status word its sentence maps to ("error" for the cache and
    // unsupported-data sentences, "unauthorized" for revoked access,
    // "offline" for any other).
    void network_error(const ClientError& error) const;

    // Sets the connection status and error text (none clears it, or shows
    // the sentence of a replaced cache, `replaced_cache`) in the
    // master view and publishes it; the saved copy is not written. Once the
    // view says "unauthorized", only another "unauthorized" passes; each one
    // clears the role and, best effort, the cached release and review
    // queries and the image cache. Takes the cache lock.
    void status(std::string_view word, std::optional<std::string_view> sentence) const;

    // Fetches the service's snapshot and installs it: a snapshot older than
    // the view is dropped as a success; otherwise the counters, versions and
    // lists are taken over, checked, saved with their refresh marks and
    // published. The cache lock is taken only once the reply is read.
    torvi::platform::Task<std::expected<void, ClientError>> snapshot() const;

    // Applies one event of the stream (null when the frame carried none), as
    // `apply_events` of that one event.
    std::expected<void, ClientError> apply(const nlohmann::json& event) const;

    // Applies events in cursor order on one copy of the view, under the cache
    // lock: an event at or below the cursor is skipped; a replayed id (in the
    // file or earlier in the run) or a gap asks for a snapshot. The events
    // applied before the first failure are saved in one transaction, with
    // their ids, and published; then that failure is returned.
    std::expected<void, ClientError> apply_events(std::vector<nlohmann::json> events) const;

    // Checks the device's identity with the service: the identity reply must
    // name this profile's workspace, user and device. Success sets the view's
    // role and workspace name; a mismatch empties the view's workspace rows
    // and local journals (the file keeps them) and fails with the
    // revoked-access sentence. Neither is published. Holds no lock across the
    // exchange.
    torvi::platform::Task<std::expected<void, ClientError>> authenticate() const;

    // Starts the sync worker on the calling thread's runtime unless one is
    // running or the view says "unauthorized"; returns at once. Call on a
    // runtime thread.
    void start() const;

    // Puts the rejected comments back in the queue, publishes the view,
    // starts the worker and wakes its flush; nothing once access was revoked.
    // A cache failure is shown as the status "error" and starts nothing.
    void retry() const;

    // The worker's body: cycles until revoked access, unsupported data or a
    // cache failure, pausing between them.
    torvi::platform::Task<void> run() const;

    // One cycle, from the identity check to the end of the stream; the result
    // is the sentence that ended it.
    torvi::platform::Task<ClientError> connected(WorkerState& state) const;

    // Queues a comment on a cached task in the outbox under a new lower-case version-4
    // operation id, or under `operation_id` when given (see `add_feedback_with_id`).
    std::expected<SharedView, ClientError> add_feedback(
        std::string_view task_id, std::string_view body,
        std::optional<std::string> operation_id = std::nullopt) const;
    // Queues a comment under that operation id: the body checked as user text, both ids as
    // UUIDs, then under the cache lock the reuse of the id (the same task and body, queued or
    // receipted, answer the current view with nothing written), the task looked up by its
    // exact id text with its version, the outbox limit, and the row inserted as pending. The
    // view's pending list is reloaded and published, the flush woken, and the view answered.
    // A row once inserted stays for the next flush whatever fails after.
    std::expected<SharedView, ClientError> add_feedback_with_id(std::string_view task_id,
                                                                std::string_view body,
                                                                std::string_view operation_id) const;
    // Sends the pending comments in queue order, one POST each under its operation id as the
    // "Idempotency-Key". An unreachable service or revoked access stops the flush with the row
    // and every later one pending; another rejection marks the row failed and goes on; an
    // acceptance records the receipt and saves the view. An accepted row stays pending, and
    // is sent again by every flush, until a save finds its feedback row in the view. Runs on
    // the sync worker's task only, so two flushes never overlap.
    torvi::platform::Task<std::expected<void, ClientError>> flush() const;

    // Creates one task through the single-row journal: the request checked, the creation
    // lock tried (held to the end), the status "online" required, then under the cache lock
    // the request saved (an earlier different one refuses it) and shown as pending; the POST
    // under the journal's request id as "Idempotency-Key" (skipped once the service's task id
    // is recorded), the snapshot, and the row cleared once the new task is in the view. A
    // coded rejection clears the row; every other failure keeps it for a retry of the same
    // request.
    torvi::platform::Task<std::expected<TaskCreationReceipt, ClientError>>
    create_task_from_request(torvi_tasks::lifecycle::TaskCreate request) const;
    // A plain task for this profile's own user, from a title alone; the view after it.
    torvi::platform::Task<std::expected<SharedView, ClientError>> create_task(
        std::string title) const;
    // The JSON value of an error reply's body, at most ERROR_BODY_LIMIT bytes of it: null over the
    // limit or when it is not JSON; a broken or timed-out read parses what arrived. Never
    // fails.
    static torvi::platform::Task<nlohmann::json> response_error_body(
        torvi::platform::HttpResponse reply);

    // Records a task edit in the journal and sends it: the edit checked (its code is the
    // failure), the task id and the operation id (a new one when none) made canonical, the
    // task edit lock tried and held to the end, then under the cache lock a saved edit of that
    // id reused when its task and request text are the same (refused otherwise) or a new
    // pending one recorded while fewer than ten are pending. The result is the saved edit's
    // value form after the attempt: an unsuccessful send is an answer, not a failure.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> update_task(
        std::string task_id, torvi_tasks::lifecycle::TaskEdit edit,
        std::optional<std::string> operation_id = std::nullopt) const;
    // Sends the saved edit of exactly that id again (settled ones are answered as stored).
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> retry_task_edit(
        std::string operation_id) const;
    // A page of saved edits, newest first, before the rowid `before` (at least 1). Takes the
    // cache lock only; may run while an edit is being sent.
    std::expected<nlohmann::json, ClientError> task_edit_operations_page(
        std::optional<std::int64_t> before) const;
    // Runs one saved edit: a settled one is answered as stored; otherwise it is sent, its
    // outcome persisted before it is answered, and a confirmation followed by a snapshot
    // whose outcome is ignored. The caller holds the task edit lock, not the cache lock.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> execute_task_edit(
        lifecycle::Operation operation) const;
    // The identity check, then the edit's POST under its operation id as "Idempotency-Key":
    // a 2xx reply's value, or how the attempt failed. Holds no lock across the exchange.
    torvi::platform::Task<std::expected<nlohmann::json, lifecycle::SendFailure>> send_task_edit(
        const lifecycle::Operation& operation) const;

    // Reads the workspace's members or one exact task revision: the query made canonical,
    // the identity checked, the GET sent, its reply checked and stored as the newest cached
    // reply of that query. Answers the `CachedQueryResult` value; when the service cannot be
    // reached the answer is the cached reply (null when none), marked stale. Takes no
    // operation lock; the cache lock only around the cache read and the store.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> task_query(
        torvi_tasks::lifecycle::TaskQuery query) const;
    // The stale answer of a canonical query served because of `sentence`: under the cache
    // lock, refused once access was revoked.
    std::expected<nlohmann::json, ClientError> cached_task_query(
        const torvi_tasks::lifecycle::TaskQuery& query, std::string_view sentence) const;

    // Release changes (torvi_client/releases/journal.h and execution.h). A change is made
    // canonical (its code is the failure, with nothing locked or written), its identity (any
    // UUID spelling) made canonical, the release lock tried and held to the end; then under
    // the cache lock the saved operation of the identity, or of the same request text, is
    // reused (a different request refuses it) or a new pending one recorded while fewer than
    // ten are pending; then it is executed. The answer is the operation's value form, or the
    // sentence of its failure once written to the row.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>>
    mutate_release_with_operation_id(torvi_tasks::releases::ReleaseMutation request,
                                     std::optional<std::string> operation_id = std::nullopt) const;
    // Executes the saved operation of that identity again, whatever its state.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> retry_release_operation(
        std::string operation_id) const;
    // The service's preview of an import; nothing is written or locked.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> preview_release(
        torvi_tasks::releases::ReleaseMutation request) const;
    // The `CachedQueryResult` value of a canonical query: the checked reply, cached with the
    // revision read before the fetch and stale when the revision moved meanwhile; when the
    // service cannot be reached, the cached reply checked again (null when none), stale.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> release_query(
        torvi_tasks::releases::ReleaseQuery query) const;
    // The stale answer of a canonical release query served because of `sentence`: under the
    // cache lock, refused once access was revoked; the cached reply checked again, or null.
    std::expected<nlohmann::json, ClientError> cached_release_query(
        const torvi_tasks::releases::ReleaseQuery& query, std::string_view sentence) const;
    // Every pending operation and the newest 50 settled ones, oldest first.
    std::expected<nlohmann::json, ClientError> release_operations() const;
    // The saved operation of that identity (any UUID spelling), or null.
    std::expected<nlohmann::json, ClientError> release_operation(
        std::string_view operation_id) const;
    // {"next_before", "operations"}: newest first, before the rowid `before`, of one release
    // when given (by request or receipt), within 20 rows and 491,520 bytes of text.
    std::expected<nlohmann::json, ClientError> release_operations_page(
        std::optional<std::int64_t> before, std::optional<std::string_view> release_id) const;

    // Task imports (torvi_client/imports/journal.h and checks.h). Every saved import as its
    // value form, oldest first.
    std::expected<nlohmann::json, ClientError> task_imports() const;
    // Marks the import failed with the sentence while it is pending; publishes nothing.
    std::expected<void, ClientError> fail_import(std::string_view import_id,
                                                 std::string_view sentence) const;
    // The batch's rules (a broken rule's code is the failure), the bindings against the batch,
    // then under the cache lock against the stored and pending mappings. Locks no operation,
    // checks no access and sends nothing.
    std::expected<void, ClientError> validate_import_mapping(
        const torvi_tasks::ImportRequest& request, const imports::Bindings& bindings) const;
    // The service's preview of the batch, as received once it passes its checks; nothing is
    // saved or locked. A revocation met on the way is recorded as "unauthorized".
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> preview_import(
        torvi_tasks::ImportRequest request) const;
    // Saves the batch with its bindings (or finds the saved import of the identical batch and
    // bindings, in any state) under the import lock tried and held to the end, and executes it.
    // The answer is the confirmed import's value form; a failure is its sentence (a broken
    // rule's code), recorded on the row while it is pending.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> import_tasks(
        torvi_tasks::ImportRequest request, imports::Bindings bindings) const;
    // Executes the saved import of exactly that id again.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> retry_import(
        std::string import_id) const;
    // A failed import answers its stored sentence, a confirmed one its value form, both unsent;
    // a pending one is confirmed and a failure written to its row. A cache failure once the
    // service may hold the import answers it pending, its error the cache's sentence. The caller
    // holds the import lock, not the cache lock.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> execute_import(
        imports::ImportJournal journal) const;
    // The identity check, the POST under the import id as "Idempotency-Key" (skipped once the
    // receipt is stored), the receipt checked and stored, the snapshot, and under the cache lock
    // the workspace state checked, the bindings stored and the import confirmed in one
    // transaction, then one view published. A rejection marks the import failed. `journal`
    // takes the receipt and the confirmation; it must outlive the call. `sent` is set once the
    // POST is made and cleared by a rejection: whether the service may hold the import.
    torvi::platform::Task<std::expected<nlohmann::json, ClientError>> confirm_import(
        imports::ImportJournal& journal, bool& sent) const;

    // Connector calls (torvi_client/connector/). Each holds no lock across its request and
    // publishes nothing. The POST: a key of 1 to 128 visible ASCII bytes (else `Rejected`,
    // before anything else), refused `Unauthorized` while the view says "unauthorized", then
    // sent with the bearer token, the key and the body (its keys sorted). No reply, 408, 429,
    // 5xx and a 2xx body that broke off are `Unavailable`; a 2xx body over the limit or not
    // JSON `Rejected`; 409 `Stale`; 401 re-checks the identity (revoked: recorded and
    // `Unauthorized`; confirmed: `Rejected`; not checked: `Unavailable`); every other status
    // `Rejected`.
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>> connector_post(
        std::string path, std::string idempotency_key, nlohmann::json body) const;
    // The typed calls: the path's identifier checked as a UUID (nothing sent otherwise) and put
    // into the path as one segment, the body's value form posted with the caller's key.
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    register_session(std::string idempotency_key, connector::RegisterSession body) const;
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>> bind_session(
        std::string task_id, std::string idempotency_key, connector::BindSession body) const;
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    bind_group_session(std::string group_id, std::string idempotency_key,
                       torvi_tasks::groups::BindGroupSession body) const;
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    record_delivery_receipt(std::string delivery_id, std::string idempotency_key,
                            connector::DeliveryReceipt body) const;
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    record_group_delivery_receipt(std::string delivery_id, std::string idempotency_key,
                                  connector::DeliveryReceipt body) const;
    // One page of a group binding's context: GET "groups/{group}/context" with binding_id and
    // generation, then after_task_id and plan_version when given; no key, and the connection
    // status is not read first. A 2xx body is returned unchecked (one that does not read is
    // `Unavailable`), 409 is `Stale`, no reply, 408, 429 and 5xx `Unavailable`, every other
    // status `Unauthorized`; nothing is reported to the coordinator.
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    group_context_page(std::string group_id, std::string binding_id, std::int64_t generation,
                       std::optional<std::string> after_task_id = std::nullopt,
                       std::optional<std::int64_t> plan_version = std::nullopt) const;

    // Group messages (torvi_client/groups/journal.h): the message checked, then under the
    // cache lock the saved row of that identity reused (the same request text) or a new pending
    // one saved while at most 99 are unconfirmed; then sent as `retry_group_feedback`. Every
    // refusal is the group sentence, `Unauthorized` for revoked access, else `Rejected`.
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    publish_group_feedback(std::string operation_id,
                           torvi_tasks::groups::GroupFeedback request) const;
    // Sends the saved pending message under its identity and writes the outcome to the row
    // while it is still pending; a settled one is answered as saved. The answer is the saved
    // object afterwards: a failed send is an answer, not a failure.
    torvi::platform::Task<std::expected<nlohmann::json, connector::CommandFailure>>
    retry_group_feedback(std::string operation_id) const;
    // Every saved message, oldest first.
    std::expected<nlohmann::json, ClientError> group_feedback_operations() const;

    // Stops the sync worker: raises the stop signal, waits for a running worker to end (at once
    // without one), then shows the connection "offline" unless it is "unauthorized".
    torvi::platform::Task<void> stop() const;

    // The shared state, for the coordinator's features.
    Inner& inner() const { return *inner_; }

  private:
    explicit Coordinator(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    // Puts a fresh cache in place of the damaged one behind the held lock and publishes its
    // view; on failure the old connection stays and `replacement_failed` is set.
    void replace_damaged_cache(CacheGuard& cache) const;
    std::shared_ptr<Inner> inner_;
};

}  // namespace torvi_client
