// The check that the repository was not replaced while a capture read it,
// which must follow every read: its git run is made with the capture's first
// runs but held behind a gate until the reads have ended, so that the new
// process's start (under load, mostly its wait for a processor) is paid
// while the capture runs rather than after it. The run and its answers'
// judgement happen beside the caller once let go; where no gate can be made,
// the check starts then. One owner thread; blocking; `git` must outlive the
// value.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoints/beside.h"
#include "torvi/platform/start_gate.h"
#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

class ReplacementCheck {
  public:
    explicit ReplacementCheck(const Git& git);
    // Closes a gate never opened, so that the held run ends without running.
    ~ReplacementCheck();

    ReplacementCheck(const ReplacementCheck&) = delete;
    ReplacementCheck& operator=(const ReplacementCheck&) = delete;

    // Every read of the repository has ended: the check runs now.
    void let_go();

    // Once, after let_go(): nothing when the fingerprint is still
    // `expected`; a changed repository otherwise, or the failure of
    // computing it.
    CheckpointResult<void> unchanged_from(std::string_view expected);

  private:
    CheckpointResult<std::string> held_fingerprint();

    const Git& git_;
    std::optional<torvi::platform::StartGate> gate_;
    std::atomic<bool> let_go_{false};
    std::optional<Beside<CheckpointResult<std::string>>> run_;
};

}  // namespace torvi_repositories::checkpoints
