// Task imports: "import_tasks" {"request", "repository_bindings"}, "retry_import"
// {"import_id"}, "task_imports", "preview_import" {"request"} and "validate_import_mapping"
// {"request", "repository_bindings"} (null when the mapping holds).
#include <string>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi_client/imports/journal.h"
#include "torvi_tasks/import_request.h"

namespace torvi::workspace_ops::imports {
namespace {

using torvi_client::imports::Bindings;
using torvi_tasks::ImportRequest;

// The line's batch, and its bindings when `with_bindings`; false when either does not read.
bool read_batch(const nlohmann::json& arguments, bool with_bindings, ImportRequest& request,
                Bindings& bindings) {
    // The outputs are filled as each part is read. When the request reads but the bindings do not,
    // request has already been replaced although the result is false, so callers must drop both on
    // false, as all three here do.
    auto given = arguments.find("request");
    if (given == arguments.end()) return false;
    auto read = json::read_value<ImportRequest>(*given);
    if (!read) return false;
    request = std::move(*read);
    // Without bindings the work ends here, so a repository_bindings member on a preview line is
    // not looked at, even if it is malformed.
    if (!with_bindings) return true;
    auto listed = arguments.find("repository_bindings");
    if (listed == arguments.end()) return false;
    auto read_bindings = json::read_value<Bindings>(*listed);
    if (!read_bindings) return false;
    bindings = std::move(*read_bindings);
    return true;
}

// Both members are required. They are moved into the coordinator's call, so neither local may be
// used after it.
Outcome import_tasks(const torvi_client::Coordinator& coordinator,
                     const nlohmann::json& arguments) {
    ImportRequest request;
    Bindings bindings;
    if (!read_batch(arguments, true, request, bindings)) return bad_arguments();
    return answer(runtime().block_on(
        coordinator.import_tasks(std::move(request), std::move(bindings))));
}

// Needs only the id: no request or bindings are read from the line, so the retry cannot be given a
// changed batch.
Outcome retry_import(const torvi_client::Coordinator& coordinator,
                     const nlohmann::json& arguments) {
    auto import_id = text(arguments, "import_id");
    if (!import_id) return bad_arguments();
    return answer(runtime().block_on(coordinator.retry_import(std::move(*import_id))));
}

// Takes no arguments, so whatever the line carries is ignored, and the result is available without
// blocking.
Outcome task_imports(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    return answer(coordinator.task_imports());
}

Outcome preview_import(const torvi_client::Coordinator& coordinator,
                       const nlohmann::json& arguments) {
    ImportRequest request;
    // Only fills read_batch's reference parameter; with the flag false it stays
    // default-constructed.
    Bindings unused;
    if (!read_batch(arguments, false, request, unused)) return bad_arguments();
    return answer(runtime().block_on(coordinator.preview_import(std::move(request))));
}

// Reads the same two members as import_tasks, so one line's arguments can be checked here and then
// imported. The check runs without block_on, and a mapping that does not hold is answered as an
// error sentence, not as a value.
Outcome validate_import_mapping(const torvi_client::Coordinator& coordinator,
                                const nlohmann::json& arguments) {
    ImportRequest request;
    Bindings bindings;
    if (!read_batch(arguments, true, request, bindings)) return bad_arguments();
    auto checked = coordinator.validate_import_mapping(request, bindings);
    if (!checked) return std::unexpected(checked.error().sentence());
    return std::string("null");
}

// Each handler becomes reachable under the quoted name through its constant's constructor. A new
// import op needs both a handler and an entry here.
const Register importing("import_tasks", &import_tasks);
const Register retry("retry_import", &retry_import);
const Register listing("task_imports", &task_imports);
const Register preview("preview_import", &preview_import);
const Register mapping("validate_import_mapping", &validate_import_mapping);

}  // namespace
}  // namespace torvi::workspace_ops::imports
