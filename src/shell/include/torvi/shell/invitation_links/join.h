#pragma once
// The inbox's two commands that reach the service: the preview of the front invitation (what
// it leads to, and whether a pending enrollment of this device is its own) and the join, which
// enrolls this device with the invitation's origin and code. Both hold the operation lock for
// their whole run; the inbox's mutex is taken only for short looks, and the front is looked up
// again before every use, since it may be dismissed while the service is asked. The code
// never reaches the page. Tasks of the asynchronous runtime.

#include <expected>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/shell/app.h"
#include "torvi/shell/invitation_links/inbox.h"
#include "torvi_client/client_view.h"

namespace torvi::shell::invitation_links {

// Stores the preview and the recovery mark into the front invitation while it is still the
// same request; emits nothing.
platform::Task<std::expected<PreviewView, std::string>> preview_invitation(AppHandle app,
                                                                           std::string request_id);

// Refused before start-up reopened the saved workspace, while a workspace is connected or
// saved, and without a preview or a recovery; a success removes the front invitation and
// emits the inbox, a failure leaves it in front with its preview.
platform::Task<std::expected<torvi_client::ClientView, std::string>> join_invitation(
    AppHandle app, std::string request_id, std::string device_name);

}  // namespace torvi::shell::invitation_links
