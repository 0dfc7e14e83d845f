#pragma once
// The fixed rules of the window: which URLs the web view may show, which commands a page may
// call (the window's grants), and the bounds on command arguments. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace torvi::platform::window_rules {

// True for a URL on the asset origin: "torvi-app://localhost" followed by nothing or by a path,
// query or fragment. Any other scheme, host, port or user part is refused.
bool is_asset_url(std::string_view url);

// What follows the asset origin in the URL ("/" when the URL is not on the origin).
std::string asset_target(std::string_view url);

// What to do with a command call.
struct CommandRoute {
    enum class Kind {
        application,    // the caller's command handler answers
        event_listen,   // the page subscribes to an event (answered by the layer)
        event_unlisten, // the page ends a subscription (answered by the layer)
        start_dragging, // the window follows the pointer (answered by the layer)
        refused,        // answered with `refusal`
    };
    Kind kind;
    std::string refusal;
};

// Application commands pass without a grant when the page is on the asset origin; of the
// built-in "plugin:" commands only the event subscription pair and the window drag are granted,
// and only to a page on the asset origin.
CommandRoute route_command(std::string_view name, bool page_on_asset_origin);

// Why the arguments of a command cannot be handed on, or nothing when they can: larger than
// max_command_arguments_bytes, or nested deeper than max_command_arguments_depth. Only the
// nesting is looked at; the JSON itself is checked by whoever parses it.
std::optional<std::string> arguments_refusal(std::string_view json);

// The sentence for a command name that is too long.
std::optional<std::string> name_refusal(std::string_view name);

}  // namespace torvi::platform::window_rules
