#pragma once
// The shell's application handle: what the shell may do with the window (emit an event to the
// window "main", open a picker, show and focus the window, ask to exit) and where it finds the
// application's shared state (the desktop state, the invitation inbox, the runtime). The
// desktop module implements the window calls over the real window; tests record them.
//
// Threads: the window calls may be made from any thread and never wait; they do nothing once
// the window is gone. `state()` is valid from the end of the setup step for the rest of the
// run: the setup step sets it on the main thread before it starts any task and before the page
// can call a command.

#include <memory>
#include <string>
#include <string_view>

#include "torvi/platform/file_picker.h"
#include "torvi/platform/oneshot.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/invitation_links/inbox.h"

namespace torvi::shell {

struct DesktopState;

class App {
  public:
    App(platform::Runtime& runtime, std::shared_ptr<invitation_links::InvitationInbox> inbox);
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Sends `event` with the JSON text to the window "main"; a failure is dropped.
    virtual void emit(std::string_view event, std::string json) = 0;
    // Opens a native picker; the receiver gets none when no answer comes.
    virtual platform::OneShotReceiver<platform::PickerAnswer> choose(
        platform::PickerRequest request) = 0;
    // Shows the window and gives it the focus.
    virtual void present() = 0;
    // Asks the application to exit with `status`; raises an exit request.
    virtual void exit(int status) = 0;

    platform::Runtime& runtime() const { return runtime_; }
    invitation_links::InvitationInbox& inbox() const { return *inbox_; }

    // The desktop state; set once by the setup step.
    DesktopState& state() const { return *state_; }
    bool has_state() const { return state_ != nullptr; }
    void set_state(std::shared_ptr<DesktopState> state) { state_ = std::move(state); }

  private:
    platform::Runtime& runtime_;
    std::shared_ptr<invitation_links::InvitationInbox> inbox_;
    std::shared_ptr<DesktopState> state_;
};

// Copies of the handle share one application.
using AppHandle = std::shared_ptr<App>;

}  // namespace torvi::shell
