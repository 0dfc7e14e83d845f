#include "torvi/desktop/desktop_main.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "test_hooks.h"
#include "torvi/control/data_directory.h"
#include "torvi/desktop/application_context.h"
#include "torvi/desktop/asset_answer.h"
#include "torvi/desktop/desktop_app.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/runtime.h"
#include "torvi/profiles/private_files.h"
#include "torvi/shell/invitation_links/inbox.h"

namespace torvi::desktop {

namespace {

constexpr int start_failure_status = platform::desktop_start_failure_status;

static_assert(asset_origin == platform::asset_origin);
static_assert(application_identity.identifier == platform::desktop_application_id);
static_assert(application_identity.product_name == platform::main_window_title);

platform::AssetResponse serve_asset(std::string_view target) {
    if (auto test_page = test_hooks::test_page_asset(target)) return std::move(*test_page);
    AssetAnswer answer = answer_asset(ApplicationContext::embedded(), target);
    return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace

int run(int argc, char** argv) {
    platform::collect_page_heap_whole();
    // The same directory the "agent" command finds: HOME resolved once, so a home reached
    // through a symbolic link still passes the control server's link-free walk.
    const auto data = torvi_control::private_data_directory();
    if (!data) {
        std::fprintf(stderr, "Torvi could not create its local data directory.\n");
        return start_failure_status;
    }
    const std::filesystem::path data_directory(*data);
    for (const auto& directory : {data_directory, data_directory / "webview"}) {
        if (auto made = profiles::private_directory(directory); !made) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(made.error().sentence.size()),
                         made.error().sentence.data());
            return start_failure_status;
        }
    }

    platform::Runtime runtime;
    // Registered before the application, so opened links never wait for the desktop state.
    auto inbox = std::make_shared<shell::invitation_links::InvitationInbox>();
    auto app = std::make_shared<DesktopApp>(runtime, inbox);
    platform::DesktopOptions options = shell_options(app, data_directory, serve_asset, test_hooks::command_hooks());
    options.window_icon_png = ApplicationContext::embedded().window_icon_png();
    test_hooks::apply(options, *app, argc, argv);
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}

}  // namespace torvi::desktop
