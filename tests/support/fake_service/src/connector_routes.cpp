/*
 * Answers the agent connector's requests from maps of bindings and deliveries held in memory. A
 * seed fills the maps; bind() then moves a task or group on to its next generation, and the other
 * routes compare the generation a request names with the stored one. A mismatch gets 409 with
 * "stale_generation", an unknown delivery or feedback binding 404. What a request leaves behind
 * (sessions, receipts, group feedback) is appended to JSON arrays in the order it came.
 */
#include "connector_routes.h"

#include "json_lookups.h"
#include "paths.h"
#include "random_ids.h"
#include "torvi/platform/web_url.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

// The decoded value of a query parameter, or none.
std::optional<std::string> parameter(const RecordedRequest& request, std::string_view name) {
    // Reads the raw target, since a recorded request keeps its query undecoded. The first pair
    // with the name wins. The name is compared as it was sent and the value alone is decoded,
    // after the split, so an encoded "&" or "=" inside a value does not cut it.
    const std::size_t mark = request.target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(request.target).substr(mark + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        // Without an "=" the substr gives the whole pair, so the second test is what turns
        // "?generation" into none, while "?generation=" gives an empty value.
        if (pair.substr(0, equals) == name && equals != std::string_view::npos)
            return platform::percent_decode(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// For a generation that is not the current one; the client has to learn of the newer binding
// before it tries again.
Reply stale() { return Reply::json(409, R"({"code":"stale_generation"})"); }
Reply unknown() { return Reply::json(404, R"({"code":"not_found"})"); }

}  // namespace

void FakeConnector::seed(const json& seed) {
    // The seed's task bindings are the current ones, so that a connector binding on top of one
    // names its generation.
    for (const json& row : seed.value("bindings", json::array())) {
        Binding binding{row.value("id", ""),
                        row.value("task_id", ""),
                        row.value("session_id", ""),
                        row.value("generation", std::int64_t{1}),
                        1,
                        row.value("active", true),
                        row.value("worktree_ids", json::array())};
        // The pair holds the generation too, so a later generation under the same id still counts
        // as not yet shown.
        shown_bindings.insert({binding.id, binding.generation});
        // Keyed by task: of two rows for one task the later one stays.
        task_bindings[binding.owner] = binding;
    }
    for (const json& row : seed.value("group_bindings", json::array())) attach_group_binding(row);
    // A row without a generation counts as delivered under generation 1, the same default the
    // bindings take.
    for (const json& row : seed.value("deliveries", json::array()))
        deliveries[row.value("id", "")] = row.value("binding_generation", std::int64_t{1});
    for (const json& row : seed.value("group_deliveries", json::array()))
        group_deliveries[row.value("id", "")] = row.value("binding_generation", std::int64_t{1});
}

void FakeConnector::attach_group_binding(const json& row) {
    Binding binding{row.value("id", ""),          row.value("group_id", ""),
                    row.value("session_id", ""),  row.value("generation", std::int64_t{1}),
                    row.value("plan_version", std::int64_t{1}), row.value("active", true),
                    row.value("worktree_ids", json::array())};
    // Its rows are the seed's or come with its own event: nothing for "/_fake/link" to show.
    shown_bindings.insert({binding.id, binding.generation});
    // Replaces the group's binding whole, so feedback that names the replaced id finds nothing
    // unless the row kept that id.
    group_bindings[binding.owner] = binding;
}

Reply FakeConnector::register_session(const RecordedRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    // With exceptions turned off a malformed body parses to a discarded value, which is no object
    // either, so both cases end here.
    if (!body.is_object()) return Reply::json(422, R"({"code":"invalid_command"})");
    body["session_id"] = random_uuid();
    // A registration without the header is kept with an empty text, so each session made here has
    // an entry.
    session_authorizations[body["session_id"].get<std::string>()] =
        request.header("Authorization").value_or("");
    sessions.push_back(body);
    return Reply::json(201, json{{"session_id", body["session_id"]}}.dump());
}

Reply FakeConnector::bind(bool group, const RecordedRequest& request) {
    // ".../tasks/{t}/bindings" or ".../groups/{g}/bindings"
    const std::string owner = segment(request, 4);
    const json body = json::parse(request.body, nullptr, false);
    auto& bindings = group ? group_bindings : task_bindings;
    // The current generation is 0 for an owner without a binding. A first bind therefore expects 0
    // and makes generation 1; the next expects 1 and makes 2; repeating the one that expected 1 is
    // then stale.
    auto found = bindings.find(owner);
    const std::int64_t current = found == bindings.end() ? 0 : found->second.generation;
    if (optional_integer(body, "expected_generation") != current) return stale();
    // A task keeps its binding's id from one generation to the next, so that the new generation
    // takes the old one's place rather than leaving it behind inactive.
    const std::string id = !group && found != bindings.end() ? found->second.id : random_uuid();
    Binding binding{id,
                    owner,
                    body.value("session_id", ""),
                    current + 1,
                    1,
                    true,
                    body.value("worktree_ids", json::array())};
    // The old binding is overwritten, not kept as inactive. For a group the id is new as well, so
    // feedback under the old id gets 404 rather than 409.
    bindings[owner] = binding;
    return Reply::json(201, json{{"binding_id", binding.id}, {"generation", binding.generation}}
                                .dump());
}

Reply FakeConnector::receipt(bool group, const RecordedRequest& request) {
    const std::string delivery = segment(request, 4);
    auto& known = group ? group_deliveries : deliveries;
    auto found = known.find(delivery);
    if (found == known.end()) return unknown();
    const json body = json::parse(request.body, nullptr, false);
    // The receipt has to name the generation the delivery was made under, which stays as it was
    // even when the binding has since moved on.
    if (optional_integer(body, "binding_generation") != found->second) return stale();
    receipts.push_back({{"delivery_id", delivery}, {"group", group}, {"body", body}});
    return Reply::json(200, json{{"delivery_id", delivery}, {"state", body.value("state", "")}}
                                .dump());
}

Reply FakeConnector::feedback(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string binding_id = body.is_object() ? body.value("binding_id", "") : "";
    const Binding* binding = nullptr;
    // The map is keyed by group while the body names a binding, hence the search through the
    // values.
    for (const auto& [group, candidate] : group_bindings)
        if (candidate.id == binding_id) binding = &candidate;
    if (!binding) return unknown();
    // The binding is known here, so an old generation or an inactive binding is a conflict and not
    // a missing object.
    if (optional_integer(body, "binding_generation") != binding->generation || !binding->active)
        return stale();
    json message = {{"feedback_id", random_uuid()},
                    {"group_id", body.value("group_id", json())},
                    {"binding_id", binding_id},
                    {"body", body.value("body", json())},
                    {"plan_version", body.value("plan_version", json())},
                    {"version", 1}};
    group_feedback.push_back(message);
    return Reply::json(201, message.dump());
}

Reply FakeConnector::context(const RecordedRequest& request) const {
    const std::string group = segment(request, 4);
    auto found = group_bindings.find(group);
    const auto binding_id = parameter(request, "binding_id");
    const auto generation = parameter(request, "generation");
    // A missing parameter is an empty optional and so differs from any stored value. An unknown
    // group, an inactive binding and a wrong id all get the same 409. The generation is compared
    // as text: "02" does not match 2.
    if (found == group_bindings.end() || !found->second.active || binding_id != found->second.id ||
        generation != std::to_string(found->second.generation))
        return stale();
    return Reply::json(200, json{{"group_id", group},
                                 {"binding_id", found->second.id},
                                 {"generation", found->second.generation},
                                 {"tasks", json::array()},
                                 {"next_after_task_id", nullptr}}
                                .dump());
}

// The id stays and the generation grows, say from 1 to 2, so a client still naming 1 gets 409 from
// feedback() and context(). An unknown id changes nothing.
void FakeConnector::bump_group_binding(const std::string& binding_id) {
    for (auto& [group, binding] : group_bindings)
        if (binding.id == binding_id) ++binding.generation;
}

}  // namespace torvi::testing
