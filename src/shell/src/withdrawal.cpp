/*
 * Lets a caller call off work that is still waiting for a lock. Copies of an armed withdrawal
 * share one state, and taking a lock races the lock against that state's signal. An unarmed one
 * has no state and cannot be withdrawn.
 */
#include "torvi/shell/withdrawal.h"

#include <atomic>
#include <utility>
#include <variant>

#include "torvi/platform/first_of.h"
#include "torvi/platform/notify.h"

namespace torvi::shell {

struct Withdrawal::State {
    std::atomic<bool> withdrawn = false;
    // Work takes its locks one after another, so at most one wait listens here at a time.
    platform::Notify woken;
};

Withdrawal Withdrawal::armed() {
    Withdrawal withdrawal;
    withdrawal.state_ = std::make_shared<State>();
    return withdrawal;
}

void Withdrawal::withdraw() const {
    if (!state_) return;
    // The exchange lets only the first withdrawal notify; repeated calls do nothing.
    if (!state_->withdrawn.exchange(true, std::memory_order_acq_rel)) state_->woken.notify();
}

bool Withdrawal::withdrawn() const {
    return state_ && state_->withdrawn.load(std::memory_order_acquire);
}

platform::Task<HeldLock> take(platform::FairMutex& lock, Withdrawal withdrawal) {
    if (!withdrawal.state_) {
        platform::FairMutex::Guard guard = co_await lock.lock();
        co_return guard;
    }
    if (withdrawal.withdrawn()) co_return std::unexpected(std::string(withdrawn_sentence));
    // The state is a parameter, so the coroutine frame owns a share of it. The flag is tested
    // before each wait, so a withdrawal made before listening began is still seen.
    auto waited = [](std::shared_ptr<Withdrawal::State> signal) -> platform::Task<void> {
        while (!signal->withdrawn.load(std::memory_order_acquire)) co_await signal->woken.wait();
    };
    platform::Task<platform::FairMutex::Guard> locking = lock.lock();
    platform::Task<void> withdrawing = waited(withdrawal.state_);
    auto first = co_await platform::first_of(std::move(locking), std::move(withdrawing));
    // The flag is read again because a withdrawal may arrive just as the lock is won. A guard
    // already obtained is then released when first is destroyed.
    if (first.index() != 0 || withdrawal.withdrawn())
        co_return std::unexpected(std::string(withdrawn_sentence));
    co_return std::move(std::get<0>(first));
}

}  // namespace torvi::shell
