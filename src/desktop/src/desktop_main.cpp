#include "torvi/desktop/desktop_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "torvi/desktop/application_context.h"
#include "torvi/desktop/asset_answer.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/runtime.h"
#include "torvi/profiles/private_files.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::desktop {

namespace {

constexpr int start_failure_status = platform::desktop_start_failure_status;

static_assert(asset_origin == platform::asset_origin);
static_assert(application_identity.identifier == platform::desktop_application_id);
static_assert(application_identity.product_name == platform::main_window_title);

platform::AssetResponse serve_asset(std::string_view target) {
    AssetAnswer answer = answer_asset(ApplicationContext::embedded(), target);
    return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

// "$HOME/.local/share/dev.torvi.desktop": only HOME is read.
std::filesystem::path private_data_directory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::filesystem::path(home) / ".local" / "share" /
           std::string(platform::desktop_application_id);
}

bool automation_requested(int argc, char** argv) {
    if constexpr (!TORVI_TEST_HOOKS) return false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") return true;
    }
    return false;
}

}  // namespace

int run(int argc, char** argv) {
    const std::filesystem::path data = private_data_directory();
    if (data.empty()) {
        std::fprintf(stderr, "Torvi could not create its local data directory.\n");
        return start_failure_status;
    }
    const std::filesystem::path website_data = data / "webview";
    for (const auto& directory : {data, website_data}) {
        if (auto made = profiles::private_directory(directory); !made) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(made.error().sentence.size()),
                         made.error().sentence.data());
            return start_failure_status;
        }
    }

    platform::Runtime runtime;
    platform::DesktopOptions options;
    options.website_data_directory = website_data;
    options.runtime = &runtime;
    options.assets = serve_asset;
    options.window_icon_png = ApplicationContext::embedded().window_icon_png();
    options.commands = [](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        if (call.name == "frontend_ready") co_return platform::CommandResult::value("null");
        co_return platform::CommandResult::not_found();
    };
    options.automation = automation_requested(argc, argv);
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}

}  // namespace torvi::desktop
