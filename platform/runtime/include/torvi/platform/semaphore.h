#pragma once
// A counting semaphore for tasks: permits are taken without waiting (`try_acquire`) or awaited
// (`acquire`), and given back when the movable `Permit` is destroyed, on any thread (a permit may
// be handed to blocking work). Closing wakes every waiter with none; permits already out stay
// valid. Any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include "torvi/platform/async.h"

namespace torvi::platform {

class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release();
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(Semaphore&&) noexcept;
    Semaphore& operator=(Semaphore&&) noexcept;

    // A permit, or none when all are out or the semaphore is closed.
    std::optional<Permit> try_acquire();

    // Waits for a permit; none when the semaphore is closed (before or while waiting).
    Task<std::optional<Permit>> acquire();

    void close();
    bool closed() const;
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace torvi::platform
