#pragma once
// The pages of the shell benchmarks and their bare-window baselines. The shell's pages call
// through the window's shim; the bare pages post on their own channel.

namespace torvi::bench {

inline constexpr const char* shell_first_script =
    "(async () => { await window.__TORVI__.invoke(\"get_state\", {});"
    " await window.__TORVI__.invoke(\"frontend_ready\", {}); })();";

// Times 2,000 sequential calls of `call` and reports {"median_us", "p99_us", "mean_us"} through
// `report` (the mean from the whole loop, in case the page clock is coarse).
inline constexpr const char* round_trip_body =
    "const count = 2000; const times = []; const first = performance.now();"
    "for (let i = 0; i < count; i++) { const start = performance.now(); await call();"
    " times.push((performance.now() - start) * 1000); }"
    "const mean = (performance.now() - first) * 1000 / count;"
    "times.sort((a, b) => a - b);"
    "await report({ median_us: Math.round(times[Math.floor(count / 2)]),"
    " p99_us: Math.round(times[Math.floor(count * 0.99)]), mean_us: Math.round(mean) });";

inline constexpr const char* shell_round_trip_prefix =
    "(async () => { const call = () => window.__TORVI__.invoke(\"get_state\", {});"
    " const report = (result) => window.__TORVI__.invoke(\"bench_result\", result);";

inline constexpr const char* bare_round_trip_prefix =
    "(async () => { const channel = window.webkit.messageHandlers.bench;"
    " const call = async () => JSON.parse(await channel.postMessage(\"get_state\"));"
    " const report = (result) => channel.postMessage(JSON.stringify(result));";

inline constexpr const char* round_trip_suffix = "})();";

// The bare window's page of the same first calls: `get_state` answered with the default view's
// text, then `frontend_ready`.
inline constexpr const char* bare_first_script =
    "(async () => { const channel = window.webkit.messageHandlers.bench;"
    " JSON.parse(await channel.postMessage(\"get_state\"));"
    " await channel.postMessage(\"frontend_ready\"); })();";

// What the bare window answers each message with: a JSON text of the default view's size (the
// shell's answer to `get_state` without a connection).
inline constexpr const char* default_view_text =
    "{\"connection\":\"disconnected\",\"server_url\":null,\"workspace_id\":null,\"user_id\":null,"
    "\"device_id\":null,\"role\":null,\"workspace_name\":null,\"cursor\":0,\"release_revision\":0,"
    "\"task_lifecycle_version\":0,\"task_planning_version\":0,\"review_decision_version\":0,"
    "\"review_revision\":0,\"group_connection_version\":0,\"group_bindings\":[],\"group_feedback\":"
    "[],\"group_deliveries\":[],\"error\":null,\"tasks\":[],\"sessions\":[],\"bindings\":[],"
    "\"feedback\":[],\"deliveries\":[],\"pending\":[],\"feedback_receipts\":[],\"pending_task_"
    "creation\":null,\"local_task_worktrees\":{}}";

}  // namespace torvi::bench
