// 200 sequential GETs of a 1 KiB JSON body over one TLS connection to the fake service on
// loopback: through our client (HttpClient), and through curl on one keep-alive connection
// (one curl process fetching the 200 URLs, started with posix_spawn, no shell). curl's time
// includes starting its process, loading the CA and one handshake once: beside it, curl's start
// alone (`curl --version`) and curl fetching one of the URLs (start, CA, handshake, one GET),
// and our client's counterpart of that one (a new client: its roots, the handshake, one GET).
// Like for like, the 199 GETs after the first on each side: the 200-GET run less the one-GET
// run (bench/https/run prints it).
//
// Large downloads: 8 GETs of a body the size of the largest image (5,242,880 bytes) over one
// TLS connection, through our client with the image download's limit, next to curl fetching the
// same 8 URLs on one keep-alive connection. Each row also counts the context switches of a run,
// this process's (client and fake) and curl's together, since every hand-over between threads
// is one.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/spawn.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/test_pki.h"

namespace {

using namespace torvi;
constexpr int requests_per_run = 200;
constexpr int downloads_per_run = 8;
constexpr std::size_t download_bytes = 5'242'880;

testing::FakeService& service() {
    static testing::FakeService fake(testing::FakeService::Transport::tls);
    static bool routed = [] {
        fake.route("GET", "/v1/bench", testing::Reply::json(200, "{\"pad\":\"" + std::string(1012, 'p') + "\"}"));
        std::string image(download_bytes, 'i');
        for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<char>(i);
        testing::Reply reply;
        reply.headers = {{"Content-Type", "image/png"}};
        reply.body = std::move(image);
        fake.route("GET", "/v1/bench-image", std::move(reply));
        return true;
    }();
    (void)routed;
    return fake;
}

platform::HttpClientSettings client_settings() {
    platform::HttpClientSettings settings;
    settings.tls.builtin_roots = false;
    settings.tls.extra_roots_pem = {testing::test_pki().ca_pem};
    return settings;
}

// `count` GETs of `path` one after another through `client`, each body read under
// `limit`; false unless every reply was 200 and its body `size` bytes (any size when none).
bool fetch_all(platform::Runtime& runtime, platform::HttpClient& client, const std::string& path,
               int count, std::size_t limit, std::optional<std::size_t> size = std::nullopt) {
    return runtime.block_on(
        [](const platform::HttpClient& c, std::string url, int n, std::size_t max,
           std::optional<std::size_t> expected) -> platform::Task<bool> {
            for (int i = 0; i < n; ++i) {
                platform::HttpRequest request;
                request.url = url;
                auto response = co_await c.send(std::move(request));
                if (!response || response->status() != 200) co_return false;
                auto body = co_await response->read_body(max);
                if (body.outcome != platform::HttpBody::Outcome::complete) co_return false;
                if (expected && body.bytes.size() != *expected) co_return false;
            }
            co_return true;
        }(client, service().origin() + path, count, limit, size));
}

void our_client(benchmark::State& state) {
    platform::Runtime runtime(platform::Runtime::Options{.threads = 2, .blocking_threads = 1});
    std::size_t connections = 0;
    for (auto _ : state) {
        auto client = platform::HttpClient::create(client_settings()).value();
        if (!fetch_all(runtime, client, "/v1/bench", requests_per_run, 1 << 20))
            state.SkipWithError("a request failed");
        connections += client.connections_opened();
    }
    state.counters["connections_per_run"] =
        benchmark::Counter(static_cast<double>(connections) / static_cast<double>(state.iterations()));
    state.counters["requests"] = benchmark::Counter(static_cast<double>(requests_per_run),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// A new client fetching one URL: what its run above pays once, as curl_one_request is curl's.
void our_client_one_request(benchmark::State& state) {
    platform::Runtime runtime(platform::Runtime::Options{.threads = 2, .blocking_threads = 1});
    for (auto _ : state) {
        auto client = platform::HttpClient::create(client_settings()).value();
        if (!fetch_all(runtime, client, "/v1/bench", 1, 1 << 20)) state.SkipWithError("a request failed");
    }
}

// The test CA in a file of its own, for curl, removed when it goes.
struct CaFile {
    CaFile() {
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        std::ofstream(path) << testing::test_pki().ca_pem;
    }
    ~CaFile() { std::remove(path); }
    char path[27] = "/tmp/torvi-bench-ca-XXXXXX";
};

// curl fetching `path` `urls` times on one connection, each body to the null device.
std::vector<std::string> curl_words(const CaFile& ca, int urls,
                                    const std::string& path = "/v1/bench") {
    std::vector<std::string> words = {"curl", "--silent", "--fail", "--noproxy", "*", "--cacert",
                                      ca.path};
    const std::string url = service().origin() + path;
    for (int i = 0; i < urls; ++i) {
        words.push_back(url);
        words.push_back("--output");
        words.push_back("/dev/null");
    }
    return words;
}

void curl_keep_alive(benchmark::State& state) {
    const CaFile ca;
    const std::vector<std::string> words = curl_words(ca, requests_per_run);
    const std::size_t before = service().connections();
    for (auto _ : state) {
        if (!bench::run(words)) state.SkipWithError("curl failed");
    }
    state.counters["connections_per_run"] = benchmark::Counter(
        static_cast<double>(service().connections() - before) / static_cast<double>(state.iterations()));
    state.counters["requests"] = benchmark::Counter(static_cast<double>(requests_per_run),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// What curl pays once per run above: its process start and libraries alone, and with the CA
// loaded, the handshake and one of the GETs.
void curl_start(benchmark::State& state) {
    for (auto _ : state) {
        if (!bench::run({"curl", "--version"})) state.SkipWithError("curl failed");
    }
}

void curl_one_request(benchmark::State& state) {
    const CaFile ca;
    const std::vector<std::string> words = curl_words(ca, 1);
    for (auto _ : state) {
        if (!bench::run(words)) state.SkipWithError("curl failed");
    }
}

long context_switches(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void large_download_counters(benchmark::State& state, long switches) {
    state.counters["context_switches"] = benchmark::Counter(
        static_cast<double>(switches) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * downloads_per_run *
                            static_cast<std::int64_t>(download_bytes));
}

void our_client_large_downloads(benchmark::State& state) {
    platform::Runtime runtime(platform::Runtime::Options{.threads = 2, .blocking_threads = 1});
    long switches = 0;
    for (auto _ : state) {
        const long before = context_switches(RUSAGE_SELF);
        auto client = platform::HttpClient::create(client_settings()).value();
        if (!fetch_all(runtime, client, "/v1/bench-image", downloads_per_run, download_bytes,
                       download_bytes))
            state.SkipWithError("a download failed");
        switches += context_switches(RUSAGE_SELF) - before;
    }
    large_download_counters(state, switches);
}

void curl_large_downloads(benchmark::State& state) {
    const CaFile ca;
    const std::vector<std::string> words = curl_words(ca, downloads_per_run, "/v1/bench-image");
    long switches = 0;
    for (auto _ : state) {
        const long before = context_switches(RUSAGE_SELF);
        const bench::Finished finished = bench::wait_for(bench::spawn(words));
        if (!finished.succeeded()) state.SkipWithError("curl failed");
        switches += context_switches(RUSAGE_SELF) - before + finished.usage.ru_nvcsw +
                    finished.usage.ru_nivcsw;
    }
    large_download_counters(state, switches);
}

BENCHMARK(our_client)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_keep_alive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_start)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_one_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(our_client_one_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(our_client_large_downloads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_large_downloads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
