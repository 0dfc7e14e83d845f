#pragma once
// How the page's JavaScript engine collects its garbage, chosen before the first web process
// starts: web processes take the environment of the process that starts them.

namespace torvi::platform {

// Has the page's engine collect its whole heap each time, not its young objects alone. Every
// view arrives whole and replaces the last; a young collection moves whatever is alive at that
// moment (the view shown, the tree drawn from it) into the old space, where only a whole
// collection frees it, and the engine, sized for web sites, puts that off for tens of
// megabytes: the web process crept by about a kilobyte an event. The page's own heap is a few
// megabytes, so a whole collection costs about what a young one does: measured against young
// collections, the page scrolls as smoothly and paints its first view sooner (bench/README.md).
// A choice already in the environment stays. Call it before the process starts a thread: it writes the environment.
void collect_page_heap_whole();

}  // namespace torvi::platform
