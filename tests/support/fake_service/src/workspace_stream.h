#pragma once
// The workspace model's event stream at "/v1/stream": the upgrade's checks, the subscribe
// frame's checks and refusals, the backlog after the cursor, new events as they are logged,
// heartbeats, and the knobs that make it misbehave. Internal to the fake service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service_state.h"

namespace torvi::testing {

// What the stream reads of the model; each call takes the model's own lock.
struct StreamSource {
    std::function<std::string()> workspace_id;
    // Whether the upgrade's "Authorization" value is accepted, by the workspace routes' rule.
    std::function<bool(const std::string&)> authorized;
    std::function<std::int64_t()> cursor;
    std::function<std::vector<nlohmann::json>(std::int64_t)> events_after;
};

class WorkspaceStream : public ModelStream {
public:
    // `settings` is the seed's "stream" object (may be null).
    WorkspaceStream(StreamSource source, std::int64_t seed_cursor, const nlohmann::json& settings);

    int admit(const RecordedRequest& request) override;
    asio::awaitable<void> serve(std::shared_ptr<StreamConnection> connection) override;

    void heartbeat_every(std::chrono::milliseconds every);
    void legacy(int level);
    void log_window(std::int64_t events);
    void refuse_upgrade(int status);
    // The next stream sends a frame of this type ("event" or "heartbeat") before "subscribed".
    void before_subscribed(std::string type);
    // While silent, open and new streams send nothing at all.
    void silence(bool silent);
    // To every open stream.
    void send_all(nlohmann::json frame);
    void close_all();

private:
    struct Session {
        std::mutex mutex;
        std::vector<std::optional<std::string>> outgoing;  // none: a close frame
        bool gone = false;
    };
    struct Settings {
        std::chrono::milliseconds heartbeat{30000};
        int legacy = 0;
        std::int64_t log_window = 1000;
        int refuse_status = 0;
        std::string before;
        bool silent = false;
    };

    Settings settings() const;
    void push(std::optional<std::string> frame);

    StreamSource source_;
    const std::int64_t seed_cursor_;
    mutable std::mutex mutex_;
    Settings settings_;
    std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace torvi::testing
