#pragma once
// What the XTest benchmarks' interface windows share: the desktop layer's window with the real
// page from the context's resolver, the interface's start reads answered as the shell answers
// them, and a bench-only script from the asset origin that readies the page and reports where its
// fields lie, which the window prints for the driver. The product's page is unchanged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi::bench {

struct InterfaceWindow {
    // Names the application ("dev.torvi.bench.NAME"), its web data ("torvi-bench-NAME"), its
    // script ("/bench-NAME.js") and its messages ("bench-NAME-window: …").
    std::string name;
    // The page's script, run with `report(name, args)` (a command of the window) and
    // `until(check, step)` (a promise of what `check` first finds) defined before it. It reports
    // the fields' boxes as `bench_LINE`, which the window prints as a line "LINE {…}", and a
    // failure as `bench_failed` with its `reason`, which ends the window.
    std::string script;
    std::string line;
    // The `get_state` answer: the client view's text.
    std::function<std::string()> state;
    // Answers to the window's own commands, asked before the start reads: none where empty.
    std::function<std::optional<std::string>(std::string_view command, const nlohmann::json& arguments)> answer;
    // Where given, every asset request is answered with this page instead of the interface's.
    std::optional<std::string> page_instead;
};

// Runs the window until it is ended; GTK sees the program's options.
int run_interface_window(InterfaceWindow window, int argc, char** argv);

}  // namespace torvi::bench
