// Starts the desktop layer with a one-command page and ends at the page's first command.
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_page.h"
#include "bench_web_data.h"
#include "torvi/platform/desktop_application.h"

using namespace torvi::platform;

int main(int argc, char** argv) {
    // Declared before the application, so both are destroyed after it: the options carry a pointer
    // to the runtime, and the setup and command callbacks capture the handle by reference.
    Runtime runtime;
    DesktopHandle handle;
    DesktopOptions options;
    options.application_id = "dev.torvi.bench.first";
    options.website_data_directory = torvi::bench::web_data_directory("torvi-bench-layer");
    options.runtime = &runtime;
    options.automation = false;
    options.assets = [](std::string_view target) -> AssetResponse {
        if (target.starts_with("/first.js")) {
            return {200, {{"Content-Type", "text/javascript"}}, torvi::bench::layer_script};
        }
        // Every target that does not start with "/first.js" gets the page with status 200,
        // whatever its path.
        return {200, {{"Content-Type", "text/html"}}, torvi::bench::page_html};
    };
    options.setup = [&handle](DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        return {};
    };
    // The call itself is not looked at, so a command of any name asks for the exit, through the
    // handle that setup stored.
    options.commands = [&handle](CommandCall) -> Task<CommandResult> {
        handle.exit(0);
        co_return CommandResult::value("null");
    };
    DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
