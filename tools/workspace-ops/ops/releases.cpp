// Release changes and queries: "mutate_release" {"request", "operation_id"?},
// "retry_release_operation" {"operation_id"}, "preview_release" {"request"}, "release_query"
// {"query"}, "release_operations", "release_operation" {"operation_id"} and
// "release_operations_page" {"before"?, "release_id"?}.
#include <cstdint>
#include <optional>
#include <string>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi::workspace_ops::releases {
namespace {

using torvi_tasks::releases::ReleaseMutation;
using torvi_tasks::releases::ReleaseQuery;

// Two forms of bad input are told apart from a failed change: a wrong member or an unreadable
// request is refused before the coordinator is called, while its own errors come back through
// answer.
Outcome mutate_release(const torvi_client::Coordinator& coordinator,
                       const nlohmann::json& arguments) {
    auto request = arguments.find("request");
    std::optional<std::string> identity;
    // The identity is filled through the reference, and a false result refuses the line. The order
    // of the test matters too: request is dereferenced further down, so the end check has to come
    // first.
    if (request == arguments.end() || !optional_text(arguments, "operation_id", identity))
        return bad_arguments();
    auto mutation = json::read_value<ReleaseMutation>(*request);
    if (!mutation) return bad_arguments();
    return answer(runtime().block_on(
        coordinator.mutate_release_with_operation_id(std::move(*mutation), identity)));
}

// Sends only the saved operation's id. The request itself is not read again, so a request member
// on the line has no effect.
Outcome retry_release_operation(const torvi_client::Coordinator& coordinator,
                                const nlohmann::json& arguments) {
    auto operation_id = arguments.find("operation_id");
    if (operation_id == arguments.end() || !operation_id->is_string()) return bad_arguments();
    return answer(runtime().block_on(
        coordinator.retry_release_operation(operation_id->get<std::string>())));
}

// Reads the same ReleaseMutation as mutate_release, so one request can be previewed and then sent
// unchanged. An operation_id on the line is ignored here, as a preview passes no identity on.
Outcome preview_release(const torvi_client::Coordinator& coordinator,
                        const nlohmann::json& arguments) {
    auto request = arguments.find("request");
    if (request == arguments.end()) return bad_arguments();
    auto mutation = json::read_value<ReleaseMutation>(*request);
    if (!mutation) return bad_arguments();
    return answer(runtime().block_on(coordinator.preview_release(std::move(*mutation))));
}

// A missing query and one that does not read as a ReleaseQuery are both bad arguments; there is no
// default query.
Outcome release_query(const torvi_client::Coordinator& coordinator,
                      const nlohmann::json& arguments) {
    auto query = arguments.find("query");
    if (query == arguments.end()) return bad_arguments();
    auto read = json::read_value<ReleaseQuery>(*query);
    if (!read) return bad_arguments();
    return answer(runtime().block_on(coordinator.release_query(std::move(*read))));
}

// Lists the operations without reading any argument. release_operations_page is the variant that
// can be narrowed.
Outcome release_operations(const torvi_client::Coordinator& coordinator,
                           const nlohmann::json&) {
    return answer(coordinator.release_operations());
}

// Looks up one operation and returns directly, whereas retry_release_operation takes the same
// member but has to wait for asynchronous work.
Outcome release_operation(const torvi_client::Coordinator& coordinator,
                          const nlohmann::json& arguments) {
    auto operation_id = arguments.find("operation_id");
    if (operation_id == arguments.end() || !operation_id->is_string()) return bad_arguments();
    return answer(coordinator.release_operation(operation_id->get<std::string>()));
}

// Both members may be left out, and each then reaches the coordinator as an empty optional. They
// are independent, so a line can give either one, both or none.
Outcome release_operations_page(const torvi_client::Coordinator& coordinator,
                                const nlohmann::json& arguments) {
    std::optional<std::int64_t> before;
    // Null counts as absent. The number 12 is passed on as 12, while the text "12" and the
    // fraction 3.5 are refused, since neither is stored as a JSON integer.
    if (auto given = arguments.find("before"); given != arguments.end() && !given->is_null()) {
        if (!given->is_number_integer()) return bad_arguments();
        before = given->get<std::int64_t>();
    }
    std::optional<std::string> release_id;
    if (!optional_text(arguments, "release_id", release_id)) return bad_arguments();
    // The view points into release_id's text and copies nothing, so release_id must outlive the
    // call. Declaring it inside a narrower scope would leave the view dangling.
    std::optional<std::string_view> release;
    if (release_id) release = *release_id;
    return answer(coordinator.release_operations_page(before, release));
}

// The constants bind the names used on a line to the handlers above. Several have generic names
// such as query and one, which is possible because the unnamed namespace keeps them local to this
// file.
const Register mutate("mutate_release", &mutate_release);
const Register retry("retry_release_operation", &retry_release_operation);
const Register preview("preview_release", &preview_release);
const Register query("release_query", &release_query);
const Register listing("release_operations", &release_operations);
const Register one("release_operation", &release_operation);
const Register page("release_operations_page", &release_operations_page);

}  // namespace
}  // namespace torvi::workspace_ops::releases
