// The task index under 2,000 tasks (or --tasks N) in the desktop layer's window with the real
// page: the time from the view's answer to the rows' first paint, 1,200 frames of scrolling
// "Task results" by 40 px a frame (down and back) with their requestAnimationFrame intervals, the
// frames until one re-titled task shows, and until the last of a burst of 20 views shows. The
// baselines, in the same window and run: for the first paint, two static pages of what the index
// drew at its first paint (its markup as it was then, the rows near the view; the same style
// sheet), each timed as the index is, from the native side's answer that brings the rows to the
// frame after their paint: "rows only", the frame laid out and painted with the rows' list
// empty, then only the rows inserted; and "the switch", the area the answer changed (the content
// area, the review panel) painted as the index had it before the answer, then its markup after.
// --warm-first loads the page twice and times its second first paint (the first is reported as
// "cold"), so that its web process's caches are as warm as the static pages', which come after
// it; --keep-first FILE (with --first-paint) ends the run at the page's first paint, keeping
// what the static pages need and the page's figure in FILE, and --baseline-from FILE opens the
// static pages from it in a window of their own, so that their first paint, like the page's,
// is the first in a fresh web process (the rows only's; with --switch-first the switch's);
// --first-paint stops after the first paints; --probe prints, on standard error, the page's
// timeline around its first paint (the DOM's changes, the frames, the main thread's busy
// stretches and any layout read of a millisecond or more), in milliseconds from the answer. For the
// scrolling, a static page of every row (the index's own markup with every row's own
// markup in flow, which the index renders only near its viewport and places, gathered by
// scrolling it through), the browser's floor, scrolled the same way; its render time is
// reported beside. A bench-only script from the asset origin drives both pages; the product's
// page is unchanged.
// The diff scenario: a checkpoint whose one file holds 10,000 diff lines, opened in the review
// panel of one task; the time from the checkpoint's answer to the file's first paint, the same
// scrolling of the diff area next to a static page of its rows, the frames from a Shift-click
// extending the selection by 200 lines to its repaint, and the frame interval of each of 200
// keyboard moves (Shift+Down, then Down) and of 100 Down moves from far down the file, next to
// the static page's frames: those of its scrolling, and those of the diff area where the page
// had it during the moves (its outer columns scrolled the same, the area in view), scrolled by
// one line a frame, and scrolled so with the range's label below the area re-written in each
// frame, as a Shift+Down does. The first
// scrolling leaves the outer columns at their top, where the diff area shows a few lines; the
// moves' first focus brings the area into view, so each of their frames paints all of it.
// A long frame is one whose interval passes a fixed budget, two frames of a 60 Hz display, the
// same for every page, size and load. The page starts as the shell's window starts it with the
// view's workspace saved: its start value read from a saved connection's file at launch
// (`desktop::window_start`), so that before its answer it shows the task index connecting, as a
// start does. `load_to_render_ms` is the index's first paint from its load's navigation start.
// --hold-answer (the task index) holds the view's answer until the index's frame has been in the
// page for three frames, as rows only's frame has been when it takes its rows, so that neither
// figure from the answer holds its frame's first paint; the product answers at once.
// --from-load (with --baseline-from) serves the static page with the index's first frame, its
// rows' list empty, in its markup; once parsed it asks for the rows, and
// `baseline_load_to_render_ms` is their first paint from its navigation start.

//   bench-interface-frames --scenario tasks|diff [--tasks N] [--first-paint]   its last line is the JSON summary
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/signed_in_view.h"
#include "bench_web_data.h"
#include "checkpoint_fixture.h"
#include "generated_tasks.h"
#include "interface_answers.h"
#include "interface_page.h"
#include "percentile.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/notify.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/page_painting.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi_client/client_view.h"

using namespace torvi;

namespace {

using bench::percentile;

int task_count = 2000;
constexpr double frame_budget_ms = 2 * 1000.0 / 60;
constexpr int diff_lines = 10000;
const std::string diff_task = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807";
const std::string diff_checkpoint = "c0000000-0000-4000-8000-000000000001";

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The generated tasks, those from `retitled_from` on re-titled.
torvi_client::ClientView generated_view(int retitled_from, int retitled_count) {
    torvi_client::ClientView view = torvi::bench::signed_in_view("https://torvi.example.com", "Frames");
    view.cursor = task_count;
    torvi::bench::add_generated_tasks(view, task_count, retitled_from, retitled_count);
    return view;
}

// One task with one published checkpoint of the snapshot limit's size.
torvi_client::ClientView diff_view() {
    torvi_client::ClientView view = generated_view(-1, 0);
    view.tasks.clear();
    view.pending.clear();
    view.tasks.push_back({{"id", diff_task}, {"workspace_id", *view.workspace_id}, {"title", "Read the long diff"},
                          {"status", "in_review"}, {"version", 1}, {"assignee_user_id", *view.user_id},
                          {"repository_keys", nlohmann::json::array({"api"})}});
    return view;
}

// The page starts as the shell's window starts it at a launch with the view's workspace saved:
// from the start value read from a saved connection's file.
std::expected<std::string, std::string> saved_page_start(const torvi_client::ClientView& view) {
    const auto directory = torvi::bench::web_data_directory("torvi-bench-frames-data");
    std::error_code ignored;
    std::filesystem::create_directories(directory.parent_path(), ignored);
    if (auto made = profiles::private_directory(directory); !made) return std::unexpected(std::string(made.error().sentence));
    const profiles::StoredProfile profile{*view.server_url, *view.workspace_id, *view.user_id, *view.device_id};
    if (auto saved = profiles::save_profile(directory, profile); !saved)
        return std::unexpected(std::string(saved.error().sentence));
    std::string start = torvi::desktop::window_start(directory).page_start;
    if (start.empty()) return std::unexpected(std::string("the saved connection gave the page no start value"));
    return start;
}

nlohmann::json diff_summary() { return torvi::bench::checkpoint_summary(diff_checkpoint, diff_task, 1000); }

// The first 200 new lines are one contiguous range.
nlohmann::json diff_snapshot() {
    return torvi::bench::checkpoint_snapshot(diff_lines, [](int i) {
        return "    const value_" + std::to_string(i) + " = compute(input, " + std::to_string(i % 97) +
               "); // keeps the parser honest";
    });
}

// What both scenarios' page scripts share: calling the shell, waiting for frames, scrolling a
// region for 1,200 frames, handing the results and the page's markup over to the static copy,
// and that copy's own render and scroll.
constexpr std::string_view shared_script = R"JS(
  const invoke = (name, args = {}) => window.__TORVI__.invoke(name, args);
  const frame = () => new Promise((resolve) => requestAnimationFrame((time) => resolve(time)));
  // Waits for the page to reach a state; a page that never does ends the run with the step.
  const until = async (check, step) => {
    const start = performance.now();
    while (!check()) {
      if (performance.now() - start > 120000) throw new Error("the page never showed " + step);
      await frame();
    }
  };
  // `probe`, when given, tells the rendered rows apart: the frames where it changed are
  // returned as `moves`, to tell whether a long frame is one where the rendered rows moved.
  const scroll = async (scroller, probe) => {
    const intervals = [];
    const moves = [];
    let last = await frame();
    let seen = probe?.();
    for (let i = 0; i < 1200; i++) {
      scroller.scrollTop += i < 600 ? 40 : -40;
      const time = await frame();
      intervals.push(time - last);
      last = time;
      if (probe) {
        const now = probe();
        if (now !== seen) moves.push(i);
        seen = now;
      }
    }
    return probe ? { intervals, moves } : intervals;
  };
  // The markup goes through the native side: a 10,000-line diff's rows pass the session
  // storage's quota.
  const toBaseline = async (results, markup = document.getElementById("root").innerHTML) => {
    const styles = [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.href);
    await invoke("bench_interface", { ...results, markup, styles });
    location.href = "/bench-baseline.html";
  };
  // The scroll offsets of an element's ancestors, innermost first, and their restoring on the
  // same markup.
  const offsetsAbove = (element) => {
    const offsets = [];
    for (let above = element.parentElement; above; above = above.parentElement) offsets.push(above.scrollTop);
    return offsets;
  };
  const placeAbove = (element, offsets) => {
    let index = 0;
    for (let above = element.parentElement; above && index < offsets.length; above = above.parentElement) {
      above.scrollTop = offsets[index++];
    }
  };
  // How much of an element the window shows, in pixels of height.
  const shownHeight = (element) => {
    const box = element.getBoundingClientRect();
    return Math.max(0, Math.min(box.bottom, innerHeight) - Math.max(box.top, 0));
  };
  // The time from setting the root's markup to the frame after the one that paints it.
  const renderStatic = async (markup) => {
    const start = performance.now();
    document.getElementById("root").innerHTML = markup || "";
    await frame();
    await frame();
    return performance.now() - start;
  };
  // The frame after the one that paints what was just set, in its faces: the index renders only
  // once its faces are in, so a static page's text counts as painted only with the faces its
  // first layout asked for loaded (at once when they already are).
  const painted = async () => {
    await frame();
    await document.fonts.ready;
    await frame();
  };
  // The first paint as the page's is timed, doing the page's work on a frame already laid out:
  // the markup set with the rows' list (`rowsSelector`) empty and painted, three frames later
  // the native side's answer that brings the rows' markup, and the time from it to the frame
  // after the one that paints them, on the native side's clock.
  // The markup apart from the page, to take a part out before any of it is laid out or painted.
  const parsed = (markup) => {
    const page = document.createElement("template");
    page.innerHTML = markup || "";
    return page.content;
  };
  const renderAnswered = async (markup) => {
    const root = document.getElementById("root");
    const page = parsed(markup);
    const rows = page.querySelector(rowsSelector);
    if (!rows) throw new Error("the static page has no " + rowsSelector);
    await invoke("bench_hold_rows", { rows: rows.innerHTML });
    // The frame enters the page without its rows: set with them, it could have been painted
    // with them while the call above was answered, before the clock. The list's own style (its
    // height in rows) comes with them, as the page's answer brings both: with it the frame
    // would scroll before the answer, where the page's results first overflow with its rows.
    const style = rows.getAttribute("style");
    rows.removeAttribute("style");
    rows.replaceChildren();
    root.replaceChildren(page);
    for (let i = 0; i < 3; i++) await frame();
    const { first } = await invoke("bench_first");
    if (style !== null) rows.setAttribute("style", style);
    rows.innerHTML = first;
    await painted();
    await invoke("bench_first_painted", { at: performance.timeOrigin + performance.now() });
  };
  // The same, doing what the page's answer changed: the area `switchSelector` as the page had it
  // before the answer, painted, then the answer that brings the area's markup after it.
  const renderSwitched = async (markup, before) => {
    const root = document.getElementById("root");
    const page = parsed(markup);
    const area = page.querySelector(switchSelector);
    if (!area) throw new Error("the static page has no " + switchSelector);
    await invoke("bench_hold_switch", { after: area.innerHTML });
    area.innerHTML = before;
    root.replaceChildren(page);
    for (let i = 0; i < 3; i++) await frame();
    const { after } = await invoke("bench_switch");
    area.innerHTML = after;
    await painted();
    await invoke("bench_switch_painted", { at: performance.timeOrigin + performance.now() });
  };
  // With --warm-first, the page's first load reloads it once: its second first paint is timed,
  // in a web process whose caches its first filled, as the static pages' are.
  const reloadOnce = () => {
    if (!warmFirst || sessionStorage.getItem("bench-warm")) return false;
    sessionStorage.setItem("bench-warm", "1");
    location.reload();
    return true;
  };
  // Waits as `until` does, keeping the markup of `selector` as it was at the last frame before
  // the check passed: what the answer changed it from.
  const untilKeeping = async (check, selector, step) => {
    let kept = "";
    const start = performance.now();
    while (!check()) {
      if (performance.now() - start > 120000) throw new Error("the page never showed " + step);
      kept = document.querySelector(selector)?.innerHTML ?? "";
      await frame();
    }
    return kept;
  };
  // --from-load: the static page served with its frame (the index's first paint without its rows)
  // in its markup and its style sheets in its head, as the index's page is served; once parsed it
  // asks for the rows at once, as the index asks for its view, and reports their first paint from
  // its navigation start.
  const loadedPage = async () => {
    if (document.readyState === "loading") await new Promise((resolve) => addEventListener("DOMContentLoaded", resolve, { once: true }));
    const rows = document.querySelector(rowsSelector);
    if (!rows) throw new Error("the static page has no " + rowsSelector);
    // The list's own style, served apart, comes with the rows (as in `renderAnswered`).
    const style = rows.dataset.rowsStyle;
    delete rows.dataset.rowsStyle;
    const { first } = await invoke("bench_first");
    if (style !== undefined) rows.setAttribute("style", style);
    rows.innerHTML = first;
    await painted();
    await invoke("bench_first_painted", { at: performance.timeOrigin + performance.now(), since: performance.now() });
    await invoke("bench_baseline", { renderEvery: 0, intervals: [], inView: [], labelled: [], shown: 0, shownInView: 0 });
  };
  const baselinePage = async (scroller) => {
    const { markup, first, styles, above, before } = await invoke("bench_markup");
    for (const href of styles || []) {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = href;
      document.head.append(link);
    }
    await new Promise((resolve) => (document.readyState === "complete" ? resolve() : addEventListener("load", resolve)));
    // What the page drew at its first paint first, as the page had it, on a page of its own;
    // the diff draws every line, so its first paint is the page of every row, kept for the rest.
    if (switchFirst) await renderSwitched(first || markup, before);
    await renderAnswered(first || markup);
    if (!switchFirst) await renderSwitched(first || markup, before);
    let renderEvery = 0;
    if (firstPaintOnly) {
      await invoke("bench_baseline", { renderEvery, intervals: [], inView: [], labelled: [], shown: 0, shownInView: 0 });
      return;
    }
    if (first) {
      await renderStatic("");
      renderEvery = await renderStatic(markup);
    }
    const region = document.querySelector(scroller);
    const intervals = await scroll(region);
    // Where the page had the scroller during its keyboard moves: the same rows in view, scrolled
    // by one line a frame, as the moves past its first screen scroll; `each` does what else the
    // frame holds.
    const placeInView = () => {
      region.scrollTop = 0;
      placeAbove(region, above);
    };
    const scrolledInView = async (frames, each = () => {}) => {
      placeInView();
      const step = region.querySelector(".diff-line").getBoundingClientRect().height;
      const intervals = [];
      let last = await frame();
      for (let i = 0; i < frames; i++) {
        region.scrollTop += step;
        each(i);
        const time = await frame();
        intervals.push(time - last);
        last = time;
      }
      return intervals;
    };
    const shown = shownHeight(region);
    let inView = [];
    let shownInView = 0;
    if (above) {
      placeInView();
      shownInView = shownHeight(region);
      inView = await scrolledInView(200);
    }
    // The same with the line range's label below the area re-written in each frame, as a
    // Shift+Down move scrolls and re-labels its range: the floor of such a move.
    const label = above ? document.querySelector("#panel-review .code-composer p.mono") : null;
    const text = label?.textContent ?? "";
    const labelled = label
      ? await scrolledInView(100, (i) => { label.textContent = text.replace(/lines [\d–]+/, `lines 1–${i + 2}`); })
      : [];
    await invoke("bench_baseline", { renderEvery, intervals, inView, labelled, shown, shownInView });
  };
)JS";

// The diff: open the task's checkpoint, scroll its 10,000 lines, then Shift-click a 200-line range.
constexpr std::string_view diff_script = R"JS(
  const line = (name) => document.querySelector(`#panel-review button.line-number[aria-label="${name}"]`);
  const interfacePage = async () => {
    await until(() => document.querySelector("button.task-row"), "the task row");
    document.querySelector("button.task-row").click();
    await until(() => document.querySelector("#tab-review"), "the Review tab");
    document.querySelector("#tab-review").click();
    await until(() => document.querySelector("#panel-review:not([hidden]) .checkpoint-head"), "the checkpoint");
    document.querySelector("#panel-review .checkpoint-head").click();
    const before = await untilKeeping(() => document.querySelectorAll("#panel-review .diff-line").length >= 10000,
      switchSelector, "the diff's lines");
    await frame();
    await invoke("bench_rendered", { at: performance.timeOrigin + performance.now(), since: performance.now() });
    if (reloadOnce()) return;
    const firstRows = document.querySelectorAll("#panel-review .diff-line").length;
    const region = document.querySelector("#panel-review .diff-region");
    const shown = shownHeight(region);
    if (firstPaintOnly) return toBaseline({ firstRows, shown, before });
    const intervals = await scroll(region);
    line("New line 1").click();
    await until(() => line("New line 1").getAttribute("aria-pressed") === "true", "the first line selected");
    await frame();
    const target = line("New line 200");
    target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, shiftKey: true }));
    let select = 0;
    while (document.querySelectorAll("#panel-review .diff-line.selected-range").length < 200 && select < 600) {
      await frame();
      select++;
    }
    // Keyboard moves from the top: Shift+Down extends the range by a line 100 times, then Down
    // moves the focus 100 times; each is the frame interval from its key to the next frame,
    // and past the region's first screen each one scrolls to keep its line in view.
    region.scrollTop = 0;
    line("New line 1").click();
    line("New line 1").focus();
    await frame();
    await frame();
    const keys = [];
    for (let i = 0; i < 200; i++) {
      const start = await frame();
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown",
        { key: "ArrowDown", shiftKey: i < 100, bubbles: true, cancelable: true }));
      keys.push((await frame()) - start);
    }
    const moved = document.activeElement?.getAttribute("aria-label");
    const above = offsetsAbove(region);
    const shownMoving = shownHeight(region);
    // Then 100 moves of Down from far down the file, as a reader deep in it makes them.
    const deep = line("New line 8000");
    region.scrollTop = deep.offsetTop - region.clientHeight / 2;
    deep.focus({ preventScroll: true });
    await frame();
    await frame();
    const deepKeys = [];
    for (let i = 0; i < 100; i++) {
      const start = await frame();
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true }));
      deepKeys.push((await frame()) - start);
    }
    const movedDeep = document.activeElement?.getAttribute("aria-label");
    region.scrollTop = 0;
    await toBaseline({ intervals, select, keys, deepKeys, moved, movedDeep, above, shown, shownMoving, firstRows, before });
  };
  const baselineScroller = "#panel-review .diff-region";
  const rowsSelector = "#panel-review .diff-lines";
  const switchSelector = "#panel-review";
)JS";

bool diff_scenario = false;
// --first-paint: the first paints alone, the page's and its baseline's, without the frames after.
bool first_paint_only = false;
bool probing = false;
// --warm-first: the page is loaded twice in its web process and the second first paint timed.
bool warm_first = false;
// --keep-first and --baseline-from: the page and its static pages in two runs, each in a fresh
// web process.
std::filesystem::path keep_first, baseline_from;
// --switch-first: the static pages time the switch before the rows only, so that it too can be
// its web process's first paint.
bool switch_first = false;
// --hold-answer (the task index): the view's answer waits for the page's bench_answer_state.
bool hold_answer = false;
// --from-load (with --baseline-from, the task index): the static page served with its frame
// (`loaded_page`) and its rows' first paint timed from its load.
bool from_load = false;
std::string loaded_page;

// The task index: its rows scrolled, then one changed view and a burst of twenty.
constexpr std::string_view tasks_script = R"JS(
  const rows = () => document.querySelectorAll("button.task-row").length;
  const listed = () => document.querySelector(".results-count")?.textContent === taskCount + " tasks" && rows() > 0;
  const framesUntil = async (check) => {
    let frames = 0;
    while (!check() && frames < 600) {
      await frame();
      frames++;
    }
    return frames;
  };
  const titleOf = (index) => {
    const id = (0x10000000 + index).toString(16) + "-0000-4000-8000-" + String(index).padStart(12, "0");
    return document.querySelector(`[data-task-id="${id}"] .task-row-title`)?.textContent;
  };
  // Every row's own markup, in order, by scrolling the list through: the static page's rows, in
  // flow as a list of every row lays them out (the index places the rows it renders).
  const everyRow = async (scroller) => {
    const found = new Map();
    for (let top = 0; ; top += scroller.clientHeight) {
      scroller.scrollTop = top;
      await frame();
      await frame();
      for (const row of document.querySelectorAll(".task-rows > .task-row-item")) {
        found.set(Number(row.getAttribute("aria-posinset")), row.outerHTML);
      }
      if (top + scroller.clientHeight >= scroller.scrollHeight) break;
    }
    scroller.scrollTop = 0;
    if (found.size !== taskCount) throw new Error("the list gave " + found.size + " rows");
    const page = document.getElementById("root").cloneNode(true);
    const list = page.querySelector(".task-rows");
    list.innerHTML = [...found.keys()].sort((a, b) => a - b).map((n) => found.get(n)).join("");
    list.classList.remove("windowed");
    for (const placed of [list, ...list.children]) placed.removeAttribute("style");
    return page.innerHTML;
  };
  const probe = { marks: [], gaps: [], origin: performance.timeOrigin };
  if (probing) {
    new MutationObserver((records) => probe.marks.push(["mutation", performance.now(), records.length,
      document.querySelectorAll(".task-row-item").length, document.querySelector("main, form, section")?.className ?? ""]))
      .observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    const each = (time) => { probe.marks.push(["frame", time, performance.now()]); if (!probe.stop) requestAnimationFrame(each); };
    requestAnimationFrame(each);
    // The first node the render inserts, and each read of the layout that took a millisecond
    // or more (a forced layout, with its caller's name).
    for (const name of ["insertBefore", "appendChild"]) {
      const original = Node.prototype[name];
      Node.prototype[name] = function (...args) {
        if (!probe.inserted && !probe.stop) { probe.inserted = true; probe.marks.push(["first insert", performance.now()]); }
        return original.apply(this, args);
      };
    }
    const timed = (owner, name, kind) => {
      const described = Object.getOwnPropertyDescriptor(owner, name);
      const wrap = (call) => function (...args) {
        const start = performance.now();
        const value = call.apply(this, args);
        const spent = performance.now() - start;
        if (spent >= 1 && !probe.stop) probe.marks.push(["layout read " + name, start, spent, new Error().stack.split("\n").slice(1, 4).join(" | ")]);
        return value;
      };
      if (kind === "get") Object.defineProperty(owner, name, { ...described, get: wrap(described.get) });
      else owner[name] = wrap(described.value);
    };
    timed(Element.prototype, "getBoundingClientRect", "call");
    for (const name of ["offsetHeight", "offsetTop", "offsetWidth"]) timed(HTMLElement.prototype, name, "get");
    for (const name of ["clientHeight", "scrollHeight", "scrollTop", "clientWidth"]) timed(Element.prototype, name, "get");
    document.fonts.addEventListener("loading", (e) => probe.marks.push(["fonts loading", performance.now(), e.fontfaces.map((f) => f.family + " " + f.weight + " " + f.style).join(", ")]));
    document.fonts.addEventListener("loadingdone", (e) => probe.marks.push(["fonts done", performance.now(), e.fontfaces.map((f) => f.family + " " + f.weight + " " + f.style).join(", ")]));
    const beat = new MessageChannel();
    let last = performance.now();
    beat.port1.onmessage = () => {
      const now = performance.now();
      if (now - last > 3) probe.gaps.push([last, now]);
      last = now;
      if (!probe.stop) beat.port2.postMessage(0);
    };
    beat.port2.postMessage(0);
  }
  // --hold-answer: the native side holds the view's answer until the index's frame has been in
  // the page for three frames, as the rows only page's frame is before it asks for its rows.
  if (holdAnswer && location.pathname !== "/bench-baseline.html") {
    const release = async () => {
      for (let i = 0; i < 3; i++) await frame();
      await invoke("bench_answer_state");
    };
    const framed = new MutationObserver(() => {
      if (!document.getElementById("tasks-heading")) return;
      framed.disconnect();
      release().catch(failed);
    });
    framed.observe(document, { childList: true, subtree: true });
  }
  // The rows the first paint shows and the list's own style then, read in the frame that paints
  // them (the index renders the rows below its first screen after it): the static pages draw the
  // page as it was then.
  const paintedRows = () => {
    const list = document.querySelector(rowsSelector);
    return { rows: new Set([...list.children].map((row) => row.getAttribute("aria-posinset"))), style: list.getAttribute("style") };
  };
  // The root as the first paint showed it.
  const firstPage = (painted) => {
    const page = document.getElementById("root").cloneNode(true);
    const list = page.querySelector(rowsSelector);
    for (const row of [...list.children]) if (!painted.rows.has(row.getAttribute("aria-posinset"))) row.remove();
    if (painted.style === null) list.removeAttribute("style");
    else list.setAttribute("style", painted.style);
    return page;
  };
  const interfacePage = async () => {
    const before = await untilKeeping(listed, switchSelector, "the task rows");
    const painted = paintedRows();
    await frame();
    probe.stop = true;
    await invoke("bench_rendered", { at: performance.timeOrigin + performance.now(), since: performance.now() });
    if (probing) await invoke("bench_probe", probe);
    if (reloadOnce()) return;
    const kept = firstPage(painted);
    const first = kept.innerHTML;
    const firstRows = painted.rows.size;
    const scroller = document.querySelector(".task-results");
    // The frame without its rows and the rows apart, for the static page served from its load.
    const list = kept.querySelector(rowsSelector);
    const rowsMarkup = list.innerHTML;
    list.replaceChildren();
    const rowsStyle = list.getAttribute("style");
    list.removeAttribute("style");
    if (rowsStyle !== null) list.dataset.rowsStyle = rowsStyle;
    if (firstPaintOnly) return toBaseline({ first, firstRows, before, frame: kept.innerHTML, rowsMarkup }, first);
    const firstRow = () => document.querySelector(".task-rows > .task-row-item")?.getAttribute("aria-posinset");
    const { intervals, moves } = await scroll(scroller, firstRow);
    await invoke("bench_update");
    const update = await framesUntil(() => titleOf(1) === "Updated 1");
    // The burst's task 39 in view, as a reader would see it change.
    scroller.scrollTop = 30 * document.querySelector(".task-row-item").offsetHeight;
    await until(() => titleOf(39) !== undefined, "task 39");
    await invoke("bench_burst");
    const burst = await framesUntil(() => titleOf(39) === "Updated 39");
    await toBaseline({ intervals, moves, update, burst, first, firstRows, before }, await everyRow(scroller));
  };
  const baselineScroller = ".task-results";
  const rowsSelector = ".task-rows";
  const switchSelector = "main.content";
)JS";

// One scenario's whole page script.
std::string page_script(std::string_view scenario) {
    return "(() => {\n  const taskCount = " + std::to_string(task_count) + ";\n  const firstPaintOnly = " +
           (first_paint_only ? "true" : "false") + ";\n  const probing = " + (probing ? "true" : "false") + ";\n  const warmFirst = " +
           (warm_first ? "true" : "false") + ";\n  const switchFirst = " +
           (switch_first ? "true" : "false") + ";\n  const holdAnswer = " + (hold_answer ? "true" : "false") +
           ";\n  const fromLoad = " + (from_load ? "true" : "false") + ";\n" + std::string(shared_script) +
           std::string(scenario) +
           "  const failed = (error) => invoke(\"bench_failed\", { reason: String(error) });\n"
           "  if (location.pathname === \"/bench-baseline.html\") (fromLoad ? loadedPage() : baselinePage(baselineScroller)).catch(failed);\n"
           "  else interfacePage().catch(failed);\n})();";
}

constexpr std::string_view baseline_page =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title>"
    "<script src=\"/bench-frames.js\"></script></head><body><div id=\"root\"></div></body></html>";

platform::AssetResponse assets(std::string_view target) {
    if (target.starts_with("/bench-frames.js"))
        return {200, {{"Content-Type", "text/javascript"}}, page_script(diff_scenario ? diff_script : tasks_script)};
    if (target.starts_with("/bench-baseline.html"))
        return {200, {{"Content-Type", "text/html"}}, from_load ? loaded_page : std::string(baseline_page)};
    return torvi::bench::interface_asset_with(target, "</head>", "<script src=\"/bench-frames.js\"></script>");
}

std::vector<double> numbers(const nlohmann::json& list) {
    std::vector<double> values;
    if (list.is_array())
        for (const auto& value : list)
            if (value.is_number()) values.push_back(value.get<double>());
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    // The page's engine as the window has it, for both pages.
    torvi::platform::collect_page_heap_whole();
    torvi::platform::paint_pages_on_the_processor_without_a_gpu();
    std::string scenario = "tasks";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
        if (std::strcmp(argv[i], "--tasks") == 0) task_count = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--keep-first") == 0) keep_first = argv[i + 1];
        if (std::strcmp(argv[i], "--baseline-from") == 0) baseline_from = argv[i + 1];
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--first-paint") == 0) first_paint_only = true;
        else if (std::strcmp(argv[i], "--probe") == 0) probing = true;
        else if (std::strcmp(argv[i], "--warm-first") == 0) warm_first = true;
        else if (std::strcmp(argv[i], "--switch-first") == 0) switch_first = true;
        else if (std::strcmp(argv[i], "--hold-answer") == 0) hold_answer = true;
        else if (std::strcmp(argv[i], "--from-load") == 0) from_load = true;
    if (scenario != "tasks" && scenario != "diff") {
        std::fprintf(stderr, "unknown scenario %s (known: tasks, diff)\n", scenario.c_str());
        return 2;
    }
    diff_scenario = scenario == "diff";
    if (diff_scenario && (hold_answer || from_load)) {
        std::fprintf(stderr, "--hold-answer and --from-load time the task index only\n");
        return 2;
    }
    if (from_load && baseline_from.empty()) {
        std::fprintf(stderr, "--from-load opens the static page from --baseline-from FILE\n");
        return 2;
    }
    const std::string checkpoint_reply =
        diff_scenario ? torvi::bench::checkpoint_answer(diff_summary(), diff_snapshot()) : std::string();
    std::mutex mutex;
    double answered = 0, render_ms = 0, static_answered = 0, static_render_ms = 0;
    nlohmann::json measured;
    std::string held_rows, held_switch;
    double cold_render_ms = 0;
    // From the timed load's start (its navigation) to the rows' first paint: what a start shows.
    double load_to_render_ms = 0;
    double static_switch_answered = 0, static_switch_render_ms = 0;
    // The static page's rows' first paint from its navigation start (--from-load).
    double static_load_to_render_ms = 0;
    platform::Notify state_released;
    if (!baseline_from.empty()) {
        std::ifstream kept(baseline_from);
        const auto page = nlohmann::json::parse(kept, nullptr, false);
        if (!page.is_object()) {
            std::fprintf(stderr, "bench-interface-frames: %s holds no kept first paint\n", baseline_from.c_str());
            return 2;
        }
        measured = page["measured"];
        render_ms = page["render_ms"].get<double>();
        cold_render_ms = page["cold_render_ms"].get<double>();
        load_to_render_ms = page.value("load_to_render_ms", 0.0);
        if (from_load) {
            loaded_page = "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Torvi</title>";
            for (const auto& href : measured.value("styles", nlohmann::json::array()))
                loaded_page += "<link rel=\"stylesheet\" href=\"" + href.get<std::string>() + "\">";
            loaded_page += "<script src=\"/bench-frames.js\"></script></head><body><div id=\"root\">" +
                           measured.value("frame", std::string()) + "</div></body></html>";
            held_rows = measured.value("rowsMarkup", std::string());
        }
    }

    auto page_start = saved_page_start(generated_view(-1, 0));
    if (!page_start) {
        std::fprintf(stderr, "bench-interface-frames: %s\n", page_start.error().c_str());
        return 2;
    }

    platform::Runtime runtime;
    platform::DesktopHandle handle;
    platform::DesktopOptions options;
    options.application_id = "dev.torvi.bench.frames";
    options.page_start = std::move(*page_start);
    options.website_data_directory = torvi::bench::web_data_directory("torvi-bench-frames");
    options.runtime = &runtime;
    if (!baseline_from.empty()) options.start_path = "/bench-baseline.html";
    options.assets = assets;
    options.setup = [&handle](platform::DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        return {};
    };
    options.commands = [&](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
        if (call.name == "get_state") {
            std::string text = torvi_client::view_text(diff_scenario ? diff_view() : generated_view(-1, 0));
            if (hold_answer) co_await state_released.wait();
            std::lock_guard lock(mutex);
            if (!diff_scenario) answered = now_ms();
            co_return platform::CommandResult::value(std::move(text));
        }
        if (auto answer = torvi::bench::start_read_answer(call.name)) co_return platform::CommandResult::value(*answer);
        if (diff_scenario) {
            if (call.name == "review_query" && torvi::bench::review_query_kind(arguments) == "checkpoint") {
                std::lock_guard lock(mutex);
                answered = now_ms();
                co_return platform::CommandResult::value(checkpoint_reply);
            }
            if (auto answer = torvi::bench::review_read_answer(call.name, arguments, diff_summary()))
                co_return platform::CommandResult::value(*answer);
        }
        if (call.name == "bench_probe") {
            std::lock_guard lock(mutex);
            const double origin = arguments.value("origin", 0.0) - answered;
            for (const auto& mark : arguments["marks"]) {
                nlohmann::json shown = mark;
                shown[1] = mark[1].get<double>() + origin;
                std::fprintf(stderr, "probe %s\n", shown.dump().c_str());
            }
            for (const auto& gap : arguments["gaps"])
                std::fprintf(stderr, "probe gap %.1f .. %.1f (%.1f ms)\n", gap[0].get<double>() + origin,
                             gap[1].get<double>() + origin, gap[1].get<double>() - gap[0].get<double>());
        } else if (call.name == "bench_rendered") {
            std::lock_guard lock(mutex);
            if (render_ms > 0 && cold_render_ms == 0) cold_render_ms = render_ms;
            render_ms = arguments.value("at", 0.0) - answered;
            load_to_render_ms = arguments.value("since", 0.0);
        } else if (call.name == "bench_answer_state") {
            state_released.notify();
        } else if (call.name == "bench_update") {
            handle.emit("main", "torvi://state", torvi_client::view_text(generated_view(1, 1)));
        } else if (call.name == "bench_burst") {
            // View k re-titles tasks 20 to 20 + k - 1: only the last one shows task 39 re-titled.
            for (int k = 1; k <= 20; ++k)
                handle.emit("main", "torvi://state", torvi_client::view_text(generated_view(20, k)));
        } else if (call.name == "bench_failed") {
            std::fprintf(stderr, "bench-interface-frames: %s\n", arguments.value("reason", std::string("the page failed")).c_str());
            handle.exit(1);
        } else if (call.name == "bench_interface") {
            std::lock_guard lock(mutex);
            measured = arguments;
            if (!keep_first.empty()) {
                std::ofstream(keep_first) << nlohmann::json{{"measured", measured},
                                                            {"render_ms", render_ms},
                                                            {"cold_render_ms", cold_render_ms},
                                                            {"load_to_render_ms", load_to_render_ms}}.dump();
                handle.exit(0);
            }
        } else if (call.name == "bench_markup") {
            std::lock_guard lock(mutex);
            co_return platform::CommandResult::value(
                nlohmann::json{{"markup", measured.value("markup", std::string())},
                               {"first", measured.value("first", std::string())},
                               {"styles", measured.value("styles", nlohmann::json::array())},
                               {"above", measured.value("above", nlohmann::json())},
                               {"before", measured.value("before", std::string())}}.dump());
        } else if (call.name == "bench_hold_rows") {
            std::lock_guard lock(mutex);
            held_rows = arguments.value("rows", std::string());
        } else if (call.name == "bench_hold_switch") {
            std::lock_guard lock(mutex);
            held_switch = arguments.value("after", std::string());
        } else if (call.name == "bench_switch") {
            std::lock_guard lock(mutex);
            static_switch_answered = now_ms();
            co_return platform::CommandResult::value(nlohmann::json{{"after", held_switch}}.dump());
        } else if (call.name == "bench_switch_painted") {
            std::lock_guard lock(mutex);
            static_switch_render_ms = arguments.value("at", 0.0) - static_switch_answered;
        } else if (call.name == "bench_first") {
            std::lock_guard lock(mutex);
            static_answered = now_ms();
            co_return platform::CommandResult::value(nlohmann::json{{"first", held_rows}}.dump());
        } else if (call.name == "bench_first_painted") {
            std::lock_guard lock(mutex);
            static_render_ms = arguments.value("at", 0.0) - static_answered;
            static_load_to_render_ms = arguments.value("since", 0.0);
        } else if (call.name == "bench_baseline") {
            std::lock_guard lock(mutex);
            const auto frames = numbers(measured.value("intervals", nlohmann::json::array()));
            const auto baseline = numbers(arguments.value("intervals", nlohmann::json::array()));
            const auto keys = numbers(measured.value("keys", nlohmann::json::array()));
            const auto deep_keys = numbers(measured.value("deepKeys", nlohmann::json::array()));
            const auto in_view = numbers(arguments.value("inView", nlohmann::json::array()));
            const auto labelled = numbers(arguments.value("labelled", nlohmann::json::array()));
            const auto half = [&](bool first) {
                const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
                return first ? std::vector<double>(keys.begin(), middle) : std::vector<double>(middle, keys.end());
            };
            const auto long_frames = [&](const std::vector<double>& intervals) {
                return std::count_if(intervals.begin(), intervals.end(),
                                     [&](double interval) { return interval > frame_budget_ms; });
            };
            // The long frames in which the index's rendered rows moved (the frame the new rows
            // were set, or the one after, which lays them out and paints them).
            std::size_t long_at_moves = 0;
            std::size_t moves = 0;
            // What a move of the rows costs: the frames of the moves (and the next) next to the
            // index's other frames, each set's median and p95.
            std::vector<double> at_moves, between_moves;
            if (const auto moved = numbers(measured.value("moves", nlohmann::json::array())); !moved.empty()) {
                moves = moved.size();
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    const auto near = [&](double at) { return at == static_cast<double>(i) || at + 1 == static_cast<double>(i); };
                    const bool at_move = std::any_of(moved.begin(), moved.end(), near);
                    (at_move ? at_moves : between_moves).push_back(frames[i]);
                    if (frames[i] > frame_budget_ms && at_move) ++long_at_moves;
                }
            }
            const double baseline_render = static_render_ms;
            const double every_row_render = diff_scenario ? static_render_ms : arguments.value("renderEvery", 0.0);
            const double p95 = percentile(frames, 0.95), baseline_p95 = percentile(baseline, 0.95);
            std::printf("%s\n", nlohmann::ordered_json{
                                    {"scenario", scenario},
                                    {"rows", diff_scenario ? diff_lines : task_count},
                                    {"render_ms", render_ms},
                                    {"baseline_render_ms", baseline_render},
                                    {"render_ratio", baseline_render > 0 ? render_ms / baseline_render : 0},
                                    {"first_paint_rows", measured.value("firstRows", 0)},
                                    {"baseline_switch_render_ms", static_switch_render_ms},
                                    {"cold_render_ms", cold_render_ms},
                                    {"load_to_render_ms", load_to_render_ms},
                                    {"baseline_load_to_render_ms", static_load_to_render_ms},
                                    {"load_ratio", static_load_to_render_ms > 0 ? load_to_render_ms / static_load_to_render_ms : 0},
                                    {"answer_held", hold_answer},
                                    {"switch_ratio", static_switch_render_ms > 0 ? render_ms / static_switch_render_ms : 0},
                                    {"baseline_every_row_render_ms", every_row_render},
                                    {"p95_frame_ms", p95},
                                    {"baseline_p95_frame_ms", baseline_p95},
                                    {"p95_ratio", baseline_p95 > 0 ? p95 / baseline_p95 : 0},
                                    {"frames", frames.size()},
                                    {"frame_budget_ms", frame_budget_ms},
                                    {"baseline_median_frame_ms", percentile(baseline, 0.5)},
                                    {"long_frames", long_frames(frames)},
                                    {"baseline_long_frames", long_frames(baseline)},
                                    {"row_window_moves", moves},
                                    {"long_frames_at_moves", long_at_moves},
                                    {"moves_median_frame_ms", percentile(at_moves, 0.5)},
                                    {"moves_p95_frame_ms", percentile(at_moves, 0.95)},
                                    {"between_moves_median_frame_ms", percentile(between_moves, 0.5)},
                                    {"between_moves_p95_frame_ms", percentile(between_moves, 0.95)},
                                    {"update_frames", measured.value("update", -1)},
                                    {"burst_frames", measured.value("burst", -1)},
                                    {"select_frames", measured.value("select", -1)},
                                    {"key_p95_ms", percentile(keys, 0.95)},
                                    {"key_median_ms", percentile(keys, 0.5)},
                                    {"key_shift_p95_ms", percentile(half(true), 0.95)},
                                    {"key_down_p95_ms", percentile(half(false), 0.95)},
                                    {"key_max_ms", keys.empty() ? 0.0 : *std::max_element(keys.begin(), keys.end())},
                                    {"key_deep_p95_ms", percentile(deep_keys, 0.95)},
                                    {"key_deep_median_ms", percentile(deep_keys, 0.5)},
                                    {"baseline_in_view_p95_frame_ms", percentile(in_view, 0.95)},
                                    {"baseline_in_view_median_frame_ms", percentile(in_view, 0.5)},
                                    {"baseline_in_view_labelled_p95_frame_ms", percentile(labelled, 0.95)},
                                    {"shown_px", measured.value("shown", 0.0)},
                                    {"baseline_shown_px", arguments.value("shown", 0.0)},
                                    {"moves_shown_px", measured.value("shownMoving", 0.0)},
                                    {"baseline_in_view_shown_px", arguments.value("shownInView", 0.0)},
                                    {"key_moved_to", measured.value("moved", nlohmann::json())},
                                    {"key_deep_moved_to", measured.value("movedDeep", nlohmann::json())}}
                                    .dump()
                                    .c_str());
            std::fflush(stdout);
            handle.exit(0);
        }
        co_return platform::CommandResult::value("null");
    };
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
