/*
 * Brings invitation links into the inbox and tells the app about changes. stage checks a link and
 * then queues it or leaves a notice, restored marks the inbox ready, and dismiss_invitation drops
 * the front entry or just the notice. Changes are made inside with, and emit follows outside it
 * because it reads the inbox itself.
 */
#include "torvi/shell/invitation_links/links.h"

#include <algorithm>

#include "torvi/shell/encode.h"
#include "torvi/shell/invitation_links/inbox.h"
#include "torvi/shell/invitation_links/link_check.h"
#include "torvi/shell/sentences.h"
#include "torvi/uuid/uuid.h"

namespace torvi::shell::invitation_links {

namespace {

void queue(Inbox& inbox, LinkInvitation link, std::string request_id) {
    const bool duplicate = std::any_of(inbox.queue.begin(), inbox.queue.end(), [&](const auto& i) {
        return i.server_url == link.server_url && i.code == link.code;
    });
    // The earlier entry keeps its request id. This comes before the limit, so repeating a queued
    // link raises no notice when the queue is full.
    if (duplicate) return;
    if (inbox.queue.size() >= kQueueLimit) {
        inbox.notice = std::string(sentences::invitation_queue_full);
        return;
    }
    inbox.queue.push_back(Invitation{.request_id = std::move(request_id),
                                     .server_url = std::move(link.server_url),
                                     .code = std::move(link.code),
                                     .preview = std::nullopt,
                                     .recovery = false});
    inbox.notice.reset();
}

}  // namespace

void stage(App& app, std::string_view text) {
    auto link = check_link(text);
    std::optional<std::string> request_id;
    if (link) {
        if (auto id = uuid::random_v4()) request_id = uuid::to_text(*id);
    }
    app.inbox().with([&](Inbox& inbox) {
        // Without a request id the invitation could not be named by any command.
        if (!link || !request_id) {
            inbox.notice = std::string(sentences::invitation_link_refused);
            return;
        }
        queue(inbox, std::move(*link), std::move(*request_id));
    });
    // Also runs after a refused or repeated link, so a new notice is shown as well.
    emit(app);
    app.present();
}

void emit(App& app) {
    const InboxView view = app.inbox().view();
    // A view that cannot be encoded sends no event.
    if (auto text = encode(view)) app.emit(kInvitationEvent, std::move(*text));
}

void restored(App& app) {
    app.inbox().with([](Inbox& inbox) { inbox.ready = true; });
    emit(app);
}

InboxView pending_invitation(App& app) {
    return app.inbox().view();
}

std::expected<void, std::string> dismiss_invitation(App& app,
                                                    const std::optional<std::string>& request_id) {
    auto dismissed = app.inbox().with([&](Inbox& inbox) -> std::expected<void, std::string> {
        // Without an id only the notice is cleared and the queue stays as it is.
        if (request_id) {
            if (auto front = inbox.current(*request_id); !front)
                return std::unexpected(std::move(front.error()));
            // Keeps the entry in place until the running join releases its mark.
            if (inbox.joining == *request_id)
                return std::unexpected(std::string(sentences::invitation_joining));
            inbox.queue.pop_front();
        }
        inbox.notice.reset();
        return {};
    });
    if (!dismissed) return dismissed;
    emit(app);
    return {};
}

}  // namespace torvi::shell::invitation_links
