/*
 * Lists Codex sessions by running the program's app server as a child and exchanging JSON messages
 * with it, one per line. A first run goes through the proxy; if that fails for whatever reason, a
 * second run starts a server over standard input and output. Within a run, codex_reader owns the
 * child, exchange does the handshake and fetches pages, and codex_rpc pairs a request with its
 * reply. The raw thread records are collected first and then checked, filtered and sorted by
 * codex_inventory. A run shares one deadline across all its steps.
 */
#include "torvi/agent_sessions/codex.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "agent_sessions/session_name_limit.h"
#include "torvi/app/sentences.h"
#include "torvi/json/parse.h"
#include "torvi/text/rules.h"
#include "torvi/uuid/uuid.h"
#include "torvi/version.h"

namespace torvi::agent_sessions {
namespace {

using namespace std::chrono_literals;
using platform::ChildError;
using platform::PipedChild;
using torvi::json::last_member;

// Each limit covers a whole run, from before the start of the child to the finished inventory, and
// is not renewed per request.
constexpr auto proxy_deadline = 2s;
constexpr auto listen_deadline = 8s;
constexpr std::size_t max_lines = 64;
constexpr std::size_t max_line_bytes = 1'048'576;  // line feed included
constexpr std::size_t max_request_bytes = 4'194'304;
constexpr std::size_t max_page_threads = 50;
constexpr std::size_t max_cursor_bytes = 4096;
// With 50 threads a page, a listing holds at most 500 threads. One handshake request and ten pages
// make the eleven requests counted below.
constexpr int max_pages = 10;
// Eleven requests at their limit, so the line limits always speak first.
constexpr std::size_t max_output_bytes = 11 * max_request_bytes + max_line_bytes;

constexpr std::string_view notification = "{\"method\":\"initialized\"}\n";

std::unexpected<std::string> say(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Makes an absent member and an explicit null look the same to the checks that follow.
json::Value member_or_null(const json::Value& value, std::string_view key) {
    const json::Value* found = last_member(value, key);
    return found ? *found : json::Value(nullptr);
}

// The parsed tree can hold an integer in either a signed or an unsigned alternative, so both are
// tried. A value above 9223372036854775807 gives nullopt instead of wrapping to a negative time,
// and so does anything that is not an integer.
std::optional<std::int64_t> signed_integer(const json::Value& value) {
    if (const auto* negative = std::get_if<std::int64_t>(&value.data)) return *negative;
    if (const auto* positive = std::get_if<std::uint64_t>(&value.data)) {
        if (*positive <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*positive);
    }
    return std::nullopt;
}

std::string_view child_failure(ChildError error) {
    // The cases are spelled out without a default, so a compiler that warns about unhandled
    // enumerators points here when one is added.
    switch (error) {
        case ChildError::timed_out:
            return sentences::codex_timed_out;
        case ChildError::read:
            return sentences::codex_unreadable;
        case ChildError::output_limit:
        case ChildError::closed:
        case ChildError::start:
        case ChildError::input_pipe:
        case ChildError::output_pipe:
            break;
    }
    return sentences::codex_read_limit;
}

// A child that could not be started, or started without one of its pipes.
std::string_view start_failure(ChildError error) {
    switch (error) {
        case ChildError::input_pipe:
            return sentences::codex_input_unavailable;
        case ChildError::output_pipe:
            return sentences::codex_output_unavailable;
        case ChildError::timed_out:
            return sentences::codex_timed_out;
        case ChildError::start:
        case ChildError::read:
        case ChildError::output_limit:
        case ChildError::closed:
            break;
    }
    return sentences::codex_not_found;
}

std::string_view write_failure(ChildError error) {
    return error == ChildError::timed_out ? sentences::codex_timed_out
                                          : sentences::codex_reader_closed;
}

// The first page is asked for with a null cursor, later ones with the cursor from the page before.
// The other parameters stay the same, so the pages belong to one listing.
nlohmann::json list_params(const std::optional<std::string>& cursor) {
    return nlohmann::json{
        {"archived", false},
        {"cursor", cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr)},
        {"limit", max_page_threads},
        {"modelProviders", nlohmann::json::array()},
        {"sortKey", "updated_at"},
        {"sourceKinds", {"cli", "vscode", "exec", "appServer"}},
        {"useStateDbOnly", true},
    };
}

platform::Task<Discovery> exchange(PipedChild& child, std::string workspace,
                                   std::optional<std::string> name, bool proxy,
                                   PipedChild::TimePoint deadline) {
    nlohmann::json client_info{{"clientInfo",
                                {{"name", "torvi_session_discovery"},
                                 {"title", "Torvi session discovery"},
                                 {"version", torvi::version}}}};
    // Named locals around each co_await: g++ 12 mishandles temporaries inside co_await
    // expressions.
    std::string initialize = "initialize";
    auto initialized =
        co_await codex_rpc(child, 1, std::move(initialize), std::move(client_info), deadline);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    std::string initialized_line(notification);
    auto notified = co_await child.write_async(std::move(initialized_line), deadline);
    // The handshake must be complete, reply and notification both, before the first page is
    // requested.
    if (!notified) co_return say(write_failure(notified.error()));

    std::optional<std::string> cursor;
    std::unordered_set<std::string> seen_cursors;
    std::vector<ThreadSummary> summaries;
    bool truncated = false;
    for (int page = 1;; ++page) {
        std::string method = "thread/list";
        nlohmann::json params = list_params(cursor);
        // Id 1 belongs to the handshake, so page 1 uses id 2 and page 10 uses id 11. Distinct ids
        // keep a late reply from being taken for the answer to another request.
        auto result = co_await codex_rpc(child, static_cast<std::uint64_t>(page) + 1,
                                         std::move(method), std::move(params), deadline);
        if (!result) co_return std::unexpected(std::move(result.error()));
        auto read = codex_page(*result);
        if (!read) co_return std::unexpected(std::move(read.error()));
        for (ThreadSummary& thread : read->threads) summaries.push_back(std::move(thread));
        if (!read->next_cursor) break;
        // A cursor seen before would lead round the same pages again. This check precedes the page
        // limit, so a repeat on the tenth page is an error and not a truncated listing.
        if (!seen_cursors.insert(*read->next_cursor).second)
            co_return say(sentences::codex_repeated_page);
        cursor = std::move(read->next_cursor);
        // Reached only when the tenth page still names a next one. A listing that ends exactly on
        // page ten left the loop above and is not marked truncated.
        if (page == max_pages) {
            truncated = true;
            break;
        }
    }
    // Building the inventory resolves folders on disk and does not watch the clock, so the
    // deadline is tested once more afterwards.
    auto inventory = codex_inventory(summaries, workspace, name, proxy, truncated);
    if (std::chrono::steady_clock::now() >= deadline) co_return say(sentences::codex_timed_out);
    co_return inventory;
}

}  // namespace

std::optional<std::string> codex_request_line(std::uint64_t id, std::string_view method,
                                              const nlohmann::json& params) {
    const nlohmann::json request{{"id", id}, {"method", method}, {"params", params}};
    try {
        // Without an indent argument, dump writes no line breaks and escapes those inside strings.
        // The one line feed added here therefore ends the message.
        return request.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

// There are three outcomes: an error ends the request, an empty optional means the line is not the
// reply and the caller reads on, and a value is the result.
std::expected<std::optional<json::Value>, std::string> codex_reply(std::string_view line,
                                                                   std::uint64_t id) {
    auto value = json::parse(line);
    if (!value) return say(sentences::codex_invalid);
    const json::Value* reply_id = last_member(*value, "id");
    const auto* number = reply_id ? std::get_if<std::uint64_t>(&reply_id->data) : nullptr;
    // Notifications carry no id and are passed over here. An id sent as text, such as "2", does
    // not match the number 2 either.
    if (!number || *number != id) return std::optional<json::Value>{};
    const json::Value* result = last_member(*value, "result");
    // The id matched, so this is the answer, but it carries no result; a reply that reports an
    // error ends up here.
    if (!result) return say(sentences::codex_unsupported);
    // Wrapped explicitly so that a result of JSON null still counts as an answer and is not
    // mistaken for a line to skip.
    return std::optional<json::Value>(*result);
}

// Sends one request and reads lines until its reply arrives. The arguments that must outlive a
// suspension are taken by value, while the child is a reference and must stay alive in the caller
// until the task ends.
platform::Task<std::expected<json::Value, std::string>> codex_rpc(PipedChild& child,
                                                                  std::uint64_t id,
                                                                  std::string method,
                                                                  nlohmann::json params,
                                                                  PipedChild::TimePoint deadline) {
    auto line = codex_request_line(id, method, params);
    if (!line) co_return say(sentences::codex_not_encoded);
    std::string request = std::move(*line);
    auto written = co_await child.write_async(std::move(request), deadline);
    if (!written) co_return say(write_failure(written.error()));

    std::size_t total = 0;
    // Bounds how much unrelated output is tolerated: if the reply is not among the first 64 lines,
    // the request fails even with time left.
    for (std::size_t count = 0; count < max_lines; ++count) {
        auto read = co_await child.read_line_async(max_line_bytes - 1, deadline);
        if (!read) co_return say(child_failure(read.error()));
        // The added one counts the line feed, so even empty lines use up the byte budget.
        total += read->size() + 1;
        if (total > max_request_bytes) co_return say(sentences::codex_read_limit);
        auto reply = codex_reply(*read, id);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (*reply) co_return std::move(**reply);
    }
    co_return say(sentences::codex_incomplete);
}

// Checks the shape of one page and copies the members of interest unjudged; codex_inventory
// decides later what makes a thread valid.
std::expected<ThreadPage, std::string> codex_page(const json::Value& result) {
    const json::Value* data = last_member(result, "data");
    const json::Value::Array* threads = data ? data->array() : nullptr;
    // A page longer than the limit that was asked for is treated as malformed.
    if (!threads || threads->size() > max_page_threads) return say(sentences::codex_invalid_page);
    ThreadPage page;
    for (const json::Value& thread : *threads) {
        page.threads.push_back(ThreadSummary{
            .id = member_or_null(thread, "id"),
            .cwd = member_or_null(thread, "cwd"),
            .name = member_or_null(thread, "name"),
            .status = member_or_null(thread, "status"),
            .updated_at = member_or_null(thread, "updatedAt"),
        });
    }
    const json::Value* cursor = last_member(result, "nextCursor");
    // A missing or null cursor marks the last page. An empty string does not: it is refused below
    // along with text over 4096 bytes.
    if (!cursor || cursor->is_null()) return page;
    const std::string* text = cursor->string();
    if (!text || text->empty() || text->size() > max_cursor_bytes)
        return say(sentences::codex_invalid_cursor);
    page.next_cursor = *text;
    return page;
}

// Turns the collected threads into the final inventory. Malformed identities or folders fail the
// whole listing, while threads that merely do not belong to the request are left out. The
// workspace must already be canonical, as it is compared with resolved folders.
Discovery codex_inventory(const std::vector<ThreadSummary>& summaries, const std::string& workspace,
                          const std::optional<std::string>& name, bool proxy, bool truncated) {
    std::unordered_set<std::string> seen_ids;
    std::vector<DiscoveredSession> sessions;
    for (const ThreadSummary& thread : summaries) {
        const std::string* id = thread.id.string();
        // Identities are checked before the filters, so a bad or repeated id fails the listing
        // even when its thread lies in another folder.
        if (!id || !uuid::is_uuid_text(*id)) return say(sentences::codex_invalid_identity);
        if (!seen_ids.insert(*id).second) return say(sentences::codex_duplicate_identity);
        const std::string* cwd = thread.cwd.string();
        if (!cwd) return say(sentences::codex_no_folder);
        if (!cwd->starts_with('/')) return say(sentences::codex_invalid_folder);

        auto folder = canonical_folder(*cwd);
        // A folder that can no longer be resolved, for instance because it was deleted, drops its
        // thread without an error.
        if (!folder || !inside(*folder, workspace)) continue;
        std::optional<std::string> thread_name;
        // A name that is too long or not a single line is treated as absent. The thread stays in
        // an unfiltered listing but cannot match a requested name.
        if (const std::string* sent = thread.name.string();
            sent && text::single_line(*sent, max_name_bytes))
            thread_name = *sent;
        if (name && thread_name != name) continue;

        const json::Value* type = last_member(thread.status, "type");
        const std::string word = type && type->string() ? *type->string() : "unknown";
        // A status counts as live only when it came through the proxy. An "idle" thread gives live
        // and "idle" there, but in a listen run it gives not live and "recent".
        const bool live = proxy && (word == "idle" || word == "active");
        sessions.push_back(DiscoveredSession{
            .session_id = *id,
            .workspace = std::move(*folder),
            .name = std::move(thread_name),
            .kind = "interactive",
            .live = live,
            .status = !live              ? "recent"
                      : word == "active" ? "busy"
                                         : "idle",
            .updated_at = signed_integer(thread.updated_at),
        });
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const DiscoveredSession& a, const DiscoveredSession& b) {
                         // Live sessions come first, then newer before older, with undated ones
                         // last in each group. Times 10, none and 20 become 20, 10, none. Two
                         // undated sessions compare equal and keep their order, which also keeps
                         // the comparison valid for the sort.
                         if (a.live != b.live) return a.live;
                         if (!a.updated_at || !b.updated_at)
                             return a.updated_at.has_value() && !b.updated_at;
                         return *a.updated_at > *b.updated_at;
                     });
    // Worked out before the sessions are moved into the result.
    std::string resolution = resolve(name, sessions, truncated);
    return SessionInventory{.provider = Provider::codex,
                            .workspace = workspace,
                            .resolution = std::move(resolution),
                            .sessions = std::move(sessions),
                            .truncated = truncated};
}

platform::Task<Discovery> codex_reader(std::string program, std::string workspace,
                                       std::optional<std::string> name, bool proxy, Host host) {
    // Taken before the start, so a slow start uses up part of the same time.
    const auto deadline =
        std::chrono::steady_clock::now() + (proxy ? proxy_deadline : listen_deadline);
    // The workspace is copied here, because it is handed on to exchange afterwards.
    platform::ChildCommand command{
        .program = std::move(program),
        .arguments = proxy ? std::vector<std::string>{"app-server", "proxy"}
                           : std::vector<std::string>{"app-server", "--listen", "stdio://"},
        .environment = std::move(host.environment),
        .working_directory = workspace,
    };
    platform::ChildLimits limits{
        .standard_output = {.max_bytes = max_output_bytes, .keep = true},
        .standard_error = {.max_bytes = 0, .keep = false},
        .deadline = deadline,
    };
    auto started = PipedChild::start(command, limits, {.input = true, .error = false});
    if (!started) co_return say(start_failure(started.error()));
    PipedChild child = std::move(*started);
    // The result is held back until the child has been stopped, so success and failure both pass
    // through the same ending. The child lives in this frame because exchange refers to it.
    auto result = co_await exchange(child, std::move(workspace), std::move(name), proxy, deadline);
    // The kill reaches the program's own children too; its outcome changes nothing.
    auto stopped = co_await child.finish_async();
    (void)stopped;
    co_return result;
}

platform::Task<Discovery> discover_codex(std::string workspace, std::optional<std::string> name,
                                         Host host) {
    const std::string program = codex_program(host);
    // The first run gets copies, since a second run still needs the original values.
    std::string proxy_program = program;
    std::string proxy_workspace = workspace;
    std::optional<std::string> proxy_name = name;
    Host proxy_host = host;
    auto proxied = co_await codex_reader(std::move(proxy_program), std::move(proxy_workspace),
                                         std::move(proxy_name), true, std::move(proxy_host));
    // Any successful reply is final, even an inventory without sessions. When the proxy run fails
    // its error is dropped, and the caller sees the outcome of the second run. The two deadlines
    // together allow about 10 seconds.
    if (proxied) co_return proxied;
    std::string listen_program = program;
    auto listened = co_await codex_reader(std::move(listen_program), std::move(workspace),
                                          std::move(name), false, std::move(host));
    co_return listened;
}

}  // namespace torvi::agent_sessions
