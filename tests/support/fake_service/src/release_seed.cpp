/*
 * Fills the release model from seed data by building the same JSON commands a device would post
 * and running them through `FakeReleases::command`. Seeded releases therefore meet the same
 * checks, sequence numbers and limits as posted ones. For each entry the import comes first, since
 * it yields the release id, then the further plans, then the comments. A refused step throws and
 * leaves the steps before it in place.
 */
#include <stdexcept>

#include "json_lookups.h"
#include "releases.h"

namespace torvi::testing {

using nlohmann::json;

namespace {

// One command as its author's device sends it; a refusal is a seed of the wrong shape.
json apply(FakeReleases& releases, const FakeReleases::Context& context, const json& command) {
    RecordedRequest request;
    request.method = "POST";
    request.body = command.dump();
    const Reply reply = releases.command(context, request);
    // An import answered with 200 "existing" passes too, so an entry that repeats an earlier
    // source and content adds its plans and comments to that release.
    if (reply.status >= 300)
        throw std::invalid_argument("a seeded release is refused: " + reply.body);
    return json::parse(reply.body);
}

}  // namespace

void FakeReleases::seed(const Context& context, const json& seeded) {
    if (!seeded.is_array()) throw std::invalid_argument("releases is not an array");
    for (const json& entry : seeded) {
        if (!entry.is_object()) throw std::invalid_argument("a release is not an object");
        const std::string creator = text_of(entry, "creator_user_id");
        // Only the user differs from the caller's context; the task rows and the clock are the
        // same objects.
        const Context by_creator{context.workspace_id, creator.empty() ? context.user_id : creator,
                                 context.tasks, context.clock};
        json import = {{"kind", "import_plan"},
                       {"source_namespace", entry.value("source_namespace", json("demo"))},
                       {"source_key", entry.value("source_key", json())},
                       {"name", entry.value("name", json())},
                       {"purpose", entry.value("purpose", json(""))},
                       {"task_ids", entry.value("task_ids", json::array())}};
        const std::string id = apply(*this, by_creator, import)["release_id"];
        for (const json& plan : entry.value("plans", json::array())) {
            json update = {{"kind", "update_plan"},
                           {"release_id", id},
                           {"expected_version", find_plan_version(id)},
                           {"name", plan.value("name", import["name"])},
                           {"purpose", plan.value("purpose", import["purpose"])},
                           {"changes", plan.value("changes", json::array())}};
            apply(*this, by_creator, update);
        }
        for (const json& comment : entry.value("comments", json::array())) {
            const std::string author = text_of(comment, "author_user_id");
            const Context by_author{context.workspace_id, author.empty() ? context.user_id : author,
                                    context.tasks, context.clock};
            json command = {{"kind", "comment"},
                            {"release_id", id},
                            {"plan_version", find_plan_version(id)},
                            {"task_id", comment.value("task_id", json(nullptr))},
                            {"task_version", comment.value("task_version", json(nullptr))},
                            {"body", comment.value("body", json(""))}};
            apply(*this, by_author, command);
        }
    }
}

std::int64_t FakeReleases::find_plan_version(const std::string& release_id) const {
    // `back` needs no check for an empty list, as an import stores version 1 before the release
    // joins `releases`.
    for (const Release& release : releases)
        if (release.id == release_id) return release.plans.back()["version"].get<std::int64_t>();
    return 0;
}

}  // namespace torvi::testing
