#pragma once
// Enrollment: a code becomes this computer's device credential and the active connection. The
// pending enrollment is written to the system keyring before the redeem is sent, so an
// interrupted enrollment completes later under the same device token; the shell caches what
// the page sees of it in `DesktopState::pending_enrollment`.
//
// The cache is locked only to read or set it, never across a blocking job or a request. Every
// keyring, file and database-opening step is one blocking job with its fallback sentence. The
// device token never reaches the page or a log; the redeem body is the only place it leaves
// this computer. Tasks of the asynchronous runtime.

#include <expected>
#include <optional>
#include <string>

#include "torvi/enrollment/pending_enrollment_view.h"
#include "torvi/platform/async.h"
#include "torvi/shell/app.h"
#include "torvi/shell/desktop_state.h"
#include "torvi_client/client_view.h"

namespace torvi::shell {

// The whole enrollment, each failure returned at once with nothing undone: the pending
// enrollment prepared (or the pending one of the same origin and code reused), the redeem,
// the credential, the coordinator opened and authenticated, its token and profile saved, the
// replacement, then the pending enrollment removed. A removal that fails still connects, with
// its notice as the connection error. The caller holds the operation lock.
platform::Task<std::expected<torvi_client::ClientView, std::string>> enroll_workspace_locked(
    AppHandle app, DesktopState& state, std::string server_url, std::string code,
    std::string device_name, std::optional<std::string> workspace_name);

// What the page sees of the pending enrollment: the cache when it was read, else the keyring
// read in a job, its result stored as read. Does not take the operation lock.
platform::Task<std::expected<std::optional<enrollment::PendingEnrollmentView>, std::string>>
pending_enrollment_metadata(DesktopState& state);

// The commands, under the operation lock; each answers its JSON text.
platform::Task<std::expected<std::string, std::string>> enroll_workspace(
    AppHandle app, std::string server_url, std::string code, std::string device_name,
    std::optional<std::string> workspace_name);
platform::Task<std::expected<std::string, std::string>> get_pending_enrollment(AppHandle app);
platform::Task<std::expected<std::string, std::string>> discard_pending_enrollment(AppHandle app);

}  // namespace torvi::shell
