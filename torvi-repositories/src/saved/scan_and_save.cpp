/*
 * Scans a folder and then saves the result, as two blocking jobs awaited one after the other so
 * that neither holds up a task thread. A given folder is scanned directly; without one, the folder
 * of the saved view is used.
 */
#include "torvi/repositories/scan_and_save.h"

#include <functional>

#include "torvi/platform/runtime.h"
#include "torvi_repositories/sentences.h"

namespace torvi::repositories {

platform::Task<std::expected<RepositoryView, std::string>> scan_and_save_async(
    std::filesystem::path directory, std::optional<std::filesystem::path> folder) {
    using Outcome = std::expected<RepositoryView, std::string>;
    std::move_only_function<Outcome()> work = [directory, folder]() -> Outcome {
        return folder ? scan(*folder) : scan_saved(directory);
    };
    std::string fallback(torvi_repositories::sentences::scan_failed);
    auto finished = co_await platform::run_blocking<Outcome>(std::move(work), std::move(fallback));
    // Two layers can fail: the outer one when the job itself yields no outcome, the inner one when
    // the scan reports an error.
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    Outcome scanned = std::move(*finished);
    // A failed scan returns before the save, so the earlier saved view stays in place.
    if (!scanned) co_return scanned;
    // Saving is file work too: it stays off the task threads.
    std::move_only_function<std::expected<void, std::string>()> store =
        [directory, view = *scanned]() { return save(directory, view); };
    std::string store_fallback(torvi_repositories::sentences::settings_not_saved);
    auto saved = co_await platform::run_blocking<std::expected<void, std::string>>(
        std::move(store), std::move(store_fallback));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (!*saved) co_return std::unexpected(std::move(saved->error()));
    // Still whole at this point, because the store job was given a copy of the view.
    co_return scanned;
}

}  // namespace torvi::repositories
