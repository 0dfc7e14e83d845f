#pragma once
// The invitation inbox: the invitations of opened links, queued in memory (never persisted),
// with the notice shown beside them, the mark of the invitation whose join runs, and whether
// start-up has finished reopening the saved workspace. Managed state of the application,
// created empty before the application is built, apart from the desktop state, so that opened
// links never depend on it.
//
// The invitation code is a secret: no view holds it, and nothing here logs it.
//
// Threads: `InvitationInbox` may be used from any thread. Its mutex is a plain blocking lock
// held only for short sections that wait for nothing, never across an emit, the operation
// lock, the active connection or the service, and never taken while holding one of those.
// `Inbox` itself is read and changed only under that mutex.

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi_client/enrollment.h"

namespace torvi::shell::invitation_links {

// The most invitations the queue holds.
inline constexpr std::size_t kQueueLimit = 4;

// One invitation as the page sees it: never its code.
struct InvitationView {
    std::string request_id;
    std::string server_url;

    bool operator==(const InvitationView&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("request_id", &InvitationView::request_id),
                            json::field("server_url", &InvitationView::server_url));
    }
};

struct Invitation {
    // A new version-4 UUID, lower case, made when the link is queued.
    std::string request_id;
    // The service origin of the link, in canonical form.
    std::string server_url;
    // The invitation-code prefix and 64 lower-case hexadecimal digits.
    std::string code;
    // Set by the preview.
    std::optional<torvi_client::enrollment::InvitationPreview> preview;
    // Set by the preview: a pending enrollment of this device matches this invitation.
    bool recovery = false;

    bool operator==(const Invitation&) const = default;

    InvitationView view() const { return {request_id, server_url}; }
};

// The inbox as the page sees it. `queued` counts the invitations behind the front one.
struct InboxView {
    std::optional<InvitationView> invitation;
    bool ready = false;
    std::uint64_t queued = 0;
    std::optional<std::string> notice;

    bool operator==(const InboxView&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("invitation", &InboxView::invitation),
                            json::field("ready", &InboxView::ready),
                            json::field("queued", &InboxView::queued),
                            json::field("notice", &InboxView::notice));
    }
};

// The reply of the preview command.
struct PreviewView {
    InvitationView invitation;
    std::optional<torvi_client::enrollment::InvitationPreview> preview;
    std::optional<std::string> error;
    bool recovery = false;
    std::optional<std::string> device_name;
    std::optional<std::string> current_workspace_id;

    bool operator==(const PreviewView&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("invitation", &PreviewView::invitation),
                            json::field("preview", &PreviewView::preview),
                            json::field("error", &PreviewView::error),
                            json::field("recovery", &PreviewView::recovery),
                            json::field("device_name", &PreviewView::device_name),
                            json::field("current_workspace_id", &PreviewView::current_workspace_id));
    }
};

struct Inbox {
    // At most `kQueueLimit`; the front is shown and is the only one commands act on.
    std::deque<Invitation> queue;
    // Why the last opened link was refused, or that the queue is full.
    std::optional<std::string> notice;
    // The request id of the invitation whose join runs.
    std::optional<std::string> joining;
    // Set once start-up has finished reopening (or failed to reopen) the saved workspace.
    bool ready = false;

    // A copy of the front invitation when its request id equals `request_id` byte for byte;
    // else the no-longer-open sentence.
    std::expected<Invitation, std::string> current(std::string_view request_id) const;

    InboxView view() const;
};

class InvitationInbox;

// Marks one invitation as joining; releasing it clears the mark if the mark is still its own.
class Joining {
  public:
    Joining(Joining&& other) noexcept;
    Joining& operator=(Joining&&) = delete;
    Joining(const Joining&) = delete;
    ~Joining();

    const std::string& request_id() const { return request_id_; }
    // Clears the mark now; the destructor then does nothing.
    void release();

  private:
    friend class InvitationInbox;
    Joining(InvitationInbox& inbox, std::string request_id)
        : inbox_(&inbox), request_id_(std::move(request_id)) {}

    InvitationInbox* inbox_;
    std::string request_id_;
};

class InvitationInbox {
  public:
    // Runs `change` on the inbox under the mutex and returns its result.
    template <class F>
    auto with(F&& change) {
        std::lock_guard lock(mutex_);
        return change(inbox_);
    }

    InboxView view() {
        return with([](const Inbox& inbox) { return inbox.view(); });
    }

    // `Inbox::current` with the id, then marks it as joining.
    std::expected<Joining, std::string> begin_join(std::string_view request_id);

  private:
    friend class Joining;
    std::mutex mutex_;
    Inbox inbox_;
};

}  // namespace torvi::shell::invitation_links

// Compiled once, in src/shell/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::shell::invitation_links::InvitationView);
TORVI_JSON_EXTERN_RECORD(torvi::shell::invitation_links::InboxView);
TORVI_JSON_EXTERN_RECORD(torvi::shell::invitation_links::PreviewView);
