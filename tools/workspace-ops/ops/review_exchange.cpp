// The review exchange: "review_post" {"path", "key"?, "body"}, the body read as a review query
// for "reviews/query" and as a review command otherwise, and sent as read. Answers {"ok": the
// reply} or {"error": sentence, "code": code or null, "rejected": flag}.
#include <optional>
#include <string>

#include "registry.h"
#include "torvi/json/record.h"
#include "torvi_client/reviews/service.h"

namespace torvi::workspace_ops::review_exchange {
namespace {

nlohmann::json bad_arguments() { return {{"error", kBadArguments}}; }

nlohmann::json review_post(const torvi_client::Coordinator& coordinator,
                           const nlohmann::json& arguments) {
    auto path = arguments.find("path");
    auto body = arguments.find("body");
    if (path == arguments.end() || !path->is_string() || body == arguments.end())
        return bad_arguments();
    std::optional<std::string> key;
    if (auto given = arguments.find("key"); given != arguments.end() && !given->is_null()) {
        if (!given->is_string()) return bad_arguments();
        key = given->get<std::string>();
    }
    torvi_client::reviews::ReviewRequest request;
    if (path->get_ref<const std::string&>() == torvi_client::reviews::kQueryPath) {
        auto query = json::read_value<torvi_tasks::reviews::ReviewQuery>(*body);
        if (!query) return bad_arguments();
        request = std::move(*query);
    } else {
        auto command = json::read_value<torvi_tasks::reviews::ReviewMutation>(*body);
        if (!command) return bad_arguments();
        request = std::move(*command);
    }
    auto reply = runtime().block_on(
        coordinator.review_post(path->get<std::string>(), std::move(key), std::move(request)));
    if (reply) return {{"ok", std::move(*reply)}};
    nlohmann::json line = nlohmann::json::object();
    line["error"] = reply.error().message;
    line["code"] = reply.error().code ? nlohmann::json(*reply.error().code)
                                        : nlohmann::json(nullptr);
    line["rejected"] = reply.error().rejected;
    return line;
}

const RegisterLine post("review_post", &review_post);

}  // namespace
}  // namespace torvi::workspace_ops::review_exchange
