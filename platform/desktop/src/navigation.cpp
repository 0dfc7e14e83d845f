// Navigation: only the asset origin's pages load in the window and no new window opens; a web
// process that ended is started again on the page it showed. Main thread.
#include "desktop_window.h"

#include <utility>

namespace torvi::platform {

gboolean DesktopApplication::impl::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        ++refused_navigations;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if ((uri && window_rules::is_asset_url(uri)) || std::exchange(allow_next_navigation, false)) {
        webkit_policy_decision_use(decision);
    } else {
        ++refused_navigations;
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void DesktopApplication::impl::reload_after_crash() {
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string target =
        uri && window_rules::is_asset_url(uri) ? std::string(uri) : start_url();
    webkit_web_view_load_uri(view, target.c_str());
}

}  // namespace torvi::platform
