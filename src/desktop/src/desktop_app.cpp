/*
 * Forwards the shell's events, pickers, show-and-focus and exit to the window layer's handle,
 * which has to be attached before the first call. Only pickers can take another way, to a script.
 */
#include "torvi/desktop/desktop_app.h"

#include <utility>

#include "test_hooks.h"

namespace torvi::desktop {

DesktopApp::DesktopApp(platform::Runtime& runtime,
                       std::shared_ptr<shell::invitation_links::InvitationInbox> inbox)
    : App(runtime, std::move(inbox)) {}

void DesktopApp::emit(std::string_view event, std::string json) {
    handle_.emit(platform::main_window_label, event, std::move(json));
}

platform::OneShotReceiver<platform::PickerAnswer> DesktopApp::choose(
    platform::PickerRequest request) {
    if (picker_script_) {
        // The atomic post-increment gives each call its own zero-based line, even when pickers
        // open concurrently.
        return test_hooks::scripted_choice(runtime(), *picker_script_, picker_calls_++);
    }
    return handle_.choose(std::move(request));
}

void DesktopApp::present() {
    handle_.present();
}

void DesktopApp::exit(int status) {
    handle_.exit(status);
}

}  // namespace torvi::desktop
