// One POST of a 21,004,300-byte frame (the largest image comment) over TLS on loopback to the
// in-process fake, whose route answers a fixed receipt without parsing the frame:
//   BM_UploadFrame21Mb: through a coordinator's HTTP client with the upload's headers and its
//     transfer deadline, the receipt read.
//   BM_CurlUploadFrame21Mb: the baseline, `curl --data-binary @frame` with the same headers to
//     the same route over one TLS connection, one process per iteration, started with
//     posix_spawn (no shell). `-H 'Expect:'` keeps curl from asking for 100-continue and then
//     waiting a second for an answer that the route never sends; the client under test does
//     not ask either.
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

struct Bench {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service{torvi::testing::FakeService::Transport::tls};
    torvi::testing::FakeWorkspace workspace{service};
    torvi::bench::ScratchDirectory directory;
    std::string frame;
    std::string route;
    std::optional<torvi_client::Coordinator> coordinator;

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

Task<bool> upload_once(torvi_client::Coordinator coordinator, const std::string& frame) {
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
    auto reply = co_await inner.http_client.send(std::move(post));
    if (!reply || reply->status() != 201) co_return false;
    auto body = co_await reply->read_body(torvi_client::attachments::kReceiptLimit);
    co_return body.outcome == torvi::platform::HttpBody::Outcome::complete;
}

void BM_UploadFrame21Mb(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        if (!b.runtime.block_on(upload_once(*b.coordinator, b.frame)))
            state.SkipWithError("the upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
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

void BM_CurlUploadFrame21Mb(benchmark::State& state) {
    Bench& b = bench();
    const std::vector<std::string> words = curl_post(b, "@" + (b.directory.path() / "frame").string());
    for (auto _ : state) {
        if (!torvi::bench::run(words)) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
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

BENCHMARK(BM_UploadFrame21Mb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFrame21Mb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPostOneByte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
