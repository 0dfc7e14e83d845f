#pragma once
// Code publication from this device's review sources, on the review command frame (the
// operation lock held for the whole command, through both service queries and the capture;
// the guard first), each also a plain function for the control executor: listing, saving and
// removing sources, the local preview of a checkpoint, and the publication of a saved source.
// `publish_source` is the routine that the publication watcher runs too. Tasks of the
// asynchronous runtime.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/reviews/checks.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/review_source.h"

namespace torvi::shell::reviews {

// What `save_review_source` is asked to bind.
struct SourceSettings {
    std::string task_id;
    std::string repository_id;
    std::string worktree_id;
    std::string base_revision;
    std::string mode;  // "commit" or "manual"
    bool enabled = false;
    // The fingerprint a preview reported; needed to enable publication.
    std::optional<std::string> expected_identity;
};

// {"sources": the task's sources (its id compared byte for byte), "repositories": the saved
// repository view}.
platform::Task<ReviewAnswer> review_sources(DesktopState& state, ProfileIdentity profile,
                                            std::string task_id,
    Withdrawal withdrawal = {});
// The saved source, its fields proven against the workspace and a fresh capture; a failure
// stores nothing.
platform::Task<ReviewAnswer> save_review_source(DesktopState& state, ProfileIdentity profile,
                                                SourceSettings settings,
    Withdrawal withdrawal = {});
// null; a source never saved is no failure.
platform::Task<ReviewAnswer> remove_review_source(DesktopState& state, ProfileIdentity profile,
                                                  std::string source_id,
    Withdrawal withdrawal = {});
// {"base_revision", "head_revision", "identity_fingerprint", "snapshot", "worktree_id"}; nothing
// is shared or saved.
platform::Task<ReviewAnswer> preview_checkpoint(DesktopState& state, ProfileIdentity profile,
                                                std::string task_id, std::string worktree_id,
                                                std::string base_revision,
                                                std::optional<std::string> repository_id,
    Withdrawal withdrawal = {});
// `publish_source` of the saved source of exactly that id.
platform::Task<ReviewAnswer> publish_checkpoint(DesktopState& state, ProfileIdentity profile,
                                                std::string source_id,
    Withdrawal withdrawal = {});

// Publishes the source's current head unless the workspace has it already: {"state":
// "unchanged"} (with "receipt", the online head item, when there is one), or the saved
// publish operation; the outcome is recorded on the source (`last_head`, `error`) and saved.
// The caller holds the operation lock.
platform::Task<Checked<nlohmann::json>> publish_source(DesktopState& state,
                                                      torvi_client::Coordinator coordinator,
                                                      torvi_client::reviews::ReviewSource source);

}  // namespace torvi::shell::reviews
