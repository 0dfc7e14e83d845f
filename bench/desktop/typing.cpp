// Key to paint while typing, in the real window and in a bare one of the same size, in one run:
// each window is started in turn (bench-typing-window for each kind of the interface's text
// fields, bench-bare-typing-window for a bare WebKitGTK page holding one <textarea>), round after round,
// so load on the machine falls on both alike. For each key, sent through XTest as a keyboard
// sends it, the time until the pixels where the field's typed line appears change on the
// screen (read back from the X server) is taken; keys go one at a time, each after the last one
// painted and a pause.
//   bench-typing --bin DIR [--rounds N] [--keys N] [--rows NAME,…]    its last line is the JSON summary
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentile.h"
#include "torvi/testing/x_input.h"
#include "window_rounds.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using torvi::bench::percentile;
using torvi::bench::Row;

// The forty keys' text fits within this strip in every field: about 320 pixels of the bare
// page's 13-pixel monospace, 260 of the interface's 12-pixel face, within the padding's height.
constexpr int strip_most_width = 420;
constexpr int strip_most_height = 32;

// Types `count` keys into the field, one at a time, and times each until its pixels change.
std::vector<double> type_keys(torvi::testing::XInput& input, const nlohmann::json& field, int count) {
    const int x = field.value("x", 0), y = field.value("y", 0);
    const int width = std::max(1, field.value("width", 1)), height = std::max(1, field.value("height", 1));
    input.click(x + width / 2, y + height / 2);
    // What is read back is the strip at the field's start where the typed line appears, of one
    // size in every window: reading a whole field back after each 200 µs costs the X server, and
    // the window painting through it, more the larger the field (the bare page's text area at
    // 1000 by 100 pixels took 6.3 ms a key against 5.2 ms at its own size).
    const int strip_width = std::min(width, strip_most_width), strip_height = std::min(height, strip_most_height);
    std::this_thread::sleep_for(300ms);
    // No blanks: a blank at the end of the text changes no pixel.
    static const std::string text = "thequickbrownfoxjumpsoverthelazydog";
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto before = input.pixels(x, y, strip_width, strip_height);
        const auto sent = clock_type::now();
        (void)input.type(std::string(1, text[static_cast<std::size_t>(i) % text.size()]));
        double taken = -1;
        while (clock_type::now() - sent < 2s) {
            if (input.pixels(x, y, strip_width, strip_height) != before) {
                taken = std::chrono::duration<double, std::milli>(clock_type::now() - sent).count();
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        if (taken >= 0) times.push_back(taken);
        // The next key goes once this one has long painted, as between a person's keys.
        std::this_thread::sleep_for(60ms);
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = ".", only;
    int rounds = 3, keys = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0) only = "," + std::string(argv[i + 1]) + ",";
        if (std::strcmp(argv[i], "--bin") == 0) bin = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--keys") == 0) keys = std::atoi(argv[i + 1]);
    }
    const char* display = std::getenv("DISPLAY");
    auto input = torvi::testing::XInput::open(display ? display : "");
    if (!input) {
        std::fprintf(stderr, "bench-typing: %s\n", input.error().c_str());
        return 1;
    }
    const std::string window = bin + "/bench-typing-window", bare = bin + "/bench-bare-typing-window";
    std::vector<Row> rows = {
        {"bare", {bare}},
        {"composer_0", {window, "--scenario", "composer", "--comments", "0"}},
        {"composer_100", {window, "--scenario", "composer", "--comments", "100"}},
        {"join_server", {window, "--scenario", "join"}},
        {"line_comment", {window, "--scenario", "line-comment"}},
        {"caption", {window, "--scenario", "caption"}},
        {"new_task_title", {window, "--scenario", "new-task-title"}},
        {"new_task_brief", {window, "--scenario", "new-task-brief"}},
        {"brief", {window, "--scenario", "brief"}},
        {"index_search", {window, "--scenario", "index-search", "--tasks", "2000"}},
    };
    if (!only.empty())
        std::erase_if(rows, [&](const Row& row) { return only.find("," + row.name + ",") == std::string::npos; });
    auto times = torvi::bench::measure_rows(
        **input, rows, rounds, "field", "bench-typing",
        [&](const Row& row, int round, const nlohmann::json& field) -> std::optional<std::vector<double>> {
            if (!field.is_object()) return std::nullopt;
            auto taken = type_keys(**input, field, keys);
            std::fprintf(stderr, "%s round %d: %zu keys painted, median %.1f ms; each:", row.name.c_str(), round + 1,
                         taken.size(), percentile(taken, 0.5));
            for (const double one : taken) std::fprintf(stderr, " %.1f", one);
            std::fprintf(stderr, "\n");
            return taken;
        });
    if (!times) return 1;
    nlohmann::json summary = torvi::bench::ratio_summary(rows, *times, "keys");
    const double composer_0 = percentile((*times)["composer_0"], 0.5);
    summary["composer_100_to_0_median"] = composer_0 > 0 ? percentile((*times)["composer_100"], 0.5) / composer_0 : 0;
    std::printf("%s\n", summary.dump().c_str());
    return 0;
}
