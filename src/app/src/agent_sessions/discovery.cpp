/*
 * Answers a request for the agent sessions in a workspace. The request is first checked and its
 * workspace resolved to a canonical path, then control goes to the Codex reader or to a single run
 * of the Claude program, whose JSON output is parsed here. Folders are compared only in canonical
 * form, which is what makes the plain prefix test in inside valid. Programs are looked for under
 * the home folder first, using the environment carried in Host. Failures come back as sentences
 * and not as exceptions.
 */
#include "torvi/agent_sessions/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "agent_sessions/session_name_limit.h"
#include "torvi/agent_sessions/codex.h"
#include "torvi/app/sentences.h"
#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/piped_child.h"
#include "torvi/text/rules.h"
#include "torvi/unicode/utf8.h"
#include "torvi/uuid/uuid.h"

namespace torvi::agent_sessions {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_inventory_bytes = 1'048'576;
constexpr std::size_t max_entries = 512;
constexpr auto claude_deadline = 5s;

// An absent name means no filter, so an empty one is refused and not read as absent.
bool acceptable_request_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) return false;
    return text::free_of_controls(name);
}

bool is_folder(const std::string& path) {
    // stat follows links, so a link to a folder passes.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One element of the array Claude Code prints; null counts as absent and other members are
// ignored.
struct Entry {
    std::string kind;
    std::string cwd;
    std::optional<std::string> session_id;
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<std::string> state;
    std::optional<std::uint32_t> pid;

    bool operator==(const Entry&) const = default;

    // Unknown members are ignored so that extra output from the program does not make the
    // inventory unreadable.
    static constexpr auto json_fields() {
        return json::fields(json::field("kind", &Entry::kind), json::field("cwd", &Entry::cwd),
                            json::field("sessionId", &Entry::session_id),
                            json::field("name", &Entry::name),
                            json::field("status", &Entry::status),
                            json::field("state", &Entry::state), json::field("pid", &Entry::pid))
            .ignoring_unknown();
    }
};

// One malformed entry spoils the whole inventory, so a caller never gets a list with silent gaps
// caused by bad data.
Discovery invalid_inventory() {
    return std::unexpected(std::string(sentences::claude_invalid));
}

}  // namespace

Host Host::current() {
    return Host{.environment = platform::inherited_environment(),
                .codex_places = {"/home/linuxbrew/.linuxbrew/bin/codex", "/usr/local/bin/codex"}};
}

// Resolves links and dot segments; a path that does not exist gives nullopt. Text that is not
// UTF-8 is refused as well.
std::optional<std::string> canonical_folder(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free and not delete.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    std::string text(resolved.get());
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Both paths must be canonical, without a trailing slash except for the root.
bool inside(std::string_view folder, std::string_view workspace) {
    if (!folder.starts_with(workspace)) return false;
    if (folder.size() == workspace.size() || workspace == "/") return true;
    // The next character must be a separator. For workspace "/work/app", the folder
    // "/work/app/src" has a slash at index 9 and is inside, while "/work/apple" has an "l" there
    // and is not. The root already ends in its slash, hence its own case above.
    return folder[workspace.size()] == '/';
}

std::expected<CheckedRequest, std::string> check(const torvi_bridge::agent::Sessions& request) {
    // Left unset here because each branch below either assigns it or returns.
    Provider provider;
    if (request.provider == "claude_code" || request.provider == "claude")
        provider = Provider::claude_code;
    else if (request.provider == "codex")
        provider = Provider::codex;
    else
        return std::unexpected(std::string(sentences::sessions_provider));
    // A relative path would be resolved against the current folder of this process, which says
    // nothing about what the caller meant.
    if (!request.workspace.starts_with('/') ||
        (request.name && !acceptable_request_name(*request.name)))
        return std::unexpected(std::string(sentences::sessions_request));
    auto workspace = canonical_folder(request.workspace);
    if (!workspace) return std::unexpected(std::string(sentences::sessions_workspace_unavailable));
    // Resolving succeeds for files too, so the kind is tested separately and gets its own
    // sentence.
    if (!is_folder(*workspace))
        return std::unexpected(std::string(sentences::sessions_workspace_not_folder));
    return CheckedRequest{
        .provider = provider, .workspace = std::move(*workspace), .name = request.name};
}

namespace {

std::optional<std::string> home_of(const Host& host) {
    for (const std::string& entry : host.environment)
        if (entry.starts_with("HOME=")) return entry.substr(5);
    return std::nullopt;
}

// A regular file, or a link to one.
bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An empty result means that no such file exists, and callers then fall back to other places.
std::string home_program(const Host& host, std::string_view name) {
    if (auto home = home_of(host)) {
        std::string candidate = *home;
        if (!candidate.ends_with('/')) candidate += '/';
        candidate += ".local/bin/";
        candidate += name;
        if (is_regular_file(candidate)) return candidate;
    }
    return {};
}

}  // namespace

std::string claude_program(const Host& host) {
    std::string program = home_program(host, "claude");
    // The bare name leaves a missing program to show up when the child is started.
    return program.empty() ? std::string("claude") : program;
}

std::string codex_program(const Host& host) {
    if (std::string program = home_program(host, "codex"); !program.empty()) return program;
    // The fixed places are tried in their listed order, after the home folder and before the bare
    // name.
    for (const std::string& place : host.codex_places)
        if (is_regular_file(place)) return place;
    return "codex";
}

platform::Task<Discovery> discover_claude(CheckedRequest request, Host host) {
    using platform::ChildError;
    const auto deadline = std::chrono::steady_clock::now() + claude_deadline;
    // Members are initialised in order, so the program search reads the environment before it is
    // moved into the command. Swapping the two would make the search miss the home folder.
    platform::ChildCommand command{
        .program = claude_program(host),
        .arguments = {"agents", "--json", "--cwd", request.workspace},
        .environment = std::move(host.environment),
        .working_directory = request.workspace,
    };
    platform::ChildLimits limits{
        .standard_output = {.max_bytes = max_inventory_bytes, .keep = true},
        .standard_error = {.max_bytes = 0, .keep = false},
        .deadline = deadline,
    };
    auto started = platform::PipedChild::start(command, limits, {.input = false, .error = false});
    if (!started) {
        co_return std::unexpected(std::string(started.error() == ChildError::start
                                                  ? sentences::claude_not_found
                                                  : sentences::claude_output_unavailable));
    }
    platform::PipedChild child = std::move(*started);
    // Output is drained before waiting for the exit. In the other order, a child that fills the
    // pipe would block on writing while this side waits for it to end. Both steps share one
    // deadline.
    auto output = co_await child.read_to_end_async(deadline);
    if (!output) {
        co_return std::unexpected(std::string(output.error() == ChildError::timed_out
                                                  ? sentences::claude_timed_out
                                                  : sentences::claude_invalid));
    }
    auto status = co_await child.wait_async(deadline);
    if (!status) {
        co_return std::unexpected(std::string(status.error() == ChildError::timed_out
                                                  ? sentences::claude_timed_out
                                                  : sentences::claude_invalid));
    }
    // Output from a failed run is discarded even if it would parse.
    if (*status != 0) co_return std::unexpected(std::string(sentences::claude_failed));
    co_return parse_inventory(*output, request.workspace, request.name);
}

// Turns the printed array into an inventory. Structural faults reject everything, while entries
// outside the workspace or with another name are skipped.
Discovery parse_inventory(std::string_view bytes, const std::string& workspace,
                          const std::optional<std::string>& name) {
    if (bytes.size() > max_inventory_bytes) return invalid_inventory();
    // JSON allows exactly space, tab, line feed and carriage return after the value.
    auto tree = json::parse(bytes);
    if (!tree) return invalid_inventory();
    const json::Value::Array* entries = tree->array();
    if (!entries || entries->size() > max_entries) return invalid_inventory();

    std::unordered_set<std::string> seen_ids;
    std::vector<DiscoveredSession> sessions;
    for (const json::Value& element : *entries) {
        if (!element.object()) return invalid_inventory();
        auto entry = json::read_tree<Entry>(element);
        if (!entry) return invalid_inventory();
        // An entry may lack an id, and several may do so; only ids that are present must be valid
        // and distinct.
        if (entry->session_id) {
            if (!uuid::is_uuid_text(*entry->session_id)) return invalid_inventory();
            if (!seen_ids.insert(*entry->session_id).second) return invalid_inventory();
        }
        if (entry->kind != "background" && entry->kind != "interactive") return invalid_inventory();
        if (!entry->cwd.starts_with('/')) return invalid_inventory();
        auto folder = canonical_folder(entry->cwd);
        // The checks above have run by now, so a malformed entry is not hidden by lying in another
        // folder.
        if (!folder || !inside(*folder, workspace)) continue;
        // The match is exact, and an entry without a name never equals a requested one.
        if (name && entry->name != name) continue;
        // Live needs an id, a non-zero process id and a status of "idle" or "busy". An entry with
        // status "busy" but no pid is listed with that status and live false.
        const bool live = entry->session_id && entry->pid.value_or(0) != 0 &&
                          (entry->status == "idle" || entry->status == "busy");
        sessions.push_back(DiscoveredSession{
            .session_id = entry->session_id,
            .workspace = std::move(*folder),
            .name = entry->name,
            .kind = entry->kind,
            .live = live,
            .status = entry->status  ? *entry->status
                      : entry->state ? *entry->state
                                     : "unknown",
            .updated_at = std::nullopt,
        });
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const DiscoveredSession& a, const DiscoveredSession& b) {
                         // Entries without an id come first and keep their printed order among
                         // themselves; the rest follow in text order of their ids.
                         if (!a.session_id || !b.session_id) return !a.session_id && b.session_id;
                         return *a.session_id < *b.session_id;
                     });
    // The program prints its list in one piece, so there is no page limit that could cut it short.
    std::string resolution = resolve(name, sessions, false);
    return SessionInventory{.provider = Provider::claude_code,
                            .workspace = workspace,
                            .resolution = std::move(resolution),
                            .sessions = std::move(sessions),
                            .truncated = false};
}

platform::Task<Discovery> discover(torvi_bridge::agent::Sessions request, Host host) {
    // Both providers get the checked workspace, never the path as it was sent.
    auto checked = check(request);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (checked->provider == Provider::codex) {
        std::string workspace = std::move(checked->workspace);
        std::optional<std::string> name = std::move(checked->name);
        auto codex =
            co_await discover_codex(std::move(workspace), std::move(name), std::move(host));
        co_return codex;
    }
    CheckedRequest accepted = std::move(*checked);
    auto claude = co_await discover_claude(std::move(accepted), std::move(host));
    co_return claude;
}

// Takes a fresh copy of the environment for each request and leaves the work to the overload
// above, which accepts a host from its caller.
platform::Task<Discovery> discover(torvi_bridge::agent::Sessions request) {
    // Named locals around each co_await: g++ 12 mishandles temporaries inside co_await
    // expressions.
    Host host = Host::current();
    auto found = co_await discover(std::move(request), std::move(host));
    co_return found;
}

}  // namespace torvi::agent_sessions
