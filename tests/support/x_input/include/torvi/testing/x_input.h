#pragma once
// A virtual display of a test's own (an Xvfb child), and keys and pointer clicks sent to it
// through XTest as a person's keyboard and mouse send them: into the server's queue, as fast as
// it takes them, in order with each other, for the window under the pointer. One thread. And
// the shared display's pointer kept out of the way of the window tests.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Xlib's Display.
struct _XDisplay;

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

// The display's pointer at the bottom right corner of its screen, outside every window the tests
// open there, for as long as the value lives: windows of tests that run at the same time come
// and go under a pointer left inside them, and a page then sees it enter and leave beside the
// driver's own, which moves its hover away. Its connection keeps the display from resetting
// (which puts the pointer back in the middle) when every other client has left.
class ParkedPointer {
  public:
    // Null when the display cannot be reached.
    static std::unique_ptr<ParkedPointer> park(const std::string& display);
    ~ParkedPointer();
    ParkedPointer(const ParkedPointer&) = delete;
    ParkedPointer& operator=(const ParkedPointer&) = delete;

  private:
    explicit ParkedPointer(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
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
    // Presses and releases the key of the X key name ("Shift_L", "Control_L", "Escape") alone.
    std::expected<void, std::string> tap(std::string_view key);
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
