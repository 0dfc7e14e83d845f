#pragma once
// The resident memory of a window's processes, as the window soak and its floor read it: the
// window's own process and the WebKit web processes it started (through WebKit's sandbox, so
// not always its own children), from procfs. Any thread; each call reads procfs afresh.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::bench::soak {

struct WindowFigures {
    long window_kib = -1;
    long web_kib = -1;  // all of its web processes together
    std::size_t web_processes = 0;
};

// Every process below the window whose name begins with the prefix (the kernel keeps 15
// characters of a name: "WebKitWebProces", "WebKitNetworkP").
std::vector<std::filesystem::path> webkit_processes(pid_t window, std::string_view name_prefix);

// Every process below the window whose name is WebKit's web process's.
std::vector<std::filesystem::path> web_processes(pid_t window);

// One reading of each.
WindowFigures window_figures_once(pid_t window);

// The low point of each over ten seconds without events: the page's heap grows and shrinks
// with its collector by more than the bound, the window's process a little.
WindowFigures quiet_window_figures(pid_t window);

// Within the soak's bound: at most 5 % and at most 8 MiB above the baseline.
bool within_window_bound(long baseline_kib, long end_kib);

// "+N KiB, +P %", or "?" without a baseline.
std::string growth_text(long baseline_kib, long end_kib);

}  // namespace torvi::bench::soak
