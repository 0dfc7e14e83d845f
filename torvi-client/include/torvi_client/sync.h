#pragma once
// The sync worker's constants and the state one worker keeps from cycle to
// cycle. Constants and a plain value; the state belongs to the worker's own
// task.

#include <chrono>
#include <cstddef>

#include "torvi/platform/websocket_client.h"

namespace torvi_client {

// Opening the stream: the connection and the WebSocket handshake together.
inline constexpr std::chrono::milliseconds kStreamConnectTimeout{10'000};
// The largest message and frame of the stream, and its buffers' size.
inline constexpr std::size_t kStreamFrameLimit = 131'072;
// The longest wait for the next stream frame.
inline constexpr std::chrono::milliseconds kStreamIdleTimeout{35'000};
// The pause between cycles; a queued comment cuts it short.
inline constexpr std::chrono::milliseconds kReconnectDelay{2'000};
// The most "event" frames applied in one save when a backlog is queued.
inline constexpr std::size_t kEventBatchLimit = 64;

// The stream's settings with the constants above, plain WebSocket on loopback
// only, and the public roots built into the executable.
torvi::platform::WebSocketSettings stream_settings();

// Kept by one worker for its life; a new worker starts afresh.
struct WorkerState {
    // The subscribe frame offers release planning.
    bool offer_release_planning = true;
    // The subscribe frame offers code review (and review decisions).
    bool offer_code_review = true;
    // The next cycle also takes a snapshot when the cached state is incomplete.
    bool check_refresh = true;
    // The last stream ended on an event above the frame limit: the service
    // would send it again from the same cursor, so the next cycle takes a
    // snapshot, which moves the cursor past it.
    bool snapshot_after_oversize = false;
};

}  // namespace torvi_client
