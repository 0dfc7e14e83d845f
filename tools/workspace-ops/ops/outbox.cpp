// The comment outbox: "add_feedback" {"task_id", "body", "operation_id" (optional)} (the view
// in its text form) and "flush" (null).
#include "registry.h"
#include "torvi_client/client_view.h"

namespace torvi::workspace_ops::outbox {
namespace {

// Returns a pointer into the JSON, not a copy, so it is valid only while arguments lives
// unchanged. Null stands for both a missing member and one that is not text.
const std::string* text_argument(const nlohmann::json& arguments, const char* name) {
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

Outcome add_feedback(const torvi_client::Coordinator& coordinator,
                     const nlohmann::json& arguments) {
    const std::string* task_id = text_argument(arguments, "task_id");
    const std::string* body = text_argument(arguments, "body");
    const std::string* operation_id = text_argument(arguments, "operation_id");
    // The contains check separates the two meanings of a null pointer: an absent operation_id is
    // allowed, while one given as 5 or as null is refused.
    if (!task_id || !body || (arguments.contains("operation_id") && !operation_id))
        return std::unexpected(std::string(kBadArguments));
    auto view = coordinator.add_feedback(
        *task_id, *body, operation_id ? std::optional<std::string>(*operation_id) : std::nullopt);
    if (!view) return std::unexpected(view.error().sentence());
    // The first dereference opens the expected result, the second reaches the view it points to.
    return torvi_client::view_text(**view);
}

// Blocks until the coordinator's flush has ended, so null is answered only after it succeeded.
Outcome flush(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    auto flushed = runtime().block_on(coordinator.flush());
    if (!flushed) return std::unexpected(flushed.error().sentence());
    return std::string("null");
}

const Register added("add_feedback", &add_feedback);
const Register flushed("flush", &flush);

}  // namespace
}  // namespace torvi::workspace_ops::outbox
