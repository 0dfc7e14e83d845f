// The page's requests (assets and commands) that arrive before the setup hook has succeeded:
// kept in order, then answered, or refused after a failed setup. Main thread.
#include "desktop_window.h"

namespace torvi::platform {

// Keeps a request of the page until the setup hook has succeeded; refuses it at once
// after a failed one.
void DesktopApplication::impl::hold(std::move_only_function<void(bool answer)> request) {
    if (setup_failed) {
        request(false);
    } else {
        held_requests.push_back(std::move(request));
    }
}

// Answers the kept requests in arrival order, or refuses them when the setup failed.
void DesktopApplication::impl::release_held(bool answer) {
    for (auto& request : std::exchange(held_requests, {})) request(answer);
}

}  // namespace torvi::platform
