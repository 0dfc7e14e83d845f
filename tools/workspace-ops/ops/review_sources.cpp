// The publication sources: "review_sources" (the list), "save_review_source"
// {"source"} (the source as saved) and "remove_review_source" {"id"} (null),
// each source in its value form.
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/review_source.h"

namespace torvi::workspace_ops::review_sources {
namespace {

using torvi_client::reviews::ReviewSource;

Outcome list(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    auto sources = coordinator.review_sources();
    if (!sources) return std::unexpected(sources.error().sentence());
    // Starts as an array because a default json value is null: with no sources the answer is "[]",
    // not "null".
    nlohmann::json values = nlohmann::json::array();
    for (const ReviewSource& source : *sources) values.push_back(json::to_value(source));
    return json::dump(values);
}

// A missing "source" and one that its record reader refuses give the same kBadArguments, before
// the coordinator is called. Only a failure of the save itself answers with the coordinator's own
// sentence.
Outcome save(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    if (!arguments.contains("source")) return std::unexpected(std::string(kBadArguments));
    auto source = json::read_value<ReviewSource>(arguments.at("source"));
    if (!source) return std::unexpected(std::string(kBadArguments));
    auto saved = coordinator.save_review_source(std::move(*source));
    if (!saved) return std::unexpected(saved.error().sentence());
    return json::value_text(*saved);
}

Outcome remove(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    // The order matters: at() throws on a missing key and get_ref throws on a value that is not a
    // string, so both are ruled out before the call below.
    if (!arguments.contains("id") || !arguments.at("id").is_string())
        return std::unexpected(std::string(kBadArguments));
    auto removed =
        coordinator.remove_review_source(arguments.at("id").get_ref<const std::string&>());
    if (!removed) return std::unexpected(removed.error().sentence());
    // The JSON text null, since an op's success must still be JSON and a removal has nothing to
    // return.
    return std::string("null");
}

const Register listed("review_sources", &list);
const Register saved("save_review_source", &save);
const Register removed("remove_review_source", &remove);

}  // namespace
}  // namespace torvi::workspace_ops::review_sources
