#pragma once
// The desktop application's options as the shell needs them: its command table, the setup
// step, exit requests held for the ordered shutdown. `torvi::desktop::run` builds its options
// here; a benchmark builds them the same way with its own page and a wrapped command handler.
// Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "torvi/desktop/desktop_app.h"
#include "torvi/platform/desktop_application.h"
#include "torvi_client/client_view.h"

namespace torvi::desktop {

// The web view's folder in the data directory, "webview".
std::filesystem::path website_directory(const std::filesystem::path& data_directory);

// What the shell's window starts from, read once at launch: the saved workspace's start view
// (`shell::start_view`), none when nothing is saved, and its JSON text for the page
// (`DesktopOptions::page_start`, empty without one). Blocking: one small file.
struct WindowStart {
    std::optional<torvi_client::ClientView> view;
    std::string page_start;
};
WindowStart window_start(const std::filesystem::path& data_directory);

// Given the shell's command handler, the handler the window calls instead.
using CommandWrapper = std::function<platform::CommandHandler(platform::CommandHandler)>;

// The options of the shell's window for `app`, whose data directory is `data_directory`
// (website data in its `website_directory`), serving `assets`; its page and its state start
// from the `window_start` read here. Opened links go to the invitation inbox.
platform::DesktopOptions shell_options(std::shared_ptr<DesktopApp> app,
                                       const std::filesystem::path& data_directory,
                                       platform::AssetResolver assets,
                                       const CommandWrapper& wrap_commands = {});

}  // namespace torvi::desktop
