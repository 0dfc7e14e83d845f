/*
 * Keeps the queue of invitations, of which only the front can be acted on, and the mark of a join
 * under way. begin_join sets the mark and hands out a Joining, which clears it on release or
 * destruction.
 */
#include "torvi/shell/invitation_links/inbox.h"

#include <utility>

#include "torvi/shell/sentences.h"

namespace torvi::shell::invitation_links {

// An invitation further back is refused just like an unknown id. The result is a copy.
std::expected<Invitation, std::string> Inbox::current(std::string_view request_id) const {
    if (queue.empty() || queue.front().request_id != request_id)
        return std::unexpected(std::string(sentences::invitation_not_open));
    return queue.front();
}

InboxView Inbox::view() const {
    InboxView view;
    if (!queue.empty()) view.invitation = queue.front().view();
    view.ready = ready;
    // Counts those behind the front, so three entries give 2. The empty test keeps 0 - 1 from
    // wrapping.
    view.queued = queue.empty() ? 0 : queue.size() - 1;
    view.notice = notice;
    return view;
}

Joining::Joining(Joining&& other) noexcept
    : inbox_(std::exchange(other.inbox_, nullptr)), request_id_(std::move(other.request_id_)) {}

Joining::~Joining() {
    release();
}

void Joining::release() {
    // Emptied first, so the destructor does nothing after an explicit release.
    InvitationInbox* inbox = std::exchange(inbox_, nullptr);
    if (!inbox) return;
    inbox->with([&](Inbox& held) {
        // A later join of the same invitation may own the mark by now.
        if (held.joining == request_id_) held.joining.reset();
    });
}

std::expected<Joining, std::string> InvitationInbox::begin_join(std::string_view request_id) {
    return with([&](Inbox& inbox) -> std::expected<Joining, std::string> {
        auto front = inbox.current(request_id);
        if (!front) return std::unexpected(std::move(front.error()));
        inbox.joining = front->request_id;
        return Joining(*this, front->request_id);
    });
}

}  // namespace torvi::shell::invitation_links
