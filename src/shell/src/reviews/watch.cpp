/*
 * Runs the background loop that publishes review sources which are enabled and in commit mode, at
 * most one per tick. The loop waits for the tick clock, then makes a pass: it picks one source,
 * reads its head and publishes when that differs from the stored head. The place in the rotation
 * is kept between passes, so sources take turns. A pass that finds the shell shutting down reports
 * it, and that ends the loop.
 */
#include "torvi/shell/reviews/watch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "torvi/shell/desktop_state.h"
#include "torvi/shell/reviews/checks.h"
#include "torvi/shell/reviews/publication.h"

namespace torvi::shell::reviews {

using torvi_client::reviews::ReviewSource;

Ticks::Ticks(Now now, Sleep sleep, platform::Duration interval)
    : now_(std::move(now)), sleep_(std::move(sleep)), interval_(interval) {}

Ticks Ticks::steady() {
    return Ticks([] { return std::chrono::steady_clock::now().time_since_epoch(); },
                 [](platform::Duration wait) { return platform::sleep_for(wait); });
}

platform::Task<void> Ticks::next() {
    const platform::Duration now = now_();
    // The first call fixes the origin and returns at once, so the first pass runs without waiting
    // an interval.
    if (!start_) {
        start_ = now;
        co_return;
    }
    const platform::Duration elapsed = now - *start_;
    // The first multiple of the interval not yet passed, after the last tick.
    auto due = static_cast<std::uint64_t>((elapsed + interval_ - platform::Duration(1)) / interval_);
    // With a 60 s interval, a call at 130 s gives due 3 and a wait of 50 s, so ticks missed during
    // a long pass are skipped, not run in a burst. The minimum of tick_ + 1 keeps one tick from
    // being returned twice when the call comes exactly on it or the sleep ended early.
    due = std::max(due, tick_ + 1);
    tick_ = due;
    const platform::Duration wait = *start_ + interval_ * static_cast<std::int64_t>(due) - now;
    co_await sleep_(wait);
}

platform::Task<Watcher::Pass> Watcher::pass(AppHandle app) {
    DesktopState& state = app->state();
    if (state.is_shutting_down()) co_return Pass{true, std::nullopt};
    // Only tried, not awaited: if another operation holds the lock, this tick is given up. Once
    // taken, the lock is held until the pass returns, across the awaits below.
    auto held = state.operation_lock.try_lock();
    if (!held) co_return Pass{};
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return Pass{};
    if (coordinator->view()->connection != "online") co_return Pass{};
    auto sources = coordinator->review_sources();
    if (!sources) co_return Pass{};
    std::vector<ReviewSource> candidates;
    for (ReviewSource& source : *sources)
        if (source.enabled && source.mode == "commit") candidates.push_back(std::move(source));
    if (candidates.empty()) co_return Pass{};
    std::ranges::sort(candidates, {}, &ReviewSource::id);
    auto next = candidates.begin();
    if (last_taken_) {
        // Needs the sort above. With ids a, b, c and b taken last, this finds c, and the pass
        // after that wraps to a. The last id need not be present any more, since only its place in
        // the order counts.
        next = std::ranges::upper_bound(candidates, *last_taken_, {}, &ReviewSource::id);
        if (next == candidates.end()) next = candidates.begin();
    }
    ReviewSource source = std::move(*next);
    // Recorded before the attempt, so a source that fails still gives up its turn.
    last_taken_ = source.id;
    Pass outcome{false, source.id};
    if (state.is_shutting_down()) {
        outcome.ended = true;
        co_return outcome;
    }

    std::optional<std::string> problem;
    auto head = co_await read_head(source);
    if (!head) {
        problem = std::move(head.error());
    } else if (source.last_head != *head) {
        auto published = co_await publish_source(state, *coordinator, source);
        if (!published) problem = std::move(published.error());
    }
    if (problem) {
        source.error = std::move(problem);
        // Shown on the next tick's attempt if it fails again; nothing else to do here.
        (void)coordinator->save_review_source(std::move(source));
    }
    co_return outcome;
}

platform::Task<void> watch(AppHandle app) { return watch(std::move(app), Ticks::steady()); }

platform::Task<void> watch(AppHandle app, Ticks ticks) {
    // Lives as long as the loop, because it carries the last source taken from one pass to the
    // next.
    Watcher watcher;
    for (;;) {
        co_await ticks.next();
        const Watcher::Pass pass = co_await watcher.pass(app);
        if (pass.ended) co_return;
    }
}

}  // namespace torvi::shell::reviews
