#pragma once
// One owned descriptor of the bridge server: its listening socket or one
// accepted connection. Closed when destroyed. Move-only; one thread at a time.

#include <utility>

namespace torvi_connectors {

class BridgeSocket {
  public:
    BridgeSocket() = default;
    explicit BridgeSocket(int descriptor) : descriptor_(descriptor) {}
    BridgeSocket(BridgeSocket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    BridgeSocket& operator=(BridgeSocket&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    ~BridgeSocket() { reset(); }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(descriptor_, -1); }
    void reset();

  private:
    int descriptor_ = -1;
};

}  // namespace torvi_connectors
