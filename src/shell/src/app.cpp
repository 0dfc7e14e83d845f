/*
 * Builds an App from a runtime and a moved-in inbox pointer, and destroys it.
 */
#include "torvi/shell/app.h"

#include "torvi/shell/desktop_state.h"

namespace torvi::shell {

App::App(platform::Runtime& runtime, std::shared_ptr<invitation_links::InvitationInbox> inbox)
    : runtime_(runtime), inbox_(std::move(inbox)) {}

App::~App() = default;

}  // namespace torvi::shell
