// The cost of one durable save of a full client view (100 rows in each of
// the eight server lists, one applied event) next to its floor: one bare
// SQLite row committed with WAL and synchronous=FULL in the same directory.
// Both pay one fsync-bound commit; the gap is the view's own work (journal
// reloads, the JSON text of the stripped copy, the seen window).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "torvi_client/cache_database.h"
#include "torvi_client/imports/local_worktrees.h"

namespace {

using namespace torvi_client;
namespace fs = std::filesystem;

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "torvi-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

ClientView view_with_rows(int rows) {
    const std::string workspace = uuid(999999);
    ClientView view;
    view.connection = "online";
    view.workspace_id = workspace;
    int next = 0;
    for (ServerRows* list : {&view.tasks, &view.sessions, &view.bindings, &view.group_bindings,
                             &view.group_feedback, &view.group_deliveries, &view.feedback,
                             &view.deliveries})
        for (int i = 0; i < rows; ++i)
            list->push_back(nlohmann::json{{"id", uuid(++next)},
                                           {"workspace_id", workspace},
                                           {"title", "A row of moderate length " + std::to_string(i)},
                                           {"status", "in_progress"},
                                           {"created_sequence", i},
                                           {"created_at", "2026-01-01T00:00:00Z"}});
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
        if (!save(store, view, AppliedEvent{cursor, "event-" + std::to_string(cursor)}))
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
    set_peak_memory(state);
}
BENCHMARK(BM_BareOneRowCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
