#pragma once
// What test builds (TORVI_TEST_HOOKS) add to the desktop mode; in other builds each hook does
// nothing. "--automation" lets WebKitWebDriver drive the window; "--test-page" opens the test
// page, which only listens to the shell's events and keeps their payloads in order
// (`window.__torviEvents`); TORVI_TEST_APPLICATION_ID runs under another application id and
// keeps single-instance handling under automation; TORVI_TEST_PICKER_SCRIPT names a file whose
// k-th line answers the k-th picker call ({"paths":[…]}, {"cancelled":true},
// {"not_local":true}, with "chosen":n for n entries, or {"none":true}); while it has no k-th line
// that picker stays open; TORVI_TEST_COMMAND_LOG names a file that receives the name of every shell
// command the page calls, one a line, in the order the calls arrive; TORVI_TEST_COMMAND_ANSWERS
// names a file of JSON lines, read again at every call, whose last line naming a command decides
// its answer: {"command":NAME,"value":V} answers V without running it,
// {"command":NAME,"until":PATH} runs it once the file PATH exists, {"command":NAME} runs it as
// usual.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "torvi/desktop/desktop_app.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/web_assets.h"

namespace torvi::desktop::test_hooks {

inline constexpr std::string_view test_page_path = "/__test__/index.html";

// The test page's own assets, served before the interface's; none outside "/__test__/".
std::optional<platform::AssetResponse> test_page_asset(std::string_view target);

// The wrapper of the page's commands (their log and their scripted answers), or none.
CommandWrapper command_hooks();

// Applies the command line's and the environment's hooks.
void apply(platform::DesktopOptions& options, DesktopApp& app, int argc, char** argv);

// The answer of the `index`-th (from 0) picker call, read from the script when its line
// exists; polls the file until then.
platform::OneShotReceiver<platform::PickerAnswer> scripted_choice(platform::Runtime& runtime,
                                                                  std::filesystem::path script,
                                                                  std::size_t index);

}  // namespace torvi::desktop::test_hooks
