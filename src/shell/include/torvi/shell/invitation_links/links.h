#pragma once
// What the shell does with the invitation inbox: stages opened links, pushes the inbox to the
// window as "torvi://invitation" and answers the inbox's two commands. None of these takes the
// operation lock or waits for anything; each holds the inbox's mutex only for its own short
// section and emits after releasing it. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/shell/app.h"

namespace torvi::shell::invitation_links {

inline constexpr std::string_view kInvitationEvent = "torvi://invitation";

// Checks one opened link and queues its invitation, or sets the notice that says why not;
// then emits the inbox and shows and focuses the window. Every outcome is reported through the
// inbox itself; the link text is never kept or logged.
void stage(App& app, std::string_view text);

// Emits the current inbox view; a failure is dropped.
void emit(App& app);

// Marks the inbox ready and emits it; called once, when start-up has finished reopening the
// saved workspace (or found none, or failed).
void restored(App& app);

// The `pending_invitation` command: the current view; emits nothing.
InboxView pending_invitation(App& app);

// The `dismiss_invitation` command: with an id, removes the front invitation when it has that
// id and is not joining; with or without one, clears the notice; then emits. A refusal changes
// nothing and emits nothing.
std::expected<void, std::string> dismiss_invitation(App& app,
                                                    const std::optional<std::string>& request_id);

}  // namespace torvi::shell::invitation_links
