// The largest task import the limits allow (10 tasks of 16 repository keys each, bound to 160
// distinct worktrees, titles and descriptions filled until the batch's text form is just under
// 12,288 bytes) against the in-process fake on loopback (plain HTTP), with a fresh workspace
// at the fake and a fresh cache file (WAL, synchronous=FULL) per iteration, both made outside
// the timing:
//   BM_ImportLargestBatch: `import_tasks`: the insertion, the identity check, the post, the
//     receipt stored, the snapshot saved, the bindings and the confirmation committed.
//   BM_FourCommitsThreeExchanges: the floor the journal imposes: four durable commits of one
//     row each to a fresh file (WAL, synchronous=FULL) in the same directory, of the sizes of
//     the journal row, the receipt, the snapshot and the bindings, and the import's three
//     request/reply exchanges, of the sizes measured on the wire through a relay before the
//     timing, on one loopback connection each as the import makes them, against a bare server
//     that reads and answers bytes; in the import's order. The goal is within 1.5 times it.
//   BM_JournalStatementsThreeExchanges: the same exchanges, with the commits made of the
//     journal's own statements on its own tables: the insertion of the row (request and
//     bindings), the receipt update (which rewrites that row), the snapshot-sized row, and the
//     confirmation with the ten binding rows in one transaction. What the statements write,
//     with none of the client's work: the floor the tables themselves impose.
//   BM_SameBytesOneTransaction: the journal row's request, bindings and receipt texts and the
//     ten binding rows written with one transaction (what the bytes cost without the journal).
// Counters: durable commits and requests per import, counted. Before each timed round the
// file system is synchronised, so that no commit waits for the untimed work's journal.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bare_exchange_server.h"
#include "bench/scratch_directory.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/imports/journal.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/inner.h"
#include "turn_relay.h"

namespace {

using torvi::bench::ScratchDirectory;
using torvi_client::imports::Bindings;
using torvi_tasks::ImportRequest;

std::string numbered(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Ten tasks, sixteen keys each, one worktree per key; the texts grown one byte at a time.
struct Batch {
    ImportRequest request;
    Bindings bindings;

    Batch() {
        request.source_namespace = "tracker";
        for (int t = 0; t < 10; ++t) {
            torvi_tasks::ImportTask task;
            task.source_key = "ISSUE-" + std::to_string(t + 1);
            task.title = "Imported issue " + std::to_string(t + 1);
            task.source_status = "open";
            task.labels = {"bug", "ui"};
            for (int k = 0; k < 16; ++k) {
                const std::string key = "repo-" + std::to_string(t * 16 + k);
                task.repository_keys.push_back(key);
                bindings.push_back({key, numbered(1000 + t * 16 + k)});
            }
            request.tasks.push_back(std::move(task));
        }
        for (bool grown = true; grown;) {
            grown = false;
            for (auto& task : request.tasks) {
                std::string& text = task.title.size() < 240 ? task.title : task.description;
                if (&text == &task.description && text.size() >= 4096) continue;
                text.push_back('x');
                if (torvi::json::text_size(request) >= 12'288) {
                    text.pop_back();
                    return;
                }
                grown = true;
            }
        }
    }
};

int count_commit(void* commits) {
    ++*static_cast<std::size_t*>(commits);
    return 0;
}

const Batch& batch() {
    static const Batch made;
    return made;
}

// The receipt's text as the journal stores it, and each task's bindings as its binding row holds
// them.
std::string receipt_text() {
    std::string receipt = "[";
    for (std::size_t t = 0; t < batch().request.tasks.size(); ++t) {
        if (t) receipt += ",";
        receipt += R"({"action":"created","source_key":")" + batch().request.tasks[t].source_key +
                   R"(","task_id":")" + numbered(static_cast<int>(t + 1)) + "\"}";
    }
    return receipt + "]";
}

std::vector<std::string> task_binding_texts() {
    std::vector<std::string> texts;
    for (std::size_t t = 0; t < batch().request.tasks.size(); ++t)
        texts.push_back(torvi::json::to_text(
            Bindings(batch().bindings.begin() + static_cast<std::ptrdiff_t>(t * 16),
                     batch().bindings.begin() + static_cast<std::ptrdiff_t>(t * 16 + 16))));
    return texts;
}

// Called before the timing resumes: the file system's journal holds the untimed set-up's and
// the last round's removals, and a timed commit would otherwise wait for them.
void settle(const ScratchDirectory& directory) {
    const int fd = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) std::abort();
    ::close(fd);
}

void BM_ImportLargestBatch(benchmark::State& state) {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service;
    ScratchDirectory directory;
    std::size_t requests = 0;
    std::size_t commits = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto workspace = std::make_unique<torvi::testing::FakeWorkspace>(service);
        const std::filesystem::path file =
            directory.path() / ("cache-" + std::to_string(++round) + ".sqlite");
        torvi_client::OpenOptions options;
        options.http.allow_plain_loopback = true;
        torvi_client::Profile profile{service.origin(), workspace->workspace_id(),
                                      workspace->user_id(), workspace->device_id(),
                                      workspace->token()};
        auto coordinator = torvi_client::Coordinator::open(file, profile, options);
        if (!coordinator) {
            state.SkipWithError(coordinator.error().sentence().c_str());
            break;
        }
        const std::size_t before = service.requests().size();
        {
            auto cache = coordinator->lock_cache();
            sqlite3_commit_hook(cache->database.handle(), &count_commit, &commits);
        }
        settle(directory);
        state.ResumeTiming();

        auto done = runtime.block_on(coordinator->import_tasks(batch().request, batch().bindings));

        state.PauseTiming();
        {
            auto cache = coordinator->lock_cache();
            sqlite3_commit_hook(cache->database.handle(), nullptr, nullptr);
        }
        if (!done || (*done)["state"] != "confirmed") {
            state.SkipWithError(done ? "not confirmed" : done.error().sentence().c_str());
            break;
        }
        requests += service.requests().size() - before;
        coordinator = std::unexpected(torvi_client::ClientError("closed"));
        workspace.reset();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.counters["durable_commits"] =
        benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kAvgIterations);
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}

// The exchanges of one import as the wire carries them: per connection, its turns. Measured
// once, through a relay in front of the fake, on an import like the timed ones.
const std::vector<std::vector<torvi::bench::Turn>>& import_turns() {
    static const auto measured = [] {
        torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
        torvi::testing::FakeService service;
        torvi::testing::FakeWorkspace workspace(service);
        ScratchDirectory directory;
        std::vector<std::vector<torvi::bench::Turn>> turns;
        {
            torvi::bench::TurnRelay relay(service.port());
            torvi_client::OpenOptions options;
            options.http.allow_plain_loopback = true;
            torvi_client::Profile profile{"http://127.0.0.1:" + std::to_string(relay.port()),
                                          workspace.workspace_id(), workspace.user_id(),
                                          workspace.device_id(), workspace.token()};
            auto coordinator =
                torvi_client::Coordinator::open(directory.path() / "cache.sqlite", profile, options);
            if (!coordinator) std::abort();
            auto done =
                runtime.block_on(coordinator->import_tasks(batch().request, batch().bindings));
            if (!done || (*done)["state"] != "confirmed") std::abort();
            turns = relay.connections();
        }
        return turns;
    }();
    return measured;
}

bool commit_row(sqlite3* database, sqlite3_stmt* insert, const std::string& row) {
    const bool done = sqlite3_bind_blob(insert, 1, row.data(), static_cast<int>(row.size()),
                                        SQLITE_STATIC) == SQLITE_OK &&
                      sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done && sqlite3_get_autocommit(database) != 0;
}

bool run(sqlite3* database, const char* sql) {
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC) == SQLITE_OK;
}

// The four one-row commits, each of the size of one of the import's.
class OneRowCommits {
public:
    explicit OneRowCommits(const std::vector<std::pair<std::size_t, torvi::bench::Turn>>& turns)
        : rows_{torvi::json::to_text(batch().request) + torvi::json::to_text(batch().bindings),
                std::string(turns[1].second.reply, 'r'), std::string(turns[2].second.reply, 's'),
                torvi::json::to_text(batch().bindings)} {}

    // Untimed: the fresh file and its table.
    void open(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &database_) != SQLITE_OK ||
            !run(database_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE row(data BLOB);") ||
            sqlite3_prepare_v2(database_, "INSERT INTO row VALUES(?1)", -1, &insert_, nullptr) !=
                SQLITE_OK)
            std::abort();
    }
    bool commit(int k) { return commit_row(database_, insert_, rows_[k]); }
    void close() {
        sqlite3_finalize(insert_);
        sqlite3_close(database_);
    }

private:
    std::string rows_[4];
    sqlite3* database_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

// The journal's statements on its tables, made by the client's own initialiser, with the texts
// the import stores: the row's insertion, the receipt update, the snapshot-sized row, and the
// confirmation with the binding rows.
class JournalStatements {
public:
    explicit JournalStatements(
        const std::vector<std::pair<std::size_t, torvi::bench::Turn>>& turns)
        : request_(torvi::json::to_text(batch().request)),
          bindings_(torvi::json::to_text(batch().bindings)),
          receipt_(receipt_text()),
          snapshot_(turns[2].second.reply, 's'),
          task_bindings_(task_binding_texts()) {}

    void open(const std::filesystem::path& file) {
        auto opened = torvi_client::sqlite::Database::open(
            file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!opened) std::abort();
        database_.emplace(std::move(*opened));
        sqlite3* handle = database_->handle();
        if (!run(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") ||
            !torvi_client::imports::initialize(*database_) ||
            !run(handle, "CREATE TABLE canonical(id INTEGER PRIMARY KEY, value TEXT);"))
            std::abort();
    }

    bool commit(int k) {
        sqlite3* handle = database_->handle();
        switch (k) {
            case 0:
                return step(handle,
                            "INSERT INTO task_imports(import_id,request,bindings,state) "
                            "VALUES(?1,?2,?3,'pending')",
                            {&import_id_, &request_, &bindings_});
            case 1:
                return step(handle,
                            "UPDATE task_imports SET receipt=?1,error=NULL WHERE import_id=?2 "
                            "AND state='pending'",
                            {&receipt_, &import_id_});
            case 2:
                return step(handle, "INSERT INTO canonical VALUES(1,?1)", {&snapshot_});
            default: {
                if (!run(handle, "BEGIN")) return false;
                const std::string& space = batch().request.source_namespace;
                for (std::size_t t = 0; t < task_bindings_.size(); ++t) {
                    const std::string task_id = numbered(static_cast<int>(t + 1));
                    if (!step(handle,
                              "INSERT OR IGNORE INTO local_task_repositories(task_id,"
                              "source_namespace,source_key,bindings) VALUES(?1,?2,?3,?4)",
                              {&task_id, &space, &batch().request.tasks[t].source_key,
                               &task_bindings_[t]}))
                        return false;
                }
                return step(handle,
                            "UPDATE task_imports SET state='confirmed',error=NULL WHERE "
                            "import_id=?1",
                            {&import_id_}) &&
                       run(handle, "COMMIT");
            }
        }
    }
    void close() { database_.reset(); }

private:
    static bool step(sqlite3* handle, const char* sql,
                     std::initializer_list<const std::string*> texts) {
        sqlite3_stmt* statement = nullptr;
        bool done = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK;
        int index = 0;
        for (const std::string* text : texts) done = done && bind_text(statement, ++index, *text);
        done = done && sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_finalize(statement);
        return done;
    }

    const std::string import_id_ = numbered(999);
    std::string request_;
    std::string bindings_;
    std::string receipt_;
    std::string snapshot_;
    std::vector<std::string> task_bindings_;
    std::optional<torvi_client::sqlite::Database> database_;
};

// The import's three exchanges against the bare server, in the import's order between the
// four commits of `Commits`.
template <class Commits>
void commits_and_exchanges(benchmark::State& state, const char* prefix) {
    using torvi::bench::Turn;
    const auto& plan = import_turns();
    std::vector<std::pair<std::size_t, Turn>> exchanges;  // connection, turn
    for (std::size_t c = 0; c < plan.size(); ++c)
        for (const Turn& turn : plan[c]) exchanges.push_back({c, turn});
    if (exchanges.size() != 3) return state.SkipWithError("the import made other exchanges");
    torvi::bench::BareExchangeServer server(plan);
    ScratchDirectory directory;
    Commits commits(exchanges);
    std::string sent(std::max({exchanges[0].second.request, exchanges[1].second.request,
                               exchanges[2].second.request}),
                     'q');
    std::string received(std::max({exchanges[0].second.reply, exchanges[1].second.reply,
                                   exchanges[2].second.reply}),
                         '\0');
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path file =
            directory.path() / (prefix + std::to_string(++round) + ".sqlite");
        commits.open(file);
        settle(directory);
        state.ResumeTiming();

        int connection = -1;
        std::size_t connected = plan.size();
        const auto exchange = [&](std::size_t k) {
            if (exchanges[k].first != connected) {
                if (connection >= 0) ::close(connection);
                connection = torvi::bench::loopback_connect(server.port());
                connected = exchanges[k].first;
            }
            return torvi::bench::write_exactly(connection, sent.data(),
                                               exchanges[k].second.request) &&
                   torvi::bench::read_exactly(connection, received.data(),
                                              exchanges[k].second.reply);
        };
        // The import's order: the journal row, the identity check and the post, the receipt,
        // the snapshot's fetch and save, the confirmation.
        const bool done = commits.commit(0) && exchange(0) && exchange(1) && commits.commit(1) &&
                          exchange(2) && commits.commit(2) && commits.commit(3);
        if (connection >= 0) ::close(connection);
        if (!done) state.SkipWithError("the floor's exchange or commit failed");

        state.PauseTiming();
        commits.close();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.counters["durable_commits"] = 4;
    state.counters["requests"] = 3;
    state.counters["bytes_sent"] = static_cast<double>(exchanges[0].second.request +
                                                      exchanges[1].second.request +
                                                      exchanges[2].second.request);
    state.counters["bytes_received"] = static_cast<double>(
        exchanges[0].second.reply + exchanges[1].second.reply + exchanges[2].second.reply);
}

void BM_FourCommitsThreeExchanges(benchmark::State& state) {
    commits_and_exchanges<OneRowCommits>(state, "floor-");
}

void BM_JournalStatementsThreeExchanges(benchmark::State& state) {
    commits_and_exchanges<JournalStatements>(state, "statements-");
}

void BM_SameBytesOneTransaction(benchmark::State& state) {
    ScratchDirectory directory;
    const std::string request = torvi::json::to_text(batch().request);
    const std::string bindings = torvi::json::to_text(batch().bindings);
    const std::string receipt = receipt_text();
    const std::vector<std::string> task_bindings = task_binding_texts();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path file =
            directory.path() / ("same-" + std::to_string(++round) + ".sqlite");
        sqlite3* database = nullptr;
        if (sqlite3_open(file.c_str(), &database) != SQLITE_OK ||
            sqlite3_exec(database,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE "
                         "journal(request TEXT, bindings TEXT, receipt TEXT); CREATE TABLE "
                         "local(task_id TEXT, bindings TEXT);",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        settle(directory);
        state.ResumeTiming();

        sqlite3_stmt* row = nullptr;
        bool written = sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_prepare_v2(database, "INSERT INTO journal VALUES(?1,?2,?3)", -1,
                                          &row, nullptr) == SQLITE_OK;
        written = written && sqlite3_bind_text(row, 1, request.data(), static_cast<int>(request.size()), SQLITE_STATIC) == SQLITE_OK &&
                  sqlite3_bind_text(row, 2, bindings.data(), static_cast<int>(bindings.size()), SQLITE_STATIC) == SQLITE_OK &&
                  sqlite3_bind_text(row, 3, receipt.data(), static_cast<int>(receipt.size()), SQLITE_STATIC) == SQLITE_OK &&
                  sqlite3_step(row) == SQLITE_DONE;
        sqlite3_finalize(row);
        for (std::size_t t = 0; written && t < task_bindings.size(); ++t) {
            sqlite3_stmt* local = nullptr;
            const std::string task_id = numbered(static_cast<int>(t + 1));
            written = sqlite3_prepare_v2(database, "INSERT INTO local VALUES(?1,?2)", -1, &local,
                                         nullptr) == SQLITE_OK &&
                      sqlite3_bind_text(local, 1, task_id.data(), static_cast<int>(task_id.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
                      sqlite3_bind_text(local, 2, task_bindings[t].data(), static_cast<int>(task_bindings[t].size()), SQLITE_STATIC) == SQLITE_OK &&
                      sqlite3_step(local) == SQLITE_DONE;
            sqlite3_finalize(local);
        }
        written = written && sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!written) state.SkipWithError("the write failed");

        state.PauseTiming();
        sqlite3_close(database);
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.counters["durable_commits"] = 1;
    state.counters["requests"] = 0;
}

BENCHMARK(BM_ImportLargestBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FourCommitsThreeExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalStatementsThreeExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SameBytesOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
