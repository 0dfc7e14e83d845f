/*
 * Runs a private X server as a child process and talks to X displays over Xlib connections. The
 * server's reported number becomes the name that a client connection is opened with; input then
 * goes out as XTest events, which are buffered and flushed at the end of a call, so the server
 * handles them in the order queued. A caller that needs them taken before going on waits with a
 * round trip, and screen contents are read back over the same connection. Connections close with
 * their owning objects, and the Xlib error handler is state shared by the whole process.
 */
#include "torvi/testing/x_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace torvi::testing {
namespace {

// An error of a request (a window gone meanwhile) fails that request, never the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Returns an owner only once the pointer motion has been sent. Without a connection or without
// XTest the result stays null, and the previous error handler is put back on each path.
std::unique_ptr<ParkedPointer> ParkedPointer::park(const std::string& display) {
    // The handler is the process's: the test program's own use of Xlib keeps its handler.
    const auto previous = XSetErrorHandler(ignore_error);
    Display* opened = XOpenDisplay(display.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    std::unique_ptr<ParkedPointer> parked;
    if (opened && XTestQueryExtension(opened, &event, &error, &major, &minor)) {
        const int screen = DefaultScreen(opened);
        // Coordinates start at 0, so a 1600x1000 screen gets the point (1599, 999).
        XTestFakeMotionEvent(opened, screen, DisplayWidth(opened, screen) - 1,
                             DisplayHeight(opened, screen) - 1, CurrentTime);
        // Errors arrive asynchronously, so this round trip brings in those of the motion while
        // ignore_error is still installed.
        XSync(opened, False);
        parked.reset(new ParkedPointer(opened));
    } else if (opened) {
        XCloseDisplay(opened);
    }
    XSetErrorHandler(previous);
    return parked;
}

ParkedPointer::~ParkedPointer() { XCloseDisplay(display_); }

std::expected<std::unique_ptr<PrivateDisplay>, std::string> PrivateDisplay::start(int width, int height) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected("pipe: " + std::string(strerror(errno)));
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return std::unexpected("fork: " + std::string(strerror(errno)));
    }
    // dup clears close-on-exec, so report survives execlp while both original pipe ends close
    // there.
    if (child == 0) {
        // The server writes its display number to this descriptor once it takes connections.
        const int report = dup(pipe_ends[1]);
        const int quiet = open("/dev/null", O_WRONLY);
        if (report < 0 || quiet < 0) _exit(127);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        const std::string fd = std::to_string(report);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its write end, or the read below would never see end of file when the
    // child exits without reporting a number.
    close(pipe_ends[1]);
    // Owning the child from here on means that the early return below also stops and reaps it.
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
    display->server_ = child;
    std::string number;
    char byte = 0;
    while (read(pipe_ends[0], &byte, 1) == 1 && byte != '\n') number += byte;
    close(pipe_ends[0]);
    // A failed exec ends here too: the child's exit closes the pipe with nothing written.
    if (number.empty()) return std::unexpected("Xvfb did not start (is it installed?)");
    display->name_ = ":" + number;
    return display;
}

PrivateDisplay::~PrivateDisplay() {
    // A pid of -1 passed to kill would signal every process this one may signal.
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie stays behind; a signal that interrupts the wait only
    // restarts it.
    while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
}

struct XInput::State {
    Display* display = nullptr;
    KeyCode shift = 0;
};

std::expected<std::unique_ptr<XInput>, std::string> XInput::open(const std::string& display) {
    // Unlike park, this leaves the handler installed, since later calls on the connection can
    // raise errors too.
    XSetErrorHandler(ignore_error);
    Display* opened = XOpenDisplay(display.c_str());
    if (!opened) return std::unexpected("cannot open display " + display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(opened, &event, &error, &major, &minor)) {
        XCloseDisplay(opened);
        return std::unexpected("display " + display + " has no XTest");
    }
    std::unique_ptr<XInput> input(new XInput());
    input->state_ = std::make_unique<State>();
    input->state_->display = opened;
    input->state_->shift = XKeysymToKeycode(opened, XK_Shift_L);
    return input;
}

XInput::~XInput() {
    if (state_ && state_->display) XCloseDisplay(state_->display);
}

std::expected<void, std::string> XInput::type(std::string_view text) {
    Display* display = state_->display;
    for (const char c : text) {
        // Keysyms of printable ASCII equal the character codes; a newline has to be mapped to
        // Return.
        const KeySym symbol = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0) return std::unexpected(std::string("no key types '") + c + "'");
        // Compares with the key's unshifted symbol: for 'A' the key gives 'a', so Shift is held
        // around it, while 'a' matches and goes alone.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
        if (shifted) XTestFakeKeyEvent(display, state_->shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, state_->shift, False, CurrentTime);
    }
    XFlush(display);
    return {};
}

std::expected<void, std::string> XInput::tap(std::string_view key) {
    Display* display = state_->display;
    const KeySym symbol = XStringToKeysym(std::string(key).c_str());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) return std::unexpected("no key " + std::string(key));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    return {};
}

void XInput::move(int x, int y) {
    // Screen -1 means the screen the pointer is on now.
    XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
    XFlush(state_->display);
}

void XInput::click(int x, int y) {
    XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(state_->display, 1, True, CurrentTime);
    XTestFakeButtonEvent(state_->display, 1, False, CurrentTime);
    XFlush(state_->display);
}

void XInput::sync() { XSync(state_->display, False); }

std::vector<std::uint32_t> XInput::pixels(int x, int y, int width, int height) {
    Display* display = state_->display;
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // A failed request, such as a rectangle reaching outside the screen, gives an empty vector.
    if (!image) return out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            out.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    XDestroyImage(image);
    return out;
}

}  // namespace torvi::testing
