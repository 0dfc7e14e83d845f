#pragma once
// The shell's application handle over the real window: events, pickers, show-and-focus and
// exit go to the window layer's handle. In test builds a picker script may answer pickers in
// place of the native dialog. Any thread, once attached (the setup step attaches it on the
// main thread before any task or command can use it).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "torvi/platform/desktop_application.h"
#include "torvi/shell/app.h"

namespace torvi::desktop {

class DesktopApp final : public shell::App {
  public:
    DesktopApp(platform::Runtime& runtime,
               std::shared_ptr<shell::invitation_links::InvitationInbox> inbox);

    void attach(platform::DesktopHandle handle) { handle_ = std::move(handle); }

    // Test builds only: the file whose k-th line answers the k-th picker call.
    void use_picker_script(std::filesystem::path file) { picker_script_ = std::move(file); }

    void emit(std::string_view event, std::string json) override;
    platform::OneShotReceiver<platform::PickerAnswer> choose(
        platform::PickerRequest request) override;
    void present() override;
    void exit(int status) override;

  private:
    platform::DesktopHandle handle_;
    std::optional<std::filesystem::path> picker_script_;
    std::atomic<std::size_t> picker_calls_ = 0;
};

}  // namespace torvi::desktop
