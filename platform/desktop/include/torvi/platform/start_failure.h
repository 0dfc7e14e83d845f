#pragma once
// Why the desktop could not start, where a user who started it from the application menu sees
// it: a small native error dialog. The caller also writes the sentence to standard error.
//
// Test builds only (TORVI_TEST_HOOKS): when TORVI_TEST_START_FAILURE_DIALOG names a file, the
// dialog, once drawn, writes what it shows there as one JSON object ({"title": …, "texts":
// […]}, its labels in order, its button's among them) and a picture of itself to that file's
// name followed by ".png", and is then closed through its button.

#include <string_view>

#include <string>
#include <utility>

namespace torvi::platform {

// Why a start failed: the sentence, and what to show below it (empty: the caller's usual
// detail). Made from a sentence alone where no detail is known.
struct StartFailure {
    StartFailure(std::string failed_sentence, std::string failed_detail = {})
        : sentence(std::move(failed_sentence)), detail(std::move(failed_detail)) {}
    std::string sentence;
    std::string detail;
};

// Shows the heading "Torvi could not start", `sentence` and, when not empty, `detail` below it,
// each a label of its own, with one button, "Close", that closes it, and returns once it is closed (its button, Escape, the
// window's close button, or SIGINT, SIGTERM or SIGHUP). Without a display it returns at once.
// Main thread, while no desktop application runs.
void show_start_failure(std::string_view sentence, std::string_view detail = {});

}  // namespace torvi::platform
