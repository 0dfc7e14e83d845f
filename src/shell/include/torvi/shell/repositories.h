#pragma once
// The repository folder commands: show, choose, rescan and forget the one project folder whose
// discovery is saved as "repositories.json" in the private directory, and the event that
// carries the saved discovery to the window.
//
// Each command holds `repository_lock` from its start to its end, its event included, so
// discovery and every read or write of the saved discovery never overlap; none takes the
// operation lock or looks at `shutting_down`. Scanning and loading run on blocking workers.
// Tasks of the asynchronous runtime unless marked otherwise.

#include <expected>
#include <string>
#include <string_view>

#include "torvi/platform/async.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/app.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"

namespace torvi::shell {

inline constexpr std::string_view repositories_event = "torvi://repositories";

using RepositoryAnswer = std::expected<repositories::RepositoryView, std::string>;

// Emits "torvi://repositories" with the view; a failure is dropped. Synchronous.
void publish_repositories(App& app, const repositories::RepositoryView& view);

// The saved discovery, read in a job; never emits. Also the control route's repository read.
platform::Task<RepositoryAnswer> get_repositories(DesktopState& state, Withdrawal withdrawal = {});

// Rescans the saved folder and saves the result; emits it on success.
platform::Task<RepositoryAnswer> refresh_repositories(AppHandle app);

// Deletes the saved discovery (directly: one file removal); emits the empty view on success.
platform::Task<RepositoryAnswer> forget_repository_folder(AppHandle app);

// Asks for one folder, the lock held while the picker is open; a cancelled picker answers and
// emits the saved discovery again, a chosen folder is scanned and saved, then emitted.
platform::Task<RepositoryAnswer> choose_repository_folder(AppHandle app);

}  // namespace torvi::shell
