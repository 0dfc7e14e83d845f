#include "torvi/desktop/desktop_main.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "test_hooks.h"
#include "torvi/control/data_directory.h"
#include "torvi/context/application_context.h"
#include "torvi/context/asset_answer.h"
#include "torvi/desktop/desktop_app.h"
#include "torvi/desktop/shell_options.h"
#include "torvi/desktop/start_failure_detail.h"
#include "torvi/app/sentences.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/file_mask.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/page_painting.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/start_failure.h"
#include "torvi/profiles/private_files.h"
#include "torvi/shell/invitation_links/inbox.h"

namespace torvi::desktop {

namespace {

constexpr int start_failure_status = platform::desktop_start_failure_status;

static_assert(context::asset_origin == platform::asset_origin);
static_assert(context::application_identity.identifier == platform::desktop_application_id);
static_assert(context::application_identity.product_name == platform::main_window_title);

platform::AssetResponse serve_asset(std::string_view target) {
    if (auto test_page = test_hooks::test_page_asset(target)) return std::move(*test_page);
    context::AssetAnswer answer =
        context::answer_asset(context::ApplicationContext::embedded(), target);
    return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

// A start that ends before the window: the sentence on standard error and in the dialog.
int start_failure(std::string_view sentence, std::string_view detail) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(sentence.size()), sentence.data());
    platform::show_start_failure(sentence, detail);
    return start_failure_status;
}

}  // namespace

int run(int argc, char** argv) {
    // First, while this is the only thread: the web processes inherit it.
    platform::make_created_files_private();
    platform::collect_page_heap_whole();
    platform::paint_pages_on_the_processor_without_a_gpu();
    // The same directory the "agent" command finds: HOME resolved once, so a home reached
    // through a symbolic link still passes the control server's link-free walk.
    const auto data = torvi_control::private_data_directory();
    if (!data) return start_failure(sentences::directory_not_created, {});
    const std::filesystem::path data_directory(*data);
    // The web view's folders are made here, not by WebKit, so that they are checked as ours.
    const std::filesystem::path website = website_directory(data_directory);
    for (const auto& directory : {data_directory, website, website / platform::website_data_folder,
                                  website / platform::website_cache_folder}) {
        if (auto made = profiles::private_directory(directory); !made)
            return start_failure(made.error().sentence, start_failure_detail(data_directory));
    }

    platform::Runtime runtime;
    // Registered before the application, so opened links never wait for the desktop state.
    auto inbox = std::make_shared<shell::invitation_links::InvitationInbox>();
    auto app = std::make_shared<DesktopApp>(runtime, inbox);
    platform::DesktopOptions options = shell_options(app, data_directory, serve_asset, test_hooks::command_hooks());
    options.window_icon_png = context::ApplicationContext::embedded().window_icon_png();
    options.start_failure_detail = start_failure_detail(data_directory);
    test_hooks::apply(options, *app, argc, argv);
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}

}  // namespace torvi::desktop
