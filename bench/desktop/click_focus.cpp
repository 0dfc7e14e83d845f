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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/x_input.h"
#include "window_rounds.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using torvi::bench::Row;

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
    const std::vector<Row> rows = {{"bare", {bin + "/bench-bare-click-focus-window"}},
                                   {"layer_bare_page", {bin + "/bench-click-focus-window", "--bare-page"}},
                                   {"new_task", {bin + "/bench-click-focus-window"}}};
    auto times = torvi::bench::measure_rows(
        **input, rows, rounds, "fields", "bench-click-focus",
        [&](const Row& row, int round, const nlohmann::json& fields) -> std::optional<std::vector<double>> {
            if (!fields.is_object() || !fields.contains("typed") || !fields.contains("clicked")) return std::nullopt;
            const Box typed = Box::of(fields["typed"]), clicked = Box::of(fields["clicked"]);
            std::vector<double> taken;
            std::fprintf(stderr, "%s round %d:", row.name.c_str(), round + 1);
            for (int i = 0; i < trials; ++i) {
                const auto one = trial(**input, typed, clicked);
                std::fprintf(stderr, one ? " %.1f" : " none", one.value_or(0));
                if (one) taken.push_back(*one);
            }
            std::fprintf(stderr, "\n");
            return taken;
        });
    if (!times) return 1;
    std::printf("%s\n", torvi::bench::ratio_summary(rows, *times, "clicks").dump().c_str());
    return 0;
}
