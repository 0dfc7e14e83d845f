// One heap-held T with the value semantics of a plain T: copies copy the T,
// comparison compares it. It keeps a tree node to one pointer for each of its
// large alternatives. A moved-from box holds nothing and may only be assigned
// to or destroyed; json::Value never leaves one behind.
// Plain data: any thread, no sharing of mutable state.
#pragma once

#include <utility>

namespace torvi::json {

template <class T>
class Boxed {
  public:
    explicit Boxed(T held) : held_(new T(std::move(held))) {}
    Boxed(const Boxed& other) : held_(new T(*other.held_)) {}
    Boxed(Boxed&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other) *this = Boxed(other);
        return *this;
    }
    Boxed& operator=(Boxed&& other) noexcept {
        if (this != &other) {
            delete held_;
            held_ = std::exchange(other.held_, nullptr);
        }
        return *this;
    }
    ~Boxed() { delete held_; }

    T& get() { return *held_; }
    const T& get() const { return *held_; }

    bool operator==(const Boxed& other) const { return *held_ == *other.held_; }

  private:
    T* held_;
};

template <class T>
inline constexpr bool is_boxed_v = false;
template <class T>
inline constexpr bool is_boxed_v<Boxed<T>> = true;

}  // namespace torvi::json
