// The identity check and the sync worker: its start, retry and cycles over
// the event stream.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "torvi/json/parse.h"
#include "torvi/platform/first_of.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/websocket_client.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::StreamItem;
using torvi::platform::Task;
using torvi::platform::WebSocketStream;

// Compared with `size()`, so it counts bytes: a name in a non-Latin script reaches it with fewer
// characters.
constexpr std::size_t kWorkspaceNameLimit = 120;

// A missing member, a value that is not a string and a different string all give false, so a
// malformed object looks the same as a mismatch.
bool is_text(const json& object, const char* name, const std::string& expected) {
    if (!object.is_object()) return false;
    auto found = object.find(name);
    return found != object.end() && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
}

// Any other role, or none, leaves the result empty instead of passing unknown text on to the view.
std::optional<std::string> role_of(const json& identity) {
    for (const char* role : {"member", "owner"})
        if (is_text(identity, "role", role)) return std::string(role);
    return std::nullopt;
}

std::optional<std::string> workspace_name_of(const json& identity) {
    auto found = identity.find("workspace_name");
    if (found == identity.end() || !found->is_string()) return std::nullopt;
    const std::string& name = found->get_ref<const std::string&>();
    // A longer name is dropped whole and not cut: 120 bytes pass, 121 give no name.
    if (name.size() > kWorkspaceNameLimit) return std::nullopt;
    return name;
}

// Asks the service who the token belongs to and accepts only if workspace, user and device all
// match the profile. A failed request returns before the view is touched, so cached content stays
// on show while the service is unreachable.
Task<std::expected<void, ClientError>> check_identity(Coordinator self) {
    Inner& inner = self.inner();
    torvi::platform::HttpRequest request;
    request.url = self.url("identity");
    request.headers = {{"Authorization", "Bearer " + inner.profile.token}};
    auto reply = co_await inner.http_client.send(std::move(request));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto body = co_await Coordinator::response(std::move(*reply));
    if (!body) co_return std::unexpected(body.error());
    const json& identity = *body;
    const Profile& profile = inner.profile;

    // Locked only after the last `co_await`, so the lock is not held while the coroutine is
    // suspended.
    CacheGuard cache = self.lock_cache();
    // A published view is never edited: it is copied, changed and swapped in whole, so readers
    // holding the old pointer keep a consistent one.
    ClientView view = *cache->view;
    if (is_text(identity, "workspace_id", profile.workspace_id) &&
        is_text(identity, "user_id", profile.user_id) &&
        is_text(identity, "device_id", profile.device_id)) {
        view.role = role_of(identity);
        view.workspace_name = workspace_name_of(identity);
        cache->view = std::make_shared<const ClientView>(std::move(view));
        co_return std::expected<void, ClientError>{};
    }
    // Another device's identity: nothing of this workspace stays on show. The
    // file keeps its rows; a later valid connection replaces them anyway.
    view.tasks.clear();
    view.sessions.clear();
    view.bindings.clear();
    view.feedback.clear();
    view.deliveries.clear();
    view.pending.clear();
    view.local_task_worktrees = {};
    view.role.reset();
    cache->view = std::make_shared<const ClientView>(std::move(view));
    co_return failure(sentences::access_revoked);
}

// Endings that `run_worker` does not retry. A cache failure gets this far only if the cache was
// not replaced during the cycle; other sentences lead to another attempt.
bool ends_worker(const std::string& sentence) {
    return sentence == sentences::access_revoked || sentence == sentences::unsupported_data ||
           is_cache_failure(sentence);
}

// The snapshot decision of a cycle, under the cache lock.
std::expected<bool, ClientError> snapshot_needed(const Coordinator& self,
                                                 const WorkerState& state) {
    CacheGuard cache = self.lock_cache();
    auto select =
        cache->database.prepare("SELECT version FROM cache_refresh WHERE name='feedback_chronology'");
    if (!select) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // Columns may be read only when the step gave a row, hence the order of the tests.
    const bool marked = *row && !select->is_null(0) && select->integer(0) >= 1;
    // These two reasons hold even when `check_refresh` is off.
    if (!cache->refreshed || state.snapshot_after_oversize) return true;
    if (!state.check_refresh) return false;
    const ClientView& view = *cache->view;
    // With the marker present and all four versions non-zero no snapshot is taken; a single zero,
    // say in `task_planning_version`, is enough to ask for one.
    return !marked || view.task_lifecycle_version == 0 || view.task_planning_version == 0 ||
           view.review_decision_version == 0 || view.group_connection_version == 0;
}

// "wss" for an "https" origin, "ws" otherwise, and the stream's path.
std::optional<std::string> stream_url(const std::string& origin) {
    const auto colon = origin.find("://");
    // Position 0 would mean an empty scheme.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string scheme = origin.substr(0, colon);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    const std::string rest = origin.substr(colon + 3);
    // The origin must be bare, because the path is appended below. For an `https` origin the colon
    // is at 5 and the rest starts at 8; even a trailing slash there gives no address.
    if (rest.empty() || rest.find_first_of("/?#") != std::string::npos) return std::nullopt;
    return (scheme == "https" ? "wss://" : "ws://") + rest + "/v1/stream";
}

// A line break inside the token would end the header early, so control bytes other than tab are
// refused. The bytes are read as unsigned, since a signed byte above 127 would count as below 32.
bool header_value_allowed(std::string_view value) {
    for (unsigned char byte : value)
        if ((byte < 32 && byte != '\t') || byte == 127) return false;
    return true;
}

// Compact, members in sorted key order, capabilities only when offered.
std::string subscribe_frame(const ClientView& view, const WorkerState& state,
                            const std::string& workspace_id) {
    // The members are written by hand in sorted order, so a new one has to be inserted at its
    // place in the alphabet.
    std::string frame = "{\"after\":" + std::to_string(view.cursor);
    if (state.offer_code_review) frame += ",\"code_review\":true";
    if (view.group_connection_version != 0) frame += ",\"group_connections\":true";
    if (state.offer_release_planning) frame += ",\"release_planning\":true";
    // Depends on the code review offer too, so withdrawing that offer after a refusal withdraws
    // this one with it.
    if (state.offer_code_review && view.review_decision_version != 0)
        frame += ",\"review_decisions\":true";
    frame += ",\"type\":\"subscribe\",\"workspace_id\":";
    // Dumped through the JSON library so that quotes and backslashes in the identifier are
    // escaped.
    frame += json(workspace_id).dump();
    frame += '}';
    return frame;
}

// A text frame as a JSON value; none when it does not read.
std::optional<json> read_frame(const std::string& payload) {
    auto parsed = torvi::json::parse_nlohmann(payload);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Returns a reference into `frame`, which must outlive it, or a shared null, so that a missing
// member fails the callers' type checks like a wrong one.
const json& member_of(const json& frame, const char* name) {
    static const json null_value;
    auto found = frame.find(name);
    return found == frame.end() ? null_value : *found;
}

// One open stream of a cycle: the frame loop and its dispatch.
class StreamCycle {
  public:
    // The state belongs to `run_worker` and is held by reference: what this stream learns, such as
    // an oversized frame, steers the next cycle.
    StreamCycle(Coordinator self, WorkerState& state, WebSocketStream stream)
        : self_(std::move(self)), state_(state), stream_(std::move(stream)) {}

    // Handles one item at a time and returns only with the reason the stream ended. An item put
    // back by `apply_backlog` goes before anything new from the stream, which keeps the order of
    // arrival.
    Task<ClientError> follow() {
        for (;;) {
            std::optional<StreamItem> item = std::exchange(held_, std::nullopt);
            if (!item) {
                // Before the subscription is confirmed the wait ignores flush requests; `dispatch`
                // flushes once on confirmation to catch up.
                torvi::platform::Notify* wakeup = confirmed_ ? &self_.inner().flush_wakeup : nullptr;
                item = co_await stream_.next(wakeup);
            }
            std::optional<ClientError> ended = co_await take(std::move(*item));
            if (ended) co_return std::move(*ended);
        }
    }

  private:
    using Ending = std::optional<ClientError>;

    static Ending end(std::string_view sentence) { return ClientError(sentence); }

    // An empty result means the stream goes on; an error ends it and becomes the result of the
    // cycle.
    Task<Ending> take(StreamItem item) {
        switch (item.kind) {
            case StreamItem::Kind::woken: {
                auto flushed = co_await self_.flush();
                if (!flushed) co_return flushed.error();
                co_return std::nullopt;
            }
            case StreamItem::Kind::text:
                co_return co_await dispatch(item.payload);
            // The reader has answered the ping already.
            case StreamItem::Kind::ping:
            case StreamItem::Kind::pong:
                co_return std::nullopt;
            case StreamItem::Kind::too_large:
                // Makes the next cycle take a snapshot. Without it, that cycle could subscribe
                // after the same cursor and meet the same frame again.
                state_.snapshot_after_oversize = true;
                co_return end(sentences::service_unreachable);
            case StreamItem::Kind::binary:
            case StreamItem::Kind::closed:
            case StreamItem::Kind::read_failed:
            case StreamItem::Kind::idle_expired:
                co_return end(sentences::service_unreachable);
        }
        co_return end(sentences::service_unreachable);
    }

    // The snapshot a resynchronisation demands; the stream ends either way.
    Task<Ending> resynchronize() {
        auto installed = co_await self_.snapshot();
        if (!installed) co_return installed.error();
        // Success also ends the stream, since its subscription was made with the cursor from
        // before the snapshot; the next cycle subscribes with the new one.
        co_return end(sentences::resynchronize);
    }

    Task<Ending> dispatch(const std::string& payload) {
        const std::optional<json> frame = read_frame(payload);
        // Unlike an unreachable service, `unsupported_data` ends the worker and not just this
        // stream, and the same goes for the other uses below.
        if (!frame || !frame->is_object()) co_return end(sentences::unsupported_data);
        const json& type_member = member_of(*frame, "type");
        if (!type_member.is_string()) co_return end(sentences::unsupported_data);
        const std::string& type = type_member.get_ref<const std::string&>();
        const Inner& inner = self_.inner();

        if (type == "subscribed") {
            if (!is_text(*frame, "workspace_id", inner.profile.workspace_id))
                co_return end(sentences::unsupported_data);
            // Set before the flush, so later waits listen for flush requests and event frames are
            // accepted from now on.
            confirmed_ = true;
            self_.status("online", std::nullopt);
            auto flushed = co_await self_.flush();
            if (!flushed) co_return flushed.error();
            co_return std::nullopt;
        }
        if (type == "event") {
            if (!confirmed_) co_return end(sentences::unsupported_data);
            // The event is passed by reference into `frame`, which stays alive because this
            // coroutine waits for the call to finish.
            co_return co_await apply_backlog(member_of(*frame, "event"));
        }
        if (type == "heartbeat") {
            if (!confirmed_) co_return end(sentences::unsupported_data);
            co_return std::nullopt;
        }
        if (type == "resync_required") co_return co_await resynchronize();
        if (type == "error") {
            const json& code = member_of(*frame, "code");
            if (is_text(*frame, "code", "forbidden") || is_text(*frame, "code", "unauthorized"))
                co_return end(sentences::access_revoked);
            // Before confirmation this refusal is put down to an offered capability, and
            // `legacy_stream` makes the worker withdraw one. Once neither is offered there is
            // nothing left to withdraw, so it counts as an ordinary failure.
            if (code.is_string() && code.get_ref<const std::string&>() == "invalid_subscription" &&
                (state_.offer_release_planning || state_.offer_code_review))
                co_return end(confirmed_ ? sentences::service_unreachable
                                         : sentences::legacy_stream);
            co_return end(sentences::service_unreachable);
        }
        co_return end(sentences::unsupported_data);
    }

    // Applies the event with every further "event" frame already queued, in
    // one save; the first other item is dispatched next.
    Task<Ending> apply_backlog(const json& first) {
        std::vector<json> events{first};
        // The first event counts towards the limit, which bounds how much one save takes on.
        // `try_take` yields only what has already arrived, so a lone event is applied without
        // waiting for more.
        while (events.size() < kEventBatchLimit) {
            std::optional<StreamItem> queued = stream_.try_take();
            if (!queued) break;
            std::optional<json> frame;
            if (queued->kind == StreamItem::Kind::text) frame = read_frame(queued->payload);
            if (!frame || !is_text(*frame, "type", "event")) {
                // Text that does not parse, a closed stream or an oversized frame is held too, so
                // the events that came before it are saved before it can end the stream.
                held_ = std::move(queued);
                break;
            }
            events.push_back(member_of(*frame, "event"));
        }
        auto applied = self_.apply_events(std::move(events));
        if (applied) co_return std::nullopt;
        // Events that cannot be applied to the current cache lead to the same snapshot as a demand
        // from the server.
        if (applied.error().sentence() == sentences::resynchronize)
            co_return co_await resynchronize();
        co_return applied.error();
    }

    Coordinator self_;
    WorkerState& state_;
    WebSocketStream stream_;
    bool confirmed_ = false;
    std::optional<StreamItem> held_;
};

// One connection from start to end: authenticate, take a snapshot if needed, connect, subscribe,
// then follow the stream. There is no successful result; it returns the reason it ended, and
// `run_worker` decides what comes next.
Task<ClientError> run_cycle(Coordinator self, WorkerState& state) {
    auto identity = co_await self.authenticate();
    if (!identity) co_return identity.error();

    auto needed = snapshot_needed(self, state);
    if (!needed) co_return needed.error();
    if (*needed) {
        auto installed = co_await self.snapshot();
        if (!installed) co_return installed.error();
        // Cleared only once the snapshot is installed, so a failed attempt is repeated in the next
        // cycle.
        state.snapshot_after_oversize = false;
    }

    const Inner& inner = self.inner();
    auto url = stream_url(inner.profile.server_url);
    const std::string authorization = "Bearer " + inner.profile.token;
    // Both values come from the profile, so trying again would not help, and this sentence ends
    // the worker.
    if (!url || !header_value_allowed(authorization)) co_return ClientError(sentences::unsupported_data);
    std::vector<torvi::platform::HttpHeader> headers{{"Authorization", authorization}};
    auto opened = co_await WebSocketStream::connect(std::move(*url), std::move(headers),
                                                    inner.stream_settings);
    if (!opened) {
        if (opened.error().kind == torvi::platform::WebSocketErrorKind::unauthorized)
            co_return ClientError(sentences::access_revoked);
        co_return ClientError(sentences::service_unreachable);
    }

    // The view is read after the snapshot step, so the frame carries the cursor that step
    // installed.
    std::string frame = subscribe_frame(*self.view(), state, inner.profile.workspace_id);
    if (!co_await opened->send_text(std::move(frame)))
        co_return ClientError(sentences::service_unreachable);
    StreamCycle cycle(self, state, std::move(*opened));
    // Awaited here and not handed back as a task, because `cycle` lives in this frame and `follow`
    // uses it to the end.
    co_return co_await cycle.follow();
}

// Runs cycles until one ends with a sentence that `ends_worker` accepts. The state lives here, so
// withdrawn offers and snapshot requests carry over from one connection to the next.
Task<void> run_worker(Coordinator self) {
    WorkerState state;
    Inner& inner = self.inner();
    for (;;) {
        // Read before the cycle, so a replacement made during it shows as a changed count.
        const std::uint64_t replacements = self.cache_replacements();
        self.status("connecting", std::nullopt);
        const ClientError ended = co_await self.connected(state);
        const std::string& sentence = ended.sentence();
        // A damaged cache found on the way was replaced by a fresh one: sync it from a snapshot.
        if (is_cache_failure(sentence) && self.cache_replacements() != replacements) continue;
        state.check_refresh = true;
        if (sentence == sentences::legacy_stream) {
            // One offer is withdrawn per refusal, code review first. If both were offered, the
            // second refusal drops release planning, and the third attempt offers neither.
            if (state.offer_code_review)
                state.offer_code_review = false;
            else
                state.offer_release_planning = false;
            // The new attempt starts at once, without a delay or a reported error, and zero
            // versions alone do not make it take a snapshot.
            state.check_refresh = false;
            continue;
        }
        // A snapshot was just taken or tried, so versions still at zero must not force another on
        // every reconnection.
        if (sentence == sentences::resynchronize) state.check_refresh = false;
        self.network_error(ended);
        // Other endings wait for the reconnect delay or a flush request, whichever comes first, so
        // `retry` can cut the wait short.
        if (ends_worker(sentence)) co_return;
        (void)co_await torvi::platform::first_of(torvi::platform::sleep_for(inner.reconnect_delay),
                                                 inner.flush_wakeup.wait());
    }
}

// The worker task: `run` until it ends or the stop signal is raised.
Task<void> worker_task(Coordinator self, torvi::platform::WatchReceiver<bool> stop) {
    // The receiver is a by-value parameter, so the coroutine's own frame keeps it alive while it
    // waits.
    auto stopped = [](torvi::platform::WatchReceiver<bool> signal) -> Task<void> {
        (void)co_await signal.wait_for([](const bool& raised) { return raised; });
    };
    (void)co_await torvi::platform::first_of(self.run(), stopped(std::move(stop)));
}

}  // namespace

torvi::platform::WebSocketSettings stream_settings() {
    torvi::platform::WebSocketSettings settings;
    settings.connect_timeout = kStreamConnectTimeout;
    settings.idle_timeout = kStreamIdleTimeout;
    settings.message_limit = kStreamFrameLimit;
    settings.allow_plain_loopback = true;
    settings.tls = torvi::platform::TlsSettings{.builtin_roots = true, .extra_roots_pem = {}};
    return settings;
}

Task<std::expected<void, ClientError>> Coordinator::authenticate() const {
    // The coroutine receives a copy of the coordinator, so it does not depend on this handle
    // staying alive.
    return check_identity(*this);
}

void Coordinator::start() const {
    // The slot stays locked until the new handle is stored, so two simultaneous calls cannot both
    // spawn a worker.
    auto slot = inner_->worker.lock();
    if (*slot && slot->value().valid() && !(*slot)->finished()) return;
    if (view()->connection == "unauthorized") return;
    // Lowers a signal left raised by an earlier `stop`; this comes before subscribing so that the
    // new worker does not see the old request.
    inner_->stop.send(false);
    auto stop = inner_->stop.subscribe();
    *slot = torvi::platform::spawn(worker_task(*this, std::move(stop)));
}

void Coordinator::retry() const {
    // A damaged cache whose replacement failed is tried again.
    inner_->cache.lock()->replacement_failed = false;
    if (view()->connection == "unauthorized") return;
    std::optional<ClientError> failed;
    {
        // The failure is carried out of this block in `failed`, so the cache lock is released
        // before `status` and `start` run.
        CacheGuard cache = lock_cache();
        sqlite::Database& database = cache->database;
        // Failed entries return to pending with their error cleared, then the list is loaded again
        // so that the view matches the table.
        if (!database.execute("UPDATE outbox SET state='pending',error=NULL WHERE state='failed'")) {
            failed = cache_failed().error();
        } else if (auto pending = load_pending(database)) {
            ClientView view = *cache->view;
            view.pending = std::move(*pending);
            cache->view = std::make_shared<const ClientView>(std::move(view));
            publish(cache);
        } else {
            failed = pending.error();
        }
    }
    if (failed) {
        status("error", failed->sentence());
        return;
    }
    start();
    // If a worker is already running, `start` changes nothing; this wakes it from its reconnect
    // wait, or makes a confirmed stream flush.
    inner_->flush_wakeup.notify();
}

Task<void> Coordinator::run() const {
    return run_worker(*this);
}

Task<ClientError> Coordinator::connected(WorkerState& state) const {
    return run_cycle(*this, state);
}

}  // namespace torvi_client
