// One review command carried to its confirmation against the in-process fake on loopback
// (plain HTTP), with a cache file in WAL mode and synchronous=FULL:
//   BM_RegisterRepositoryCommand: a new registration through `mutate_review`: the row
//     recorded, the identity check, the post, the receipt and revision saved, the
//     repositories read back, the confirmation and its cached read-back committed.
//   BM_ReviewCommandFloor: the baseline, the same three exchanges (GET identity, POST
//     reviews/commands, POST reviews/query) to the same model, written by hand on one kept
//     loopback connection and each reply read to its Content-Length (bare sockets, none of
//     Torvi's client), and three one-row commits with WAL and synchronous=FULL in the same
//     directory.
// Each iteration starts from a workspace without registered repositories (reset while the
// timing is paused), so that every one registers the first and reads back a list of one.
// Goal: within 1.5 times the floor (one reused connection, one commit per journal step).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/scratch_directory.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace {

using torvi_tasks::reviews::ReviewMutation;

struct Bench {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace{service};
    torvi::bench::ScratchDirectory directory;
    std::optional<torvi_client::Coordinator> coordinator;
    sqlite3* floor_database = nullptr;
    int next = 0;

    Bench() {
        torvi_client::OpenOptions options;
        options.http.allow_plain_loopback = true;
        torvi_client::Profile profile{service.origin(), workspace.workspace_id(),
                                      workspace.user_id(), workspace.device_id(),
                                      workspace.token()};
        auto opened =
            torvi_client::Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        coordinator.emplace(std::move(*opened));
        const std::string floor = (directory.path() / "floor.sqlite").string();
        if (sqlite3_open(floor.c_str(), &floor_database) != SQLITE_OK ||
            sqlite3_exec(floor_database,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE rows "
                         "(id INTEGER PRIMARY KEY, value TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }
    ~Bench() {
        sqlite3_close(floor_database);
        coordinator.reset();
    }

    // The registrations of earlier iterations gone from the workspace.
    void forget_repositories(benchmark::State& state) {
        state.PauseTiming();
        workspace.seed_reviews(nlohmann::json::object());
        state.ResumeTiming();
    }

    ReviewMutation registration() {
        ++next;
        return ReviewMutation{ReviewMutation::RegisterRepository{
            "github.com/acme/repository-" + std::to_string(next), "Repository " + std::to_string(next)}};
    }
};

Bench& bench() {
    static Bench shared;
    return shared;
}

// A bare HTTP/1.1 client on one kept loopback connection, opened again when the server closed it.
class BareHttp {
  public:
    BareHttp(std::uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}
    ~BareHttp() { drop(); }
    BareHttp(const BareHttp&) = delete;
    BareHttp& operator=(const BareHttp&) = delete;

    // One request and its whole reply; true for a 2xx status.
    bool exchange(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body, const std::string& key) {
        if (fd_ < 0 && !connect()) return false;
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_ +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n";
        if (!key.empty()) request += "Idempotency-Key: " + key + "\r\n";
        request += "\r\n" + body;
        if (!send_all(request)) return false;
        buffer_.clear();
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return false;
        const std::string head = buffer_.substr(0, head_end);
        std::size_t length = 0;
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
            if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
                length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        while (buffer_.size() < head_end + 4 + length)
            if (!receive()) return false;
        const bool closing = head.find("onnection: close") != std::string::npos;
        const bool ok = head.size() > 9 && head[9] == '2';
        if (closing) drop();
        return ok;
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        drop();
        return false;
    }
    bool send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (put <= 0) return drop();
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    bool receive() {
        char chunk[16384];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) return drop();
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    bool drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }

    std::uint16_t port_;
    std::string host_;
    int fd_ = -1;
    std::string buffer_;
};

bool floor_once(Bench& b, BareHttp& http, const ReviewMutation& request, int n) {
    const std::string key = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    const std::string prefix = "/v1/workspaces/" + b.workspace.workspace_id() + "/";
    const std::string token = b.workspace.token();
    return http.exchange("GET", prefix + "identity", token, "", "") &&
           http.exchange("POST", prefix + "reviews/commands", token, torvi::json::to_text(request), key) &&
           http.exchange("POST", prefix + "reviews/query", token, R"({"kind":"repositories"})", "");
}

void BM_RegisterRepositoryCommand(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        b.forget_repositories(state);
        auto done = b.runtime.block_on(b.coordinator->mutate_review(b.registration()));
        if (!done) {
            state.SkipWithError(done.error().sentence().c_str());
            break;
        }
        if ((*done)["state"] != "confirmed") {
            state.SkipWithError("not confirmed");
            break;
        }
    }
}

void BM_ReviewCommandFloor(benchmark::State& state) {
    Bench& b = bench();
    BareHttp http(b.service.port(), "127.0.0.1:" + std::to_string(b.service.port()));
    for (auto _ : state) {
        b.forget_repositories(state);
        if (!floor_once(b, http, b.registration(), b.next)) {
            state.SkipWithError("an exchange failed");
            break;
        }
        for (int commit = 0; commit < 3; ++commit)
            if (sqlite3_exec(b.floor_database, "INSERT INTO rows(value) VALUES('row')", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("a commit failed");
    }
}

BENCHMARK(BM_RegisterRepositoryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReviewCommandFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
