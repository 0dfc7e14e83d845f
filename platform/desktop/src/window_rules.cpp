/*
 * Decides from strings and one flag whether a URL is on the asset origin, where a command call
 * goes, and whether its name and arguments keep within the limits. asset_target relies on
 * is_asset_url, while route_command takes the caller's word for the page's origin. The two refusal
 * checks return the sentence to answer with, or nothing when the input passes.
 */
#include "window_rules.h"

#include <cstddef>

#include "torvi/platform/web_assets.h"
#include "torvi/platform/web_commands.h"

namespace torvi::platform::window_rules {

bool is_asset_url(std::string_view url) {
    if (!url.starts_with(asset_origin)) return false;
    const std::string_view rest = url.substr(asset_origin.size());
    // Anything but the end or a path, query or fragment would continue the host
    // ("localhost.example", "localhost:8080", "localhost@elsewhere").
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string asset_target(std::string_view url) {
    if (!is_asset_url(url)) return "/";
    std::string target(url.substr(asset_origin.size()));
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    return target;
}

CommandRoute route_command(std::string_view name, bool page_on_asset_origin) {
    const auto not_allowed = [&] {
        return CommandRoute{CommandRoute::Kind::refused,
                            "Command " + std::string(name) + " not allowed by ACL"};
    };
    // Comes before the name is looked at, so a page elsewhere is refused application commands too.
    if (!page_on_asset_origin) return not_allowed();
    if (!name.starts_with("plugin:")) return {CommandRoute::Kind::application, {}};
    if (name == "plugin:event|listen") return {CommandRoute::Kind::event_listen, {}};
    if (name == "plugin:event|unlisten") return {CommandRoute::Kind::event_unlisten, {}};
    if (name == "plugin:window|start_dragging") return {CommandRoute::Kind::start_dragging, {}};
    return not_allowed();
}

std::optional<std::string> arguments_refusal(std::string_view json) {
    if (json.size() > max_command_arguments_bytes) {
        return "The command's arguments are too large.";
    }
    // Brackets inside strings do not count: {"a":"[["} reaches depth 1, not 3.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            // The character after a backslash is skipped, so \" does not end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // A depth equal to the limit passes; one more is refused.
            if (++depth > max_command_arguments_depth) {
                return "The command's arguments are nested too deeply.";
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

std::optional<std::string> name_refusal(std::string_view name) {
    // An empty name is no command of the application's: its handler answers it as not found.
    if (name.size() > max_command_name_bytes) {
        return "The command could not be read.";
    }
    return std::nullopt;
}

}  // namespace torvi::platform::window_rules
