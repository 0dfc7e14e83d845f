#pragma once
// The signal that the caller of one piece of shell work stopped waiting for it (a control
// client whose request passed the server's deadline), and the one way the feature functions
// take `operation_lock` and `repository_lock`: work still waiting for a lock when its caller
// withdraws gives up at that wait and never starts; work that holds its locks runs to its end
// under them. Copies share one signal; a default one is never withdrawn. Any thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "torvi/platform/async.h"
#include "torvi/platform/fair_mutex.h"

namespace torvi::shell {

class Withdrawal {
  public:
    // Never withdrawn: the interface's commands, whose caller always waits.
    Withdrawal() = default;
    // One that `withdraw` can set.
    static Withdrawal armed();

    // Sets the signal and wakes a wait for a lock; later calls change nothing. Any thread.
    void withdraw() const;
    bool withdrawn() const;

    struct State;

  private:
    friend platform::Task<std::expected<platform::FairMutex::Guard, std::string>> take(
        platform::FairMutex& lock, Withdrawal withdrawal);
    std::shared_ptr<State> state_;
};

// Never reaches anyone: the caller has gone.
inline constexpr std::string_view withdrawn_sentence =
    "The request was withdrawn before it started.";

using HeldLock = std::expected<platform::FairMutex::Guard, std::string>;

// Waits for the lock in arrival order, or gives up with `withdrawn_sentence` once `withdrawal`
// is set; a lock handed over at the moment of withdrawal is passed on again.
platform::Task<HeldLock> take(platform::FairMutex& lock, Withdrawal withdrawal);

}  // namespace torvi::shell
