#pragma once
// The invitation inbox: managed state of the application, created empty before the
// application is built, apart from the desktop state, so that opened links never depend on
// it. Its blocking mutex is never held across a wait nor together with the desktop state's
// locks. Any thread, under `mutex`.

#include <mutex>

namespace torvi::shell::invitation_links {

// The queued invitations, the notice and the joining mark come with the inbox's commands.
struct Inbox {
    // Set once the saved workspace has been restored (or found absent, or failed).
    bool ready = false;
};

struct InvitationInbox {
    std::mutex mutex;
    Inbox inbox;
};

}  // namespace torvi::shell::invitation_links
