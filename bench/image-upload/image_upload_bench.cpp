// One POST of a 21,004,300-byte frame (the largest image comment) over TLS on loopback to the
// in-process fake, whose route answers a fixed receipt without parsing the frame, in two pairs
// that do like work:
//   a new connection for each upload:
//     BM_UploadFrame21MbNewConnection: a new HTTP client with the coordinator's settings (its
//       roots loaded), its connection's handshake and the upload through it, the receipt read.
//     BM_CurlUploadFrame21MbNewConnection: `curl --data-binary @frame` with the same headers to
//       the same route, one process per upload, started with posix_spawn (no shell): its start,
//       its CA load, a handshake and the upload. The process start is curl's alone, and
//       BM_CurlStart measures it beside.
//   one connection for eight uploads:
//     BM_UploadFrame21MbReused: a new client's first connection, then eight uploads on it.
//     BM_CurlUploadFrame21MbReused: one curl process posting the frame to the route eight times
//       over its one keep-alive connection.
//   `-H 'Expect:'` keeps curl from asking for 100-continue and then waiting a second for an
//   answer that the route never sends; the client under test does not ask either. Each row
//   reports the connections the fake accepted per iteration, so a pair that stopped doing like
//   work shows it.
//   BM_CurlStart, BM_CurlPostOneByte: what each of curl's runs pays besides the transfer: its
//     process start alone (`curl --version`), and with the CA loaded, the handshake and a post
//     of one byte to the same route.
// Goal: within 1.0 times curl.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/scratch_directory.h"
#include "bench/spawn.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/test_pki.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"

namespace {

using torvi::platform::Task;

constexpr std::size_t kFrameBytes = 21'004'300;
constexpr const char* kKey = "00000000-0000-4000-8000-000000000001";
constexpr int kReusedUploads = 8;

struct Bench {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service{torvi::testing::FakeService::Transport::tls};
    torvi::testing::FakeWorkspace workspace{service};
    torvi::bench::ScratchDirectory directory;
    std::string frame;
    std::string route;
    std::optional<torvi_client::Coordinator> coordinator;
    torvi::platform::HttpClientSettings http;

    Bench() {
        frame.assign(kFrameBytes, 'f');
        for (std::size_t i = 0; i < frame.size(); i += 4096) frame[i] = static_cast<char>(i);
        std::ofstream(directory.path() / "frame", std::ios::binary) << frame;
        std::ofstream(directory.path() / "ca.pem") << torvi::testing::test_pki().ca_pem;
        route = workspace.path("tasks/" + std::string(kKey) + "/image-feedback");
        // A fixed receipt, so that only the transfer is measured.
        service.route("POST", route,
                      torvi::testing::Reply::json(201, R"({"feedback_id":")" + std::string(kKey) +
                                                           R"(","version":1})"));
        torvi_client::OpenOptions options;
        options.http.tls.builtin_roots = false;
        options.http.tls.extra_roots_pem = {torvi::testing::test_pki().ca_pem};
        torvi_client::Profile profile{service.origin(), workspace.workspace_id(),
                                      workspace.user_id(), workspace.device_id(),
                                      workspace.token()};
        http = options.http;
        auto opened =
            torvi_client::Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        coordinator.emplace(std::move(*opened));
    }
    ~Bench() {
        coordinator.reset();
    }
};

Bench& bench() {
    static Bench shared;
    return shared;
}

Task<bool> upload_once(torvi_client::Coordinator coordinator, const torvi::platform::HttpClient& client,
                       const std::string& frame) {
    torvi_client::Inner& inner = coordinator.inner();
    torvi::platform::HttpRequest post;
    post.method = "POST";
    post.url = coordinator.url("tasks/" + std::string(kKey) + "/image-feedback");
    post.headers = {{"Authorization", "Bearer " + inner.profile.token},
                    {"Content-Type", std::string(torvi_client::attachments::kFrameMediaType)},
                    {"Idempotency-Key", kKey}};
    post.total_timeout = torvi_client::attachments::transfer_deadline(
        inner.request_timeout, inner.image_transfer_allowance, frame.size());
    post.body = frame;
    auto reply = co_await client.send(std::move(post));
    if (!reply || reply->status() != 201) co_return false;
    auto body = co_await reply->read_body(torvi_client::attachments::kReceiptLimit);
    co_return body.outcome == torvi::platform::HttpBody::Outcome::complete;
}

// The client's `uploads` uploads on one new client: its roots loaded, one connection.
bool upload_on_new_client(Bench& b, int uploads) {
    auto client = torvi::platform::HttpClient::create(b.http);
    if (!client) return false;
    for (int i = 0; i < uploads; ++i)
        if (!b.runtime.block_on(upload_once(*b.coordinator, *client, b.frame))) return false;
    return true;
}

// The fake records every request it reads: its copies of the frame go after each iteration.
void forget_frames(benchmark::State& state, Bench& b) {
    state.PauseTiming();
    b.service.forget_request_bodies();
    state.ResumeTiming();
}

// The connections the fake accepted per iteration, beside the row's time.
void count_connections(benchmark::State& state, const Bench& b, std::size_t before) {
    state.counters["connections"] = benchmark::Counter(static_cast<double>(b.service.connections() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_UploadFrame21MbNewConnection(benchmark::State& state) {
    Bench& b = bench();
    const std::size_t before = b.service.connections();
    for (auto _ : state) {
        if (!upload_on_new_client(b, 1)) state.SkipWithError("the upload failed");
        forget_frames(state, b);
    }
    count_connections(state, b, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_UploadFrame21MbReused(benchmark::State& state) {
    Bench& b = bench();
    const std::size_t before = b.service.connections();
    for (auto _ : state) {
        if (!upload_on_new_client(b, kReusedUploads)) state.SkipWithError("the upload failed");
        forget_frames(state, b);
    }
    count_connections(state, b, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReusedUploads * kFrameBytes));
}

// curl posting `body` (curl's "@file" form) as the client does.
std::vector<std::string> curl_post(const Bench& b, const std::string& body) {
    return {"curl",
            "--silent",
            "--fail",
            "--noproxy",
            "*",
            "--cacert",
            (b.directory.path() / "ca.pem").string(),
            "-H",
            "Authorization: Bearer " + b.workspace.token(),
            "-H",
            "Content-Type: application/vnd.torvi.image-feedback",
            "-H",
            std::string("Idempotency-Key: ") + kKey,
            "-H",
            "Expect:",
            "--data-binary",
            body,
            b.service.origin() + b.route};
}

void BM_CurlUploadFrame21MbNewConnection(benchmark::State& state) {
    Bench& b = bench();
    const std::vector<std::string> words = curl_post(b, "@" + (b.directory.path() / "frame").string());
    const std::size_t before = b.service.connections();
    for (auto _ : state) {
        if (!torvi::bench::run(words)) state.SkipWithError("curl failed");
        forget_frames(state, b);
    }
    count_connections(state, b, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// curl sends its data to every URL it is given, one after another on its one connection.
void BM_CurlUploadFrame21MbReused(benchmark::State& state) {
    Bench& b = bench();
    std::vector<std::string> words = curl_post(b, "@" + (b.directory.path() / "frame").string());
    for (int i = 1; i < kReusedUploads; ++i) words.push_back(b.service.origin() + b.route);
    const std::size_t before = b.service.connections();
    for (auto _ : state) {
        if (!torvi::bench::run(words)) state.SkipWithError("curl failed");
        forget_frames(state, b);
    }
    count_connections(state, b, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReusedUploads * kFrameBytes));
}

void BM_CurlStart(benchmark::State& state) {
    for (auto _ : state) {
        if (!torvi::bench::run({"curl", "--version"})) state.SkipWithError("curl failed");
    }
}

void BM_CurlPostOneByte(benchmark::State& state) {
    Bench& b = bench();
    const std::vector<std::string> words = curl_post(b, "f");
    for (auto _ : state) {
        if (!torvi::bench::run(words)) state.SkipWithError("curl failed");
    }
}

BENCHMARK(BM_UploadFrame21MbNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFrame21MbNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadFrame21MbReused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFrame21MbReused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPostOneByte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
