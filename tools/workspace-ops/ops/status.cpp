// "status" {"word", "error" (optional)}: sets the connection status and its error text, as
// authentication and the sync worker do (null); lets a probe run act on a connection.
#include "registry.h"

namespace torvi::workspace_ops::status {
namespace {

Outcome status(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    auto word = arguments.find("word");
    auto error = arguments.find("error");
    if (word == arguments.end() || !word->is_string() ||
        (error != arguments.end() && !error->is_string()))
        return std::unexpected(std::string(kBadArguments));
    coordinator.status(word->get_ref<const std::string&>(),
                       error == arguments.end()
                           ? std::nullopt
                           : std::optional<std::string_view>(error->get_ref<const std::string&>()));
    return std::string("null");
}

const Register registered("status", &status);

}  // namespace
}  // namespace torvi::workspace_ops::status
