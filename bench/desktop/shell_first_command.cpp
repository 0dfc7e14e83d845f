// The whole shell start (data directory, control server bind, desktop state, the three
// background tasks) to the page's `get_state` and then `frontend_ready`, ending once
// `frontend_ready` has answered; or, built as the round trip (TORVI_BENCH_ROUND_TRIP), 2,000
// sequential `get_state` calls timed in the page, printed as one JSON line
// {"median_us", "p99_us"}. HOME is the caller's.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bench_page.h"
#include "shell_bench_pages.h"
#include "torvi/control/data_directory.h"
#include "torvi/desktop/desktop_app.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/profiles/private_files.h"

#ifndef TORVI_BENCH_ROUND_TRIP
#define TORVI_BENCH_ROUND_TRIP 0
#endif

using namespace torvi;

int main(int argc, char** argv) {
    const bool round_trip = TORVI_BENCH_ROUND_TRIP;
    const auto data = torvi_control::private_data_directory();
    if (!data) return 101;
    const std::filesystem::path data_directory(*data);
    for (const auto& directory : {data_directory, data_directory / "webview"}) {
        if (!profiles::private_directory(directory)) return 101;
    }

    platform::Runtime runtime;
    auto app = std::make_shared<desktop::DesktopApp>(
        runtime, std::make_shared<shell::invitation_links::InvitationInbox>());
    const std::string script = round_trip ? std::string(bench::shell_round_trip_prefix) +
                                                bench::round_trip_body + bench::round_trip_suffix
                                          : std::string(bench::shell_first_script);
    auto assets = [script](std::string_view target) -> platform::AssetResponse {
        if (target.starts_with("/first.js"))
            return {200, {{"Content-Type", "text/javascript"}}, script};
        return {200, {{"Content-Type", "text/html"}}, bench::page_html};
    };
    // `round_trip` is a constant: the lambdas read it without capturing it.
    auto wrap = [app](platform::CommandHandler shell) -> platform::CommandHandler {
        return [app, shell](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
            if (round_trip && call.name == "bench_result") {
                std::printf("%s\n", call.arguments.c_str());
                std::fflush(stdout);
                app->exit(0);
                co_return platform::CommandResult::value("null");
            }
            const bool last = !round_trip && call.name == "frontend_ready";
            platform::CommandResult result = co_await shell(std::move(call));
            if (last) app->exit(0);
            co_return result;
        };
    };
    platform::DesktopOptions options = desktop::shell_options(app, data_directory, assets, wrap);
    options.application_id =
        round_trip ? "dev.torvi.bench.shellround" : "dev.torvi.bench.shellfirst";
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
