/*
 * Serves a workspace's events to each connected client: it reads one subscribe message, confirms
 * or refuses it, then polls for queued frames, new events and changed settings. The settings and
 * the list of sessions share one mutex, while each session has its own for its queue and its gone
 * flag. Setters and pushes only store something under these locks; the serving coroutine does the
 * writing. A second coroutine per stream keeps reading, so that a client that leaves is noticed.
 */
#include "workspace_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace torvi::testing {

using nlohmann::json;

namespace {

// How often an open stream looks for new events and knobs.
constexpr std::chrono::milliseconds kPoll{2};

std::string event_frame(const json& event) {
    return json{{"type", "event"}, {"event", event}}.dump();
}

}  // namespace

WorkspaceStream::WorkspaceStream(StreamSource source, std::int64_t seed_cursor,
                                 const json& settings)
    : source_(std::move(source)), seed_cursor_(seed_cursor) {
    // Without settings in the seed, the defaults of Settings stay in force.
    if (settings.is_null()) return;
    if (!settings.is_object()) throw std::invalid_argument("the seed's stream is not an object");
    settings_.heartbeat = std::chrono::milliseconds(settings.value("heartbeat_ms", 30000));
    settings_.legacy = settings.value("legacy", 0);
    settings_.log_window = settings.value("log_window", std::int64_t{1000});
    if (settings_.legacy < 0 || settings_.legacy > 3)
        throw std::invalid_argument("the stream's legacy level is not 0 to 3");
}

// Returns a copy, so that callers hold no lock while they await.
WorkspaceStream::Settings WorkspaceStream::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// A bad token gets 401 even when a refusal status is set. Otherwise that status decides: 0 accepts
// the upgrade and a negative one leaves it unanswered.
int WorkspaceStream::admit(const RecordedRequest& request) {
    if (!source_.authorized(request.header("Authorization").value_or(""))) return 401;
    return settings().refuse_status;
}

asio::awaitable<void> WorkspaceStream::serve(std::shared_ptr<StreamConnection> connection) {
    auto first = co_await connection->read_text();
    if (!first) co_return;
    Settings knobs = settings();
    {
        std::lock_guard lock(mutex_);
        // The extra frame before the confirmation is used once. This stream has it in its own copy
        // of the settings, and it is spent even if the subscription is refused below.
        settings_.before.clear();
    }

    const json subscribe = json::parse(*first, nullptr, false);
    const bool readable = subscribe.is_object() &&
                          subscribe.value("type", json()) == "subscribe" &&
                          subscribe.value("workspace_id", json()) == source_.workspace_id() &&
                          subscribe.contains("after") && subscribe["after"].is_number_integer();
    // The levels add up: 1 refuses a subscription that has "code_review", 2 also one with
    // "release_planning", and 3 refuses all of them.
    const bool refused =
        readable && (knobs.legacy >= 3 || (knobs.legacy >= 1 && subscribe.contains("code_review")) ||
                     (knobs.legacy >= 2 && subscribe.contains("release_planning")));
    if (!readable || refused) {
        co_await connection->write_text(R"({"code":"invalid_subscription","type":"error"})");
        co_await connection->close();
        co_return;
    }
    // The cursor of the last event the client has; only later events are sent.
    std::int64_t sent = subscribe["after"].get<std::int64_t>();

    auto session = std::make_shared<Session>();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
        // The list holds weak pointers, so a finished stream's session dies with its coroutines
        // and is swept out by a later subscription. Frames pushed from here on wait in the queue
        // until the loop below.
        sessions_.push_back(session);
    }
    // Reads (and records) the client's later frames until it goes.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<StreamConnection> c, std::shared_ptr<Session> s) -> asio::awaitable<void> {
            // Both pointers are parameters, so this coroutine's frame keeps the connection and
            // session alive even after serve has returned.
            while (co_await c->read_text()) {
            }
            std::lock_guard lock(s->mutex);
            s->gone = true;
        }(connection, session),
        asio::detached);
    auto gone = [&] {
        std::lock_guard lock(session->mutex);
        return session->gone;
    };

    if (knobs.before == "heartbeat") {
        if (!co_await connection->write_text(R"({"type":"heartbeat"})")) co_return;
    } else if (knobs.before == "event") {
        // Sends the first pending event, or a made-up one at the next cursor if there is none. The
        // position does not move, so a real event is sent again after the confirmation.
        const std::vector<json> events = source_.events_after(sent);
        json event = events.empty() ? json{{"type", "task.updated"}, {"cursor", sent + 1}}
                                    : events.front();
        if (!co_await connection->write_text(event_frame(event))) co_return;
    }

    // The oldest position still served. With a seed cursor of 10, a current cursor of 1500 and a
    // window of 1000 it is 500: a client at 499 must resync, one at 500 is subscribed.
    const std::int64_t floor = std::max(seed_cursor_, source_.cursor() - knobs.log_window);
    bool subscribed = false;
    if (knobs.silent) {
        // Nothing until a knob changes or the client goes.
    } else if (sent < floor) {
        // The connection stays open unsubscribed, so the loop sends it pushed frames but no events
        // or heartbeats.
        if (!co_await connection->write_text(R"({"type":"resync_required"})")) co_return;
    } else {
        const json confirmed{{"type", "subscribed"}, {"workspace_id", source_.workspace_id()}};
        if (!co_await connection->write_text(confirmed.dump())) co_return;
        subscribed = true;
    }

    auto last_heartbeat = std::chrono::steady_clock::now();
    while (!gone()) {
        std::vector<std::optional<std::string>> outgoing;
        {
            std::lock_guard lock(session->mutex);
            // Emptied by a swap so that the lock is not held during the writes; frames pushed
            // meanwhile go out in the next round.
            outgoing.swap(session->outgoing);
        }
        for (auto& frame : outgoing) {
            // An empty entry asks for a close. Frames queued before it have been written, later
            // ones are dropped.
            if (!frame) {
                co_await connection->close();
                co_return;
            }
            if (!co_await connection->write_text(std::move(*frame))) co_return;
        }
        // Read afresh each round, so a changed heartbeat or silence takes effect on an open
        // stream.
        knobs = settings();
        if (subscribed && !knobs.silent) {
            for (const json& event : source_.events_after(sent)) {
                if (!co_await connection->write_text(event_frame(event))) co_return;
                // Moved after each successful write; an event without a cursor leaves it where it
                // was.
                sent = event.value("cursor", sent);
            }
            // Measured from the last heartbeat, not the last frame, so a busy stream still gets
            // them.
            if (std::chrono::steady_clock::now() - last_heartbeat >= knobs.heartbeat) {
                if (!co_await connection->write_text(R"({"type":"heartbeat"})")) co_return;
                last_heartbeat = std::chrono::steady_clock::now();
            }
        } else {
            // Restarts the interval, so the end of a silence does not set off an overdue
            // heartbeat.
            last_heartbeat = std::chrono::steady_clock::now();
        }
        co_await pause(kPoll);
    }
}

void WorkspaceStream::heartbeat_every(std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    settings_.heartbeat = every;
}

void WorkspaceStream::legacy(int level) {
    std::lock_guard lock(mutex_);
    settings_.legacy = level;
}

void WorkspaceStream::log_window(std::int64_t events) {
    std::lock_guard lock(mutex_);
    settings_.log_window = events;
}

void WorkspaceStream::refuse_upgrade(int status) {
    std::lock_guard lock(mutex_);
    settings_.refuse_status = status;
}

void WorkspaceStream::before_subscribed(std::string type) {
    std::lock_guard lock(mutex_);
    settings_.before = std::move(type);
}

void WorkspaceStream::silence(bool silent) {
    std::lock_guard lock(mutex_);
    settings_.silent = silent;
}

// Takes the list's mutex and then each session's; the other code here holds one at a time, so the
// two cannot deadlock. Every live session gets its own copy.
void WorkspaceStream::push(std::optional<std::string> frame) {
    std::lock_guard lock(mutex_);
    for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) {
            std::lock_guard inner(session->mutex);
            session->outgoing.push_back(frame);
        }
    }
}

// The frame goes out as given, without the event wrapper, and reaches silenced and unsubscribed
// streams too.
void WorkspaceStream::send_all(json frame) { push(frame.dump()); }

void WorkspaceStream::close_all() { push(std::nullopt); }

}  // namespace torvi::testing
