// Staging a PNG of about 5 MiB through the window's real `invoke` (the page sends the image's
// bytes as the command's body to the shell's `stage_feedback_image` over a connection restored
// from the saved profile, then removes the stage), next to `torvi_media::normalize_image` of the
// same bytes in the same process, and next to normalising them and committing the result once
// as durably as staging does (the floor, and the same with the checkpoint staging once waited
// for), these three taking turns with the stagings of the body, one of each before each; beside them the same staging with the bytes as Base64 text, and each way's arguments
// alone carried through `invoke` to a command that refuses them. The workspace is the test
// support's fake service on loopback; the token goes through the session's keyring, so the run
// needs one (bench/desktop/run starts it). Prints one JSON line {"runs", "stage_median_ms",
// "base64_stage_median_ms", "normalize_median_ms", "floor_median_ms",
// "floor_checkpoint_median_ms", "carried_median_ms", "base64_carried_median_ms", "ratio",
// "floor_ratio", "base64_ratio"} (the ratios of staging to normalising and to the floor). HOME
// is the caller's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "torvi/control/data_directory.h"
#include "torvi/desktop/desktop_app.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/noise_png.h"
#include "torvi_media/normalize.h"

namespace profiles = torvi::profiles;
namespace platform = torvi::platform;
namespace testing = torvi::testing;
namespace desktop = torvi::desktop;
namespace shell = torvi::shell;
using nlohmann::json;

namespace {

constexpr int kRuns = 10;
constexpr std::string_view kTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Normalising alone, and normalising followed by one durable commit of the normalised PNG as
// staging's store makes it (a write-ahead log synchronised in full), into a file beside the
// cache: the floor of what staging must do before it answers. Staging leaves the copy of the
// pages into the database file to a checkpoint after its answer, and so does the floor, outside
// the timing; beside it the same commit followed by SQLite's own automatic checkpoint, as staging
// waited for it before. Each turn runs all three once, in alternating order, between two of the
// page's stagings, so that a change of load weighs on staging and its floors alike; the row is
// deleted again outside the timing, as the staging loop removes its stage.
class Floors {
  public:
    explicit Floors(std::filesystem::path file) : file_(std::move(file)) {
        if (sqlite3_open(file_.c_str(), &database_) != SQLITE_OK ||
            sqlite3_exec(database_,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "CREATE TABLE stage(bytes BLOB NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(database_, "INSERT INTO stage VALUES(?1)", -1, &insert_, nullptr) != SQLITE_OK)
            failed_ = true;
    }
    ~Floors() {
        sqlite3_finalize(insert_);
        sqlite3_close(database_);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_.string() + suffix);
    }
    Floors(const Floors&) = delete;
    Floors& operator=(const Floors&) = delete;

    void turn(const std::string& png) {
        const bool first = turns_++ % 2 == 0;
        normalize(png);
        if (!commit(png, first) || !commit(png, !first)) failed_ = true;
    }
    bool failed() const { return failed_ || deferred_.empty(); }
    double normalize_ms() const { return median(normalized_); }
    double deferred_ms() const { return median(deferred_); }
    double checkpointed_ms() const { return median(checkpointed_); }

  private:
    void normalize(const std::string& png) {
        const auto start = std::chrono::steady_clock::now();
        auto normalized = torvi_media::normalize_image(png);
        normalized_.push_back(elapsed_ms(start));
        if (!normalized) failed_ = true;
    }
    bool commit(const std::string& png, bool defer) {
        sqlite3_wal_autocheckpoint(database_, defer ? 0 : 1000);
        const auto start = std::chrono::steady_clock::now();
        auto normalized = torvi_media::normalize_image(png);
        if (!normalized) return false;
        const bool stored =
            sqlite3_bind_blob(insert_, 1, normalized->png.data(), static_cast<int>(normalized->png.size()),
                              SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        (defer ? deferred_ : checkpointed_).push_back(elapsed_ms(start));
        sqlite3_wal_autocheckpoint(database_, 1000);
        return stored &&
               (!defer || sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                                    nullptr) == SQLITE_OK) &&
               sqlite3_exec(database_, "DELETE FROM stage", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    std::filesystem::path file_;
    sqlite3* database_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    bool failed_ = false;
    int turns_ = 0;
    std::vector<double> normalized_, deferred_, checkpointed_;
};

// Waits for the restored connection, then stages and removes the image `runs` times with its
// bytes as the command's body, as a paste or a drop sends them (the page's Blob, fetched from the
// asset origin first), and as many times with the same bytes as Base64 text, as before; then
// carries the same arguments and bytes each way to a command that refuses them once read
// (`image_stages` takes no body and no "bytes"), the cost of the way through the window alone.
std::string page_script() {
    const std::string runs = std::to_string(kRuns);
    return "(async () => {"
           " const invoke = window.__TORVI__.invoke;"
           " let state = await invoke(\"get_state\", {});"
           " for (let i = 0; i < 600 && state.connection !== \"online\"; i++) {"
           "  await new Promise((done) => setTimeout(done, 50));"
           "  state = await invoke(\"get_state\", {}); }"
           " const profile = { server_url: state.server_url, workspace_id: state.workspace_id,"
           "  user_id: state.user_id, device_id: state.device_id };"
           " const taskId = " + json(std::string(kTaskId)).dump() + ";"
           " const image = await (await fetch(\"/image.png\")).blob();"
           " const bytes = await new Promise((done) => { const reader = new FileReader();"
           "  reader.onload = () => done(reader.result.slice(reader.result.indexOf(\",\") + 1));"
           "  reader.readAsDataURL(image); });"
           " const median = (times) => times.sort((a, b) => a - b)[Math.floor(times.length / 2)];"
           " const timed = async (call, between) => { const times = [];"
           "  for (let i = 0; i < " + runs + "; i++) {"
           "   if (between) await invoke(between, {});"
           "   const start = performance.now();"
           "   const stage = await call();"
           "   times.push(performance.now() - start);"
           "   if (stage) await invoke(\"remove_image_stage\", { profile, taskId, stageId: stage.id }); }"
           "  return median(times); };"
           " const refused = (call) => async () => { try { await call(); } catch (_) {} return null; };"
           " try {"
           "  const body_ms = await timed(() => invoke(\"stage_feedback_image\", { profile, taskId, caption: \"\" }, image),"
           "   \"bench_floor_turn\");"
           "  const base64_ms = await timed(() => invoke(\"stage_feedback_image\", { profile, taskId, bytes, caption: \"\" }));"
           "  const carried_ms = await timed(refused(() => invoke(\"image_stages\", { profile, taskId }, image)));"
           "  const base64_carried_ms = await timed(refused(() => invoke(\"image_stages\", { profile, taskId, bytes })));"
           "  await invoke(\"bench_result\", { body_ms, base64_ms, carried_ms, base64_carried_ms });"
           " } catch (error) { await invoke(\"bench_result\", { error: String(error) }); }"
           "})();";
}

}  // namespace

int main(int argc, char** argv) {
    // Noise does not compress: 1,200 × 1,400 RGB samples make a PNG of about 5 MiB whose
    // normalised form still fits the 5 MiB limit.
    const std::string png = torvi::testing::noise_png(1200, 1400);
    if (png.empty()) return 101;

    testing::FakeService service;
    testing::FakeWorkspace workspace(
        service, json{{"tasks", json::array({{{"id", std::string(kTaskId)},
                                              {"workspace_id", testing::FakeWorkspace::kWorkspaceId},
                                              {"version", 1},
                                              {"title", "Stage an image"},
                                              {"assignee_user_id", testing::FakeWorkspace::kUserId},
                                              {"status", "todo"}}})}});

    const auto data = torvi_control::private_data_directory();
    if (!data) return 101;
    const std::filesystem::path data_directory(*data);
    for (const auto& directory : {data_directory, data_directory / "webview"})
        if (!profiles::private_directory(directory)) return 101;
    auto floors = std::make_shared<Floors>(data_directory / "bench-floor.sqlite");
    const profiles::StoredProfile profile{service.origin(), workspace.workspace_id(),
                                          workspace.user_id(), workspace.device_id()};
    auto keyring = platform::system_keyring();
    if (!profiles::keep_connection(data_directory, *keyring, profile, workspace.token(),
                                   std::nullopt)) {
        std::fprintf(stderr, "the saved connection could not be written (is a keyring running?)\n");
        return 101;
    }

    platform::Runtime runtime;
    auto app = std::make_shared<desktop::DesktopApp>(
        runtime, std::make_shared<shell::invitation_links::InvitationInbox>());
    const std::string script = page_script();
    auto assets = [script, png](std::string_view target) -> platform::AssetResponse {
        if (target.starts_with("/stage.js"))
            return {200, {{"Content-Type", "text/javascript"}}, script};
        if (target.starts_with("/image.png")) return {200, {{"Content-Type", "image/png"}}, png};
        return {200,
                {{"Content-Type", "text/html"}},
                "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title>"
                "<script src=\"/stage.js\"></script></head><body></body></html>"};
    };
    int status = 0;
    auto wrap = [app, png, floors, &status](platform::CommandHandler shell) -> platform::CommandHandler {
        return [app, png, floors, &status,
                shell](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
            if (call.name == "bench_floor_turn") {
                floors->turn(png);
                co_return platform::CommandResult::value("null");
            }
            if (call.name == "bench_result") {
                const json result = json::parse(call.arguments, nullptr, false);
                const double normalize_ms = floors->normalize_ms();
                if (floors->failed()) {
                    std::fprintf(stderr, "the durable floor could not be measured\n");
                    status = 1;
                } else if (!result.is_object() || !result.contains("body_ms")) {
                    std::fprintf(stderr, "staging failed: %s\n", call.arguments.c_str());
                    status = 1;
                } else {
                    const double stage_ms = result["body_ms"].get<double>();
                    const double base64_ms = result["base64_ms"].get<double>();
                    std::printf("%s\n", json{{"runs", kRuns},
                                             {"stage_median_ms", stage_ms},
                                             {"base64_stage_median_ms", base64_ms},
                                             {"normalize_median_ms", normalize_ms},
                                             {"floor_median_ms", floors->deferred_ms()},
                                             {"floor_checkpoint_median_ms", floors->checkpointed_ms()},
                                             {"carried_median_ms", result["carried_ms"]},
                                             {"base64_carried_median_ms", result["base64_carried_ms"]},
                                             {"ratio", stage_ms / normalize_ms},
                                             {"floor_ratio", stage_ms / floors->deferred_ms()},
                                             {"base64_ratio", base64_ms / normalize_ms}}
                                            .dump()
                                            .c_str());
                    std::fflush(stdout);
                }
                app->exit(0);
                co_return platform::CommandResult::value("null");
            }
            co_return co_await shell(std::move(call));
        };
    };
    platform::DesktopOptions options = desktop::shell_options(app, data_directory, assets, wrap);
    options.application_id = "dev.torvi.bench.imagestaging";
    platform::DesktopApplication application(std::move(options));
    const int ended = application.run(argc, argv);
    (void)profiles::forget_connection(*keyring, profile);
    return ended != 0 ? ended : status;
}
