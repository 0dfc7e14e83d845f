#pragma once
// A virtual display of a test's own (an Xvfb child), and keys and pointer clicks sent to it
// through XTest as a person's keyboard and mouse send them: into the server's queue, as fast as
// it takes them, in order with each other, for the window under the pointer. One thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::testing {

class PrivateDisplay {
  public:
    // Starts Xvfb on a free display number with one screen of that size.
    static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start(int width = 1600, int height = 1000);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

  private:
    PrivateDisplay() = default;
    pid_t server_ = -1;
    std::string name_;
};

class XInput {
  public:
    static std::expected<std::unique_ptr<XInput>, std::string> open(const std::string& display);
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Presses and releases the key of each printable ASCII character (with Shift where the
    // character needs it), all sent at once: a failure names a character the keyboard lacks.
    std::expected<void, std::string> type(std::string_view text);
    // Moves the pointer to the screen point.
    void move(int x, int y);
    // Moves the pointer there and presses and releases the first button.
    void click(int x, int y);
    // Waits until the server has taken everything sent.
    void sync();
    // The screen's pixels in the rectangle, 0xRRGGBB each, row by row.
    std::vector<std::uint32_t> pixels(int x, int y, int width, int height);

  private:
    XInput() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace torvi::testing
