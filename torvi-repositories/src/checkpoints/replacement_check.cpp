/*
 * Computes the repository's fingerprint on a `Beside` and compares it with the one the caller
 * expects. With a gate, the constructor starts that work and let_go() opens the gate; without one,
 * let_go() starts it. Either way unchanged_from() takes the result from `run_`, so let_go() must
 * come first.
 */
#include "checkpoints/replacement_check.h"

#include "checkpoints/opening.h"
#include "torvi_repositories/checkpoints/fingerprint.h"

namespace torvi_repositories::checkpoints {

ReplacementCheck::ReplacementCheck(const Git& git) : git_(git) {
    auto gate = torvi::platform::StartGate::make();
    if (!gate) return;
    gate_.emplace(std::move(*gate));
    run_.emplace([this] { return held_fingerprint(); });
}

ReplacementCheck::~ReplacementCheck() {
    if (gate_) gate_->close();
    // run_ then waits for its thread, whose held run has ended.
}

CheckpointResult<std::string> ReplacementCheck::held_fingerprint() {
    auto answers = git_.answers_once_open(*gate_, fingerprint_query, fingerprint_answers);
    // Closed: the capture has failed already and reads nothing more.
    if (!let_go_.load()) return std::unexpected(CheckpointError(messages::repository_changed));
    // Without answers this asks git query by query, so the flag test above keeps a closed gate
    // from starting those runs.
    return fingerprint_of(git_, std::move(answers));
}

void ReplacementCheck::let_go() {
    // Set before the gate opens, since the held thread reads it once its answers return.
    let_go_.store(true);
    if (gate_)
        gate_->open();
    else
        run_.emplace([this] { return fingerprint(git_); });
}

CheckpointResult<void> ReplacementCheck::unchanged_from(std::string_view expected) {
    const auto current = run_->take();
    if (!current) return std::unexpected(current.error());
    if (*current != expected) return std::unexpected(CheckpointError(messages::repository_changed));
    return {};
}

}  // namespace torvi_repositories::checkpoints
