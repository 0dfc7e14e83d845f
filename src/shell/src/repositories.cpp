/*
 * Finds the repositories under a chosen folder and hands the resulting view to callers and
 * listeners. Four commands work on the same saved choice: load it, scan again, forget it, or
 * replace it through a picker. Each takes state.repository_lock first and keeps it until its
 * answer is ready. The three that can change something pass their answer through one helper that
 * emits a successful view as an event, while the plain load answers its caller and emits nothing.
 */
#include "torvi/shell/repositories.h"

#include "blocking_job.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "torvi/repositories/scan_and_save.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell {

namespace {

using repositories::RepositoryView;

// Emits a success before the caller's lock is released.
RepositoryAnswer emitted(App& app, RepositoryAnswer answer) {
    // A failure is returned but not emitted, so listeners keep the last view they were sent.
    if (answer) publish_repositories(app, *answer);
    return answer;
}

}  // namespace

void publish_repositories(App& app, const RepositoryView& view) {
    auto text = encode(view);
    // A view that cannot be encoded is dropped without a report; the caller's own answer is
    // unaffected.
    if (!text) return;
    app.emit(repositories_event, std::move(*text));
}

platform::Task<RepositoryAnswer> get_repositories(DesktopState& state, Withdrawal withdrawal) {
    auto held = co_await take(state.repository_lock, withdrawal);
    // A failed wait for the lock becomes the answer before anything is loaded.
    if (!held) co_return std::unexpected(std::move(held.error()));
    // The closure owns its copy of the directory, so the job does not reach into state while it
    // runs.
    std::move_only_function<Job<RepositoryView>()> load =
        [directory = state.private_directory]() -> Job<RepositoryView> {
        return repositories::load(directory);
    };
    Job<RepositoryView> loaded =
        co_await in_job<RepositoryView>(std::move(load), sentences::repositories_not_loaded);
    co_return loaded;
}

platform::Task<RepositoryAnswer> refresh_repositories(AppHandle app) {
    DesktopState& state = app->state();
    // This wait takes no withdrawal, unlike the load above.
    auto held = co_await state.repository_lock.lock();
    std::filesystem::path directory = state.private_directory;
    // Left empty because no new folder was chosen; the picker path below passes its choice in the
    // same position.
    std::optional<std::filesystem::path> saved_folder;
    RepositoryAnswer scanned =
        co_await repositories::scan_and_save_async(std::move(directory), std::move(saved_folder));
    co_return emitted(*app, std::move(scanned));
}

platform::Task<RepositoryAnswer> forget_repository_folder(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.repository_lock.lock();
    co_return emitted(*app, repositories::forget(state.private_directory));
}

platform::Task<RepositoryAnswer> choose_repository_folder(AppHandle app) {
    DesktopState& state = app->state();
    // Held while the picker is open: a refresh, forget or second choice waits for the answer.
    auto held = co_await state.repository_lock.lock();
    platform::PickerRequest request;
    request.kind = platform::PickerRequest::Kind::folder;
    request.title = std::string(sentences::folder_picker_title);
    auto receiver = app->choose(std::move(request));
    std::optional<platform::PickerAnswer> answer = co_await receiver.receive();
    // No answer at all is an error, whereas an answer without paths keeps the earlier choice.
    if (!answer) co_return std::unexpected(std::string(sentences::folder_picker_failed));
    if (std::holds_alternative<platform::PickerNotLocal>(*answer))
        co_return std::unexpected(std::string(sentences::folder_not_local));
    const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&*answer);
    if (!paths || paths->empty()) {
        // The previous choice stays in force and is shown again.
        co_return emitted(*app, repositories::load(state.private_directory));
    }
    // Only the first path counts, even if the answer holds several.
    std::optional<std::filesystem::path> folder = paths->front();
    std::filesystem::path directory = state.private_directory;
    RepositoryAnswer scanned =
        co_await repositories::scan_and_save_async(std::move(directory), std::move(folder));
    co_return emitted(*app, std::move(scanned));
}

}  // namespace torvi::shell
