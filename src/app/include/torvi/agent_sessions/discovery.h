#pragma once
// Agent session discovery: the sessions of a local Claude Code or Codex client that work in one
// folder, found by asking the client's own command-line program (never by reading its files).
// The request is checked first, then the program runs as a child with a deadline and bounded
// output; a caller that abandons the call (its task stopped) leaves no child behind.
//
// `discover` and the Claude Code route run in a task on the runtime; they keep no state, so any
// number may run at once. `parse_inventory` is pure: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/agent_sessions/inventory.h"
#include "torvi/platform/async.h"
#include "torvi_bridge/agent/sessions.h"

namespace torvi::agent_sessions {

// The inventory, or one sentence for the user.
using Discovery = std::expected<SessionInventory, std::string>;

// Where discovery looks: the environment the children inherit (whose HOME and PATH locate the
// programs) and the places for Codex after the one under HOME, in order, before PATH. A desktop
// started from a launcher rarely has the user's shell PATH, so the usual install places come
// first.
struct Host {
    std::vector<std::string> environment;  // "NAME=VALUE" entries
    std::vector<std::string> codex_places;

    // This process's environment; the package manager's bin ("/home/linuxbrew/.linuxbrew/bin"),
    // then "/usr/local/bin".
    static Host current();
};

// A request that passed the checks: its provider, canonical folder and name.
struct CheckedRequest {
    Provider provider = Provider::claude_code;
    std::string workspace;
    std::optional<std::string> name;
};

// The request's checks in order, the first failure's sentence: the provider byte for byte,
// an absolute workspace and a name of 1 to 512 bytes without a control character, the
// workspace resolved, a folder.
std::expected<CheckedRequest, std::string> check(const torvi_bridge::agent::Sessions& request);

platform::Task<Discovery> discover(torvi_bridge::agent::Sessions request, Host host);
platform::Task<Discovery> discover(torvi_bridge::agent::Sessions request);

// The Claude Code program: HOME's ".local/bin/claude" when it names a regular file, else
// "claude" from the search path.
std::string claude_program(const Host& host);

// Runs `claude agents --json --cwd W` in W under one 5-second deadline and parses what it
// printed.
platform::Task<Discovery> discover_claude(CheckedRequest request, Host host);

// The inventory printed by Claude Code, kept to the sessions inside `workspace` (canonical)
// and, with a name, to those of exactly that name; or the invalid-inventory sentence.
Discovery parse_inventory(std::string_view bytes, const std::string& workspace,
                          const std::optional<std::string>& name);

// The canonical form of a path as valid UTF-8 text, or none when it does not resolve or is not
// valid UTF-8 (it could not be written into the reply).
std::optional<std::string> canonical_folder(const std::string& path);

// Whether `folder` is `workspace` or lies below it, by whole path components.
bool inside(std::string_view folder, std::string_view workspace);

}  // namespace torvi::agent_sessions
