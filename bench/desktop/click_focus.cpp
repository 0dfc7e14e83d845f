// Click to focus-ring paint, one second after typing capitals, in the real window and in a bare
// one of the same size, in one run: each window is started in turn (bench-click-focus-window for
// the New task dialog's title and brief, bench-bare-click-focus-window for a bare WebKitGTK page
// with a text field and a text area, and bench-click-focus-window --bare-page, the layer's window
// with that same page, for the layer's own share), round after round, so load on the machine
// falls on all alike. Each trial clicks the first field, types "Three Capital Words" a key at a
// time as a person types (each capital with its Shift, a key WebKit hands back to the window
// unhandled), waits a second with the pointer already resting on the second field, and clicks
// it: the time until the pixels at that field's top-left corner, where its focus ring is drawn,
// change on the screen (read back from the X server) is taken. Keys and clicks go through XTest.
//   bench-click-focus --bin DIR [--rounds N] [--trials N]    its last line is the JSON summary
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentile.h"
#include "torvi/testing/x_input.h"
#include "window_child.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using torvi::bench::find_field;
using torvi::bench::percentile;
using torvi::bench::start;
using torvi::bench::stop;
using torvi::bench::Window;

struct Box {
    int x, y, width, height;
    static Box of(const nlohmann::json& box) {
        return {box.value("x", 0), box.value("y", 0), std::max(1, box.value("width", 1)), std::max(1, box.value("height", 1))};
    }
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// Beyond the field's box on each side: a focus ring is drawn outside its border.
constexpr int ring_margin = 6;

// One trial: the capitals typed into `typed`, then the click on `clicked` timed to its ring.
std::optional<double> trial(torvi::testing::XInput& input, const Box& typed, const Box& clicked) {
    input.click(typed.centre_x(), typed.centre_y());
    std::this_thread::sleep_for(300ms);
    for (const char c : std::string("Three Capital Words")) {
        (void)input.type(std::string(1, c));
        std::this_thread::sleep_for(30ms);
    }
    // The pointer rests on the field before the second is over: a change of its hover is not
    // taken for the ring.
    input.move(clicked.centre_x(), clicked.centre_y());
    std::this_thread::sleep_for(1s);
    // The corner strip alone: reading a larger area back after each 200 µs costs the X server,
    // and the window painting through it, more.
    const int x = clicked.x - ring_margin, y = clicked.y - ring_margin;
    const int width = std::min(clicked.width + 2 * ring_margin, 160), height = 2 * ring_margin + 8;
    const auto before = input.pixels(x, y, width, height);
    const auto sent = clock_type::now();
    input.click(clicked.centre_x(), clicked.centre_y());
    while (clock_type::now() - sent < 3s) {
        if (input.pixels(x, y, width, height) != before)
            return std::chrono::duration<double, std::milli>(clock_type::now() - sent).count();
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = ".";
    int rounds = 3, trials = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--bin") == 0) bin = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--trials") == 0) trials = std::atoi(argv[i + 1]);
    }
    const char* display = std::getenv("DISPLAY");
    auto input = torvi::testing::XInput::open(display ? display : "");
    if (!input) {
        std::fprintf(stderr, "bench-click-focus: %s\n", input.error().c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"bare", {bin + "/bench-bare-click-focus-window"}},
        {"layer_bare_page", {bin + "/bench-click-focus-window", "--bare-page"}},
        {"new_task", {bin + "/bench-click-focus-window"}}};
    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < rounds; ++round)
        for (const auto& [name, program] : rows) {
            Window shown = start(program);
            const auto fields = find_field(**input, shown, "fields ");
            if (!fields || !fields->is_object() || !fields->contains("typed") || !fields->contains("clicked")) {
                std::fprintf(stderr, "bench-click-focus: %s showed no fields\n", name.c_str());
                stop(shown);
                return 1;
            }
            const Box typed = Box::of((*fields)["typed"]), clicked = Box::of((*fields)["clicked"]);
            std::fprintf(stderr, "%s round %d:", name.c_str(), round + 1);
            for (int i = 0; i < trials; ++i) {
                const auto taken = trial(**input, typed, clicked);
                std::fprintf(stderr, taken ? " %.1f" : " none", taken.value_or(0));
                if (taken) times[name].push_back(*taken);
            }
            std::fprintf(stderr, "\n");
            stop(shown);
        }
    nlohmann::json summary = nlohmann::json::object();
    const double bare_median = percentile(times["bare"], 0.5), bare_p95 = percentile(times["bare"], 0.95);
    for (const auto& [name, program] : rows) {
        const auto& all = times[name];
        const double median = percentile(all, 0.5), p95 = percentile(all, 0.95);
        summary[name] = {{"clicks", all.size()}, {"median_ms", median}, {"p95_ms", p95},
                         {"median_ratio", bare_median > 0 ? median / bare_median : 0},
                         {"p95_ratio", bare_p95 > 0 ? p95 / bare_p95 : 0}};
    }
    std::printf("%s\n", summary.dump().c_str());
    return 0;
}
