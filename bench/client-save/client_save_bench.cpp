// The cost of one durable save of a full client view (100 rows in each of
// the eight server lists, one applied event) next to its floor: one bare
// SQLite row committed with WAL and synchronous=FULL in the same directory.
// Both pay one fsync-bound commit; the gap is the view's own work (journal
// reloads, the JSON text of the stripped copy, the seen window). Beside them:
// a backlog of events applied through a coordinator in runs of 1 or 64 (one
// save per run), next to its floor (`BM_DurableViewTextCommit`: the same texts
// and `seen` rows committed bare, one event a commit), and the bare text of
// that view. The backlog and its floor run at 100 tasks and at 5,000: the view is saved with
// all its tasks up front (100 rows in each other list), before the timing, and the events then
// change rows it holds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch_directory.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/lifecycle/normalize.h"
#include "torvi_client/reduce.h"

namespace {

using namespace torvi_client;
namespace fs = std::filesystem;
using torvi::bench::ScratchDirectory;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

sqlite::Database open_durable(const fs::path& path) {
    auto database = sqlite::Database::open(path.string(), kFlags);
    if (!database || !database->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"))
        std::abort();
    return std::move(*database);
}

std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

const std::string kWorkspace = uuid(999999);

// The tasks past the first 100 are numbered from here, after every other list's rows.
constexpr int kMoreTasks = 100000;

nlohmann::json row_numbered(int id, int i) {
    return nlohmann::json{{"id", uuid(id)},
                          {"workspace_id", kWorkspace},
                          {"title", "A row of moderate length " + std::to_string(i)},
                          {"status", "in_progress"},
                          {"created_sequence", i},
                          {"created_at", "2026-01-01T00:00:00Z"}};
}

// `rows` rows in each server list, and `tasks` tasks (at least `rows`), in id order.
ClientView view_with_rows(int rows, int tasks = 0) {
    ClientView view;
    view.connection = "online";
    view.workspace_id = kWorkspace;
    int next = 0;
    for (ServerRows* list : {&view.tasks, &view.sessions, &view.bindings, &view.group_bindings,
                             &view.group_feedback, &view.group_deliveries, &view.feedback,
                             &view.deliveries})
        for (int i = 0; i < rows; ++i) list->push_back(row_numbered(++next, i));
    for (int i = rows; i < tasks; ++i) view.tasks.push_back(row_numbered(kMoreTasks + i, i));
    return view;
}

void set_peak_memory(benchmark::State& state) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_SaveView100RowsPerList(benchmark::State& state) {
    ScratchDirectory directory;
    sqlite::Database database = open_durable(directory.path() / "cache.sqlite");
    if (!create_core_tables(database) || !imports::initialize(database)) std::abort();
    Store store{std::move(database), std::make_shared<const ClientView>(), false};
    ClientView view = view_with_rows(100);
    std::int64_t cursor = 0;
    for (auto _ : state) {
        view.cursor = ++cursor;
        const AppliedEvent event[] = {{cursor, "event-" + std::to_string(cursor)}};
        if (!save(store, view, event))
            state.SkipWithError("save failed");
    }
    state.counters["view_bytes"] = static_cast<double>(view_text(view).size());
    set_peak_memory(state);
}
BENCHMARK(BM_SaveView100RowsPerList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareOneRowCommit(benchmark::State& state) {
    ScratchDirectory directory;
    sqlite::Database database = open_durable(directory.path() / "bare.sqlite");
    if (!database.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT NOT NULL)"))
        std::abort();
    auto insert = database.prepare("INSERT INTO t(value) VALUES(?1)");
    if (!insert) std::abort();
    for (auto _ : state) {
        // Autocommit: each insert is one durable commit.
        if (!insert->reset() || !insert->bind(1, std::string_view("row")) || !insert->run())
            state.SkipWithError("insert failed");
    }
    // Commits per second, to set beside the events per second of a backlog.
    state.SetItemsProcessed(state.iterations());
    set_peak_memory(state);
}
BENCHMARK(BM_BareOneRowCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows' ids by list, as `view_with_rows` numbers them.
std::string row_of(int list, int index) {
    return uuid(list == 0 && index >= 100 ? kMoreTasks + index : list * 100 + index + 1);
}
enum List { tasks, sessions, bindings, group_bindings, group_feedback, group_deliveries, feedback, deliveries };

// The n-th event of a mixed backlog, on rows the view holds, so that every
// list keeps its rows however many are applied; the task events go over all the tasks.
nlohmann::json backlog_event(std::int64_t cursor, int task_count) {
    const int row = static_cast<int>(cursor % 100);
    nlohmann::json data;
    std::string type;
    switch (cursor % 4) {
        case 0:
            type = "task.updated";
            data = {{"task_id", row_of(tasks, static_cast<int>(cursor % task_count))}, {"status", "done"}, {"title", "Renamed"}};
            break;
        case 1:
            type = "feedback.created";
            data = {{"feedback_id", row_of(feedback, row)},
                    {"body", "A comment of moderate length"},
                    {"delivery", {{"delivery_id", row_of(deliveries, row)},
                                  {"feedback_id", row_of(feedback, row)},
                                  {"state", "queued"}}}};
            break;
        case 2:
            type = "delivery.provided";
            data = {{"delivery_id", row_of(deliveries, row)}, {"state", "provided"}};
            break;
        default:
            type = "binding.changed";
            data = {{"binding_id", row_of(bindings, row)}, {"active", true},
                    {"deliveries", nlohmann::json::array()}};
    }
    return {{"type", type},
            {"workspace_id", kWorkspace},
            {"schema_version", 1},
            {"cursor", cursor},
            {"event_id", uuid(static_cast<int>(500000 + cursor))},
            {"data", std::move(data)},
            {"actor", {{"user_id", uuid(999998)}}},
            {"occurred_at", "2026-01-01T00:00:00Z"}};
}

// The floor of one event's save: one durable transaction writing the text that the save of
// that event writes into the same `canonical` table, and the event's row into the same
// `seen` table, the statements prepared once, as a bare SQLite program would. The texts are
// those of the same backlog folded into the same view, made with the timing paused, a batch
// at a time: SQLite writes only the pages of a text that changed, so a text written over
// itself again would flatter the floor.
void BM_DurableViewTextCommit(benchmark::State& state) {
    constexpr std::size_t kBatch = 64;
    const auto task_count = static_cast<int>(state.range(0));
    ScratchDirectory directory;
    sqlite::Database database = open_durable(directory.path() / "floor.sqlite");
    if (!create_core_tables(database)) std::abort();
    ClientView view = view_with_rows(100, task_count);
    lifecycle::normalize(view);
    auto begin = database.prepare("BEGIN");
    auto canonical = database.prepare(
        "INSERT INTO canonical VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value");
    auto seen = database.prepare("INSERT INTO seen VALUES(?1,?2)");
    auto commit = database.prepare("COMMIT");
    if (!begin || !canonical || !seen || !commit) std::abort();
    struct Saved {
        std::int64_t cursor;
        std::string event_id;
        std::string text;
    };
    std::vector<Saved> batch;
    std::size_t next = 0;
    std::size_t bytes = 0;
    // The file's first commit, which creates its tables' pages, is no event's.
    const std::string first = saved_text(view);
    if (!canonical->bind_in_place(1, first) || !canonical->run()) std::abort();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (std::size_t i = 0; i < kBatch; ++i) {
                const nlohmann::json event = backlog_event(view.cursor + 1, task_count);
                if (!reduce(view, event)) std::abort();
                lifecycle::normalize(view);
                view.cursor = event["cursor"].get<std::int64_t>();
                batch.push_back({view.cursor, event["event_id"].get<std::string>(),
                                 saved_text(view)});
            }
            next = 0;
            state.ResumeTiming();
        }
        const Saved& saved = batch[next++];
        bytes = saved.text.size();
        if (!begin->reset() || !begin->run() || !canonical->reset() ||
            !canonical->bind_in_place(1, saved.text) || !canonical->run() || !seen->reset() ||
            !seen->bind(1, saved.cursor) || !seen->bind(2, std::string_view(saved.event_id)) ||
            !seen->run() || !commit->reset() || !commit->run())
            state.SkipWithError("commit failed");
    }
    state.counters["view_bytes"] = static_cast<double>(bytes);
    set_peak_memory(state);
}
// As many commits as the backlog below has events; the argument is the number of tasks.
BENCHMARK(BM_DurableViewTextCommit)
    ->Arg(100)
    ->Arg(5000)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1,000 events per iteration, handed to the coordinator in runs of at most
// range(0) events: one save (one commit) per run, on a view of range(1) tasks.
void BM_ApplyEventBacklog(benchmark::State& state) {
    constexpr int kEvents = 1000;
    const auto run = static_cast<std::size_t>(state.range(0));
    const auto task_count = static_cast<int>(state.range(1));
    ScratchDirectory directory;
    auto coordinator = Coordinator::open(
        directory.path() / "cache.sqlite",
        Profile{"https://example.com", kWorkspace, uuid(999998), uuid(999997), std::string(40, 't')});
    if (!coordinator) std::abort();
    {
        auto cache = coordinator->lock_cache();
        if (!coordinator->save(cache, view_with_rows(100, task_count))) std::abort();
    }
    std::int64_t cursor = 0;
    std::vector<nlohmann::json> events;
    for (auto _ : state) {
        for (int done = 0; done < kEvents;) {
            events.clear();
            for (std::size_t i = 0; i < run && done < kEvents; ++i, ++done)
                events.push_back(backlog_event(++cursor, task_count));
            if (!coordinator->apply_events(events)) state.SkipWithError("apply failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    // The time of one event, to set beside one durable commit's.
    state.counters["per_event"] = benchmark::Counter(
        kEvents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    set_peak_memory(state);
}
BENCHMARK(BM_ApplyEventBacklog)
    ->Args({1, 100})
    ->Args({64, 100})
    ->Args({1, 5000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ViewText100RowsPerList(benchmark::State& state) {
    const ClientView view = view_with_rows(100);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = view_text(view);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewText100RowsPerList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
