#pragma once
// The page both first-command programs load: its script calls one command at once.

namespace torvi::bench {

inline constexpr const char* page_html =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title>"
    "<script src=\"/first.js\"></script></head><body></body></html>";

// The layer's page calls through its shim; the bare window posts on its own channel.
inline constexpr const char* layer_script = "window.__TORVI__.invoke(\"frontend_ready\", {});";
inline constexpr const char* bare_script =
    "window.webkit.messageHandlers.bench.postMessage(\"frontend_ready\");";

}  // namespace torvi::bench
