/*
 * Gathers what the window needs to start: folders, assets, the command handler and the callbacks
 * for setup, opened links and exit. The saved start view is read once and goes two ways, as text
 * to the page and as a value to the setup step, so both begin from the same state. The callbacks
 * share ownership of the application.
 */
#include "torvi/desktop/shell_options.h"

#include <utility>

#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/invitation_links/links.h"
#include "torvi/desktop/start_failure_detail.h"
#include "torvi/shell/startup.h"

namespace torvi::desktop {

std::filesystem::path website_directory(const std::filesystem::path& data_directory) {
    return data_directory / "webview";
}

WindowStart window_start(const std::filesystem::path& data_directory) {
    WindowStart start;
    start.view = shell::start_view(data_directory);
    if (start.view) {
        // A view that does not encode starts the page as a first start would, until `get_state`.
        if (auto text = shell::encode(*start.view)) start.page_start = std::move(*text);
    }
    return start;
}

platform::DesktopOptions shell_options(std::shared_ptr<DesktopApp> app,
                                       const std::filesystem::path& data_directory,
                                       platform::AssetResolver assets,
                                       const CommandWrapper& wrap_commands) {
    platform::DesktopOptions options;
    options.website_data_directory = website_directory(data_directory);
    // A plain pointer: the runtime has to outlive the window that uses these options.
    options.runtime = &app->runtime();
    options.assets = std::move(assets);
    platform::CommandHandler commands = shell::command_handler(app);
    // An empty wrapper must not be called, since an empty `std::function` throws; the handler then
    // passes through unchanged.
    options.commands = wrap_commands ? wrap_commands(std::move(commands)) : std::move(commands);
    WindowStart start = window_start(data_directory);
    options.page_start = std::move(start.page_start);
    // Mutable because the view is moved out of the closure, which makes this a step to run once.
    options.setup = [app, data_directory, view = std::move(start.view)](
                        platform::DesktopHandle handle) mutable -> std::expected<void, platform::StartFailure> {
        // Attached before `setup`, because whatever the shell emits or presents from then on goes
        // through this handle.
        app->attach(std::move(handle));
        auto set_up = shell::setup(app, data_directory, std::move(view));
        if (!set_up)
            return std::unexpected(platform::StartFailure(
                std::move(set_up.error().sentence),
                start_failure_detail(data_directory, set_up.error().cause)));
        return {};
    };
    // Each link in the order given, with its full text.
    options.open_links = [app](std::vector<std::string> links) {
        for (const std::string& link : links) shell::invitation_links::stage(*app, link);
    };
    options.exit_requested = [app] {
        return shell::hold_exit_request(app) ? platform::ExitDecision::hold
                                             : platform::ExitDecision::proceed;
    };
    return options;
}

}  // namespace torvi::desktop
