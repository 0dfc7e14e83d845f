/*
 * Carries a control request from its JSON form to a finished response. handle reads the operation,
 * spawns run_operation as a separate task and waits on a one-shot channel; that task calls
 * execute, which checks the operation, puts its identifiers in canonical form and picks a row
 * function by operation name. The row moves the payload into one of the Routes and turns the
 * answer into an Outcome, either JSON or an error sentence. The entries table drives both this
 * dispatch and the capability list of capability_operations. Canonical spelling has to come before
 * the row runs, because rows empty the payload as they go.
 */
#include "torvi/shell/control.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "torvi/control/sentences.h"
#include "torvi/platform/oneshot.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/attachments.h"
#include "torvi/shell/releases.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/shell/reviews/publication.h"
#include "torvi/shell/sentences.h"
#include "torvi/shell/tasks.h"
#include "torvi/uuid/uuid.h"

namespace torvi::shell::control {

namespace {

using N = agent::OperationName;
using nlohmann::json;
using platform::Task;

// What a row function needs besides the operation itself. It holds references and is handed to
// coroutines by reference, so execute keeps it in its own frame until the row's task has finished.
struct Context {
    DesktopState& state;
    AppHandle app;
    const Routes& routes;
    Withdrawal withdrawal;
};

Outcome refused(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Reads a route's text answer as JSON. An error passes through with its sentence unchanged, while
// text that does not parse, the empty text included, becomes the not_encoded refusal instead of an
// exception. A bare null is valid JSON and counts as success.
Outcome from_text(TextAnswer answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    try {
        return json::parse(*answer);
    } catch (const std::exception&) {
        return refused(sentences::not_encoded);
    }
}

// For routes that answer with a typed record: the error sentence passes through, and a record is
// converted to JSON by value().
template <class T>
Outcome from_record(std::expected<T, std::string> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return value(*answer);
}

// Success replaces the route's text with a fixed object, so the text is neither parsed nor checked
// here.
Outcome removed(TextAnswer answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return json{{"removed", true}};
}

// A stage without its preview data.
json stage_summary(const json& stage) {
    // A missing key yields null rather than an error, but value() throws on anything that is not
    // an object, so callers check is_object() first. For a stage holding just an id, the summary
    // has that id and null for task_id and image.
    return json{{"id", stage.value("id", json())},
                {"task_id", stage.value("task_id", json())},
                {"image", stage.value("image", json())}};
}

// Reduces a newly staged image to its summary and adds a state member. Going through stage_summary
// means that any further member of the route's answer, preview data among them, is dropped.
Outcome staged(TextAnswer answer) {
    Outcome stage = from_text(std::move(answer));
    if (!stage) return stage;
    if (!stage->is_object()) return refused(sentences::not_encoded);
    json summary = stage_summary(*stage);
    summary["state"] = "local_preview";
    return summary;
}

// Summarises an array of stages in the order given. An empty array gives an empty array.
Outcome stage_list(TextAnswer answer) {
    Outcome stages = from_text(std::move(answer));
    if (!stages) return stages;
    if (!stages->is_array()) return refused(sentences::not_encoded);
    json list = json::array();
    for (const json& stage : *stages) {
        // One element of the wrong shape refuses the whole list; skipping it would hide a stage
        // from the caller.
        if (!stage.is_object()) return refused(sentences::not_encoded);
        list.push_back(stage_summary(stage));
    }
    return list;
}

// The caller names the record type it expects, and std::get throws std::bad_variant_access when
// the payload holds another. The compiler does not check that a table row's function asks for the
// record its operation carries, so the two must be kept in step by hand. The result is a reference
// into the operation, which lets rows move members out instead of copying them.
template <class R>
R& payload_of(agent::Operation& operation) {
    return std::get<R>(operation.payload);
}

// ---------------------------------------------------------------- rows

using Row = Task<Outcome> (*)(Context&, agent::Operation&);

// The route already answers with an Outcome, so nothing is converted. The rows for tasks,
// connections, imports and opening a folder work the same way.
Task<Outcome> run_status(Context& c, agent::Operation&) {
    Task<Outcome> call = c.routes.status(c.state, c.withdrawal);
    co_return co_await std::move(call);
}

Task<Outcome> run_repositories(Context& c, agent::Operation&) {
    Task<RepositoryAnswer> call = c.routes.repositories(c.state, c.withdrawal);
    RepositoryAnswer answer = co_await std::move(call);
    co_return from_record(std::move(answer));
}

Task<Outcome> run_open_folder(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::OpenFolder>(operation);
    Task<Outcome> call = c.routes.open_folder(c.state, c.app, std::move(p.path), c.withdrawal);
    co_return co_await std::move(call);
}

Task<Outcome> run_tasks(Context& c, agent::Operation&) {
    Task<Outcome> call = c.routes.tasks(c.state, c.withdrawal);
    co_return co_await std::move(call);
}

// Typical of the rows whose route answers with text: members are moved out of the payload, which
// is spent afterwards, and from_text parses the reply. A row can therefore run once per operation.
Task<Outcome> run_update_task(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::UpdateTask>(operation);
    Task<TextAnswer> call =
        c.routes.update_task(c.state, std::move(p.profile), std::move(p.task_id),
                             std::move(p.request), std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_task_query(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::QueryTask>(operation);
    Task<TextAnswer> call =
        c.routes.task_query(c.state, std::move(p.profile), std::move(p.query), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_task_edit_operations(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ListTaskEdits>(operation);
    Task<TextAnswer> call =
        c.routes.task_edit_operations(c.state, std::move(p.profile), p.before, c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// Borrows the RetryReleaseOperation record for its profile and operation_id. Several operations
// share that record, so its type does not tell which one is running; the row's choice of route
// does.
Task<Outcome> run_retry_task_edit(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::RetryReleaseOperation>(operation);
    Task<TextAnswer> call = c.routes.retry_task_edit(c.state, std::move(p.profile),
                                                     std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_connections(Context& c, agent::Operation&) {
    Task<Outcome> call = c.routes.connections(c.state, c.withdrawal);
    co_return co_await std::move(call);
}

// Unlike the other rows, this one passes neither the state nor the withdrawal, so the route
// receives nothing but the payload record.
Task<Outcome> run_sessions(Context& c, agent::Operation& operation) {
    Task<agent_sessions::Discovery> call =
        c.routes.sessions(std::move(payload_of<agent::Sessions>(operation)));
    agent_sessions::Discovery found = co_await std::move(call);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The trial dump makes badly encoded text fail here, where it can become a refusal. Without it
    // the exception would surface later, when the value is written out as text. The dumped string
    // itself is discarded.
    try {
        json inventory = agent_sessions::to_value(*found);
        (void)inventory.dump();  // throws on text that is not UTF-8
        co_return inventory;
    } catch (const std::exception&) {
        co_return refused(sentences::not_encoded);
    }
}

Task<Outcome> run_prepare_connection(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::PrepareConnection>(operation);
    // The profile moves into the guard, not into an argument of its own, so p.profile must not be
    // read after this line.
    agent_api::PreparationGuard guard{std::move(p.profile), std::move(p.replace_connection_id)};
    Task<AgentAnswer> call = c.routes.prepare_connection(
        c.state, c.app, std::move(p.task_id), std::move(p.provider), std::move(p.worktree_ids),
        std::move(p.resume_id), std::move(p.session_cwd), std::move(guard), c.withdrawal);
    AgentAnswer answer = co_await std::move(call);
    co_return from_record(std::move(answer));
}

// Same steps as run_prepare_connection, with a group_id in place of the task_id. The row's Listed
// value affects the capability list alone; execute looks rows up by name and does not consult it.
Task<Outcome> run_prepare_group_connection(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::PrepareGroupConnection>(operation);
    agent_api::PreparationGuard guard{std::move(p.profile), std::move(p.replace_connection_id)};
    Task<AgentAnswer> call = c.routes.prepare_group_connection(
        c.state, c.app, std::move(p.group_id), std::move(p.provider), std::move(p.worktree_ids),
        std::move(p.resume_id), std::move(p.session_cwd), std::move(guard), c.withdrawal);
    AgentAnswer answer = co_await std::move(call);
    co_return from_record(std::move(answer));
}

Task<Outcome> run_import_tasks(Context& c, agent::Operation& operation) {
    Task<Outcome> call = c.routes.import_tasks(
        c.state, std::move(payload_of<agent::ImportTasks>(operation)), c.withdrawal);
    co_return co_await std::move(call);
}

Task<Outcome> run_imports(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ProfileRequest>(operation);
    Task<Outcome> call = c.routes.imports(c.state, std::move(p.profile), c.withdrawal);
    co_return co_await std::move(call);
}

Task<Outcome> run_retry_import(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::RetryImport>(operation);
    Task<Outcome> call =
        c.routes.retry_import(c.state, std::move(p.profile), std::move(p.import_id), c.withdrawal);
    co_return co_await std::move(call);
}

Task<Outcome> run_releases(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::QueryReleases>(operation);
    Task<TextAnswer> call =
        c.routes.release_query(c.state, std::move(p.profile), std::move(p.query), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// A dry run only previews: nothing is saved and the operation id is not used.
Task<Outcome> run_import_release_plan(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ImportReleasePlan>(operation);
    // The two branches differ in more than the route: the preview call has no operation_id
    // argument, so an id sent along with a dry run goes no further than the payload.
    if (p.dry_run) {
        Task<TextAnswer> call = c.routes.preview_release(c.state, std::move(p.profile),
                                                         std::move(p.request), c.withdrawal);
        co_return from_text(co_await std::move(call));
    }
    Task<TextAnswer> call =
        c.routes.mutate_release(c.state, std::move(p.profile), std::move(p.request),
                                std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// Serves both update_release_plan and add_release_comment. The operation's name is not passed on,
// so the route has to tell the two apart from the request.
Task<Outcome> run_mutate_release(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::MutateRelease>(operation);
    Task<TextAnswer> call =
        c.routes.mutate_release(c.state, std::move(p.profile), std::move(p.request),
                                std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_release_operation(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::RetryReleaseOperation>(operation);
    Task<TextAnswer> call = c.routes.release_operation(c.state, std::move(p.profile),
                                                       std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// The optional-looking filters go to the route as they came: before is passed as it stands and
// release_id is moved, with no defaults filled in here.
Task<Outcome> run_release_operations_page(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ReleaseOperationPage>(operation);
    Task<TextAnswer> call = c.routes.release_operations_page(
        c.state, std::move(p.profile), p.before, std::move(p.release_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_release_operations(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ProfileRequest>(operation);
    Task<TextAnswer> call =
        c.routes.release_operations(c.state, std::move(p.profile), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_retry_release_operation(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::RetryReleaseOperation>(operation);
    Task<TextAnswer> call = c.routes.retry_release_operation(
        c.state, std::move(p.profile), std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// A review row: the route takes the payload record whole.
template <class R, Routes::Text<R> Routes::*route>
Task<Outcome> run_review(Context& c, agent::Operation& operation) {
    // The template ties the record to the route: Routes::Text<R> must be the type of the chosen
    // member, so pairing QueryReviews with a route for another record does not compile. The
    // pairing with the operation's name in the table is not covered by that check and fails at run
    // time in payload_of. Where three names share mutate_review, the record alone has to say which
    // change is meant.
    Task<TextAnswer> call =
        (c.routes.*route)(c.state, std::move(payload_of<R>(operation)), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// Not a run_review row because the route takes the bare profile instead of the whole record.
Task<Outcome> run_review_operations(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ProfileRequest>(operation);
    Task<TextAnswer> call = c.routes.review_operations(c.state, std::move(p.profile), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// The route takes the whole record, as in run_review, but the reply must become the fixed removed
// object, hence a function of its own.
Task<Outcome> run_remove_review_source(Context& c, agent::Operation& operation) {
    Task<TextAnswer> call = c.routes.remove_review_source(
        c.state, std::move(payload_of<agent::ReviewSourceId>(operation)), c.withdrawal);
    co_return removed(co_await std::move(call));
}

Task<Outcome> run_stage_feedback_image(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::StageFeedbackImage>(operation);
    Task<TextAnswer> call =
        c.routes.stage_feedback_image_file(c.state, std::move(p.profile), std::move(p.task_id),
                                           std::move(p.path), std::move(p.caption), c.withdrawal);
    co_return staged(co_await std::move(call));
}

// Uses the ReviewSources record just for its profile and task_id; run_image_operations does the
// same.
Task<Outcome> run_image_stages(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ReviewSources>(operation);
    Task<TextAnswer> call =
        c.routes.image_stages(c.state, std::move(p.profile), std::move(p.task_id), c.withdrawal);
    co_return stage_list(co_await std::move(call));
}

Task<Outcome> run_remove_image_stage(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ImageStageId>(operation);
    Task<TextAnswer> call = c.routes.remove_image_stage(
        c.state, std::move(p.profile), std::move(p.task_id), std::move(p.stage_id), c.withdrawal);
    co_return removed(co_await std::move(call));
}

// The route accepts an optional operation id. Here it is wrapped explicitly, so the route sees a
// present value even if the string is empty.
Task<Outcome> run_publish_image_comment(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::PublishImageComment>(operation);
    Task<TextAnswer> call = c.routes.publish_image_comment(
        c.state, std::move(p.profile), std::move(p.task_id), p.task_version, std::move(p.body),
        std::move(p.stage_ids), std::optional<std::string>(std::move(p.operation_id)),
        c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_image_operations(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::ReviewSources>(operation);
    Task<TextAnswer> call = c.routes.image_operations(c.state, std::move(p.profile),
                                                      std::move(p.task_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

Task<Outcome> run_retry_image_operation(Context& c, agent::Operation& operation) {
    auto& p = payload_of<agent::RetryImageOperation>(operation);
    Task<TextAnswer> call =
        c.routes.retry_image_operation(c.state, std::move(p.profile), std::move(p.task_id),
                                       std::move(p.operation_id), c.withdrawal);
    co_return from_text(co_await std::move(call));
}

// Whether the status report lists an operation among its capabilities.
enum class Listed {
    always,
    // Only when the workspace offers group connections, after all the others.
    with_group_connections,
};

// One row of the dispatch table. Leaving out listed means the operation is reported under every
// workspace, so a conditional operation must set it explicitly.
struct Entry {
    N name;
    Row run;
    Listed listed = Listed::always;
};

// The dispatch table: one row per operation, in the order in which the status report lists
// their capabilities (not the enumeration's). A new operation's row goes at the end.
constexpr Entry entries[] = {
    {N::status, run_status},
    {N::repositories, run_repositories},
    {N::open_folder, run_open_folder},
    {N::tasks, run_tasks},
    {N::update_task, run_update_task},
    {N::task_query, run_task_query},
    {N::task_edit_operations, run_task_edit_operations},
    {N::retry_task_edit, run_retry_task_edit},
    {N::import_tasks, run_import_tasks},
    {N::imports, run_imports},
    {N::retry_import, run_retry_import},
    {N::connections, run_connections},
    {N::sessions, run_sessions},
    {N::prepare_connection, run_prepare_connection},
    {N::prepare_group_connection, run_prepare_group_connection, Listed::with_group_connections},
    {N::releases, run_releases},
    {N::import_release_plan, run_import_release_plan},
    {N::update_release_plan, run_mutate_release},
    {N::add_release_comment, run_mutate_release},
    {N::release_operation, run_release_operation},
    {N::release_operations_page, run_release_operations_page},
    {N::release_operations, run_release_operations},
    {N::retry_release_operation, run_retry_release_operation},
    {N::reviews, run_review<agent::QueryReviews, &Routes::review_query>},
    {N::register_review_repository, run_review<agent::MutateReview, &Routes::mutate_review>},
    {N::add_code_comment, run_review<agent::MutateReview, &Routes::mutate_review>},
    {N::request_review, run_review<agent::MutateReview, &Routes::mutate_review>},
    {N::review_operations, run_review_operations},
    {N::review_operation, run_review<agent::ReviewOperationId, &Routes::review_operation>},
    {N::review_operations_page,
     run_review<agent::ReviewOperationPage, &Routes::review_operations_page>},
    {N::review_registration_operation,
     run_review<agent::RetryReleaseOperation, &Routes::review_registration_operation>},
    {N::review_registration_operations_page,
     run_review<agent::ReviewRegistrationPage, &Routes::review_registration_operations_page>},
    {N::retry_review_operation,
     run_review<agent::RetryReleaseOperation, &Routes::retry_agent_review_operation>},
    {N::review_sources, run_review<agent::ReviewSources, &Routes::review_sources>},
    {N::preview_checkpoint, run_review<agent::PreviewCheckpoint, &Routes::preview_checkpoint>},
    {N::save_review_source, run_review<agent::SaveReviewSource, &Routes::save_review_source>},
    {N::publish_checkpoint, run_review<agent::ReviewSourceId, &Routes::publish_checkpoint>},
    {N::remove_review_source, run_remove_review_source},
    {N::stage_feedback_image, run_stage_feedback_image},
    {N::image_stages, run_image_stages},
    {N::remove_image_stage, run_remove_image_stage},
    {N::publish_image_comment, run_publish_image_comment},
    {N::image_operations, run_image_operations},
    {N::retry_image_operation, run_retry_image_operation},
};

// Counts the rows for each enumerator at compile time. A forgotten operation leaves a count of 0
// and a repeated one gives 2, and either stops the build. The enumerators must run from 0 to
// operation_count - 1, since their values serve as indexes; a larger value would make the
// evaluation itself fail to compile.
constexpr bool one_row_per_operation() {
    std::array<int, agent::operation_count> rows_of{};
    for (const Entry& entry : entries) ++rows_of[static_cast<std::size_t>(entry.name)];
    return std::ranges::all_of(rows_of, [](int count) { return count == 1; });
}
static_assert(one_row_per_operation(), "the dispatch table needs exactly one row per operation");

// The rows by operation.
constexpr std::array<Row, agent::operation_count> rows = [] {
    // Slots start as null pointers and are filled by enumerator value, not by position in entries.
    // Because the assertion above proves one row per operation, no slot stays null and execute can
    // call the pointer without a check.
    std::array<Row, agent::operation_count> by_name{};
    for (const Entry& entry : entries) by_name[static_cast<std::size_t>(entry.name)] = entry.run;
    return by_name;
}();

// ---------------------------------------------------------------- identifiers

void canonical_in_place(std::string& id) {
    // Text that uuid::canonical does not accept stays as it was, so it is left to the route to
    // deal with it. No error is raised here.
    if (auto canonical = uuid::canonical(id)) id = std::move(*canonical);
}
void canonical_in_place(std::optional<std::string>& id) {
    // An absent identifier stays absent.
    if (id) canonical_in_place(*id);
}

// The payloads' members named "…_id" that hold this machine's own identifiers (worktrees and
// repositories as discovered, agent connections and sessions) reach the routes as given, since
// they are compared with stored text. Every other one names an object of the workspace, a UUID
// that reaches the route in its canonical spelling.
constexpr std::array<std::string_view, 4> local_identifiers = {
    "worktree_id", "repository_id", "replace_connection_id", "resume_id"};

// Decides by the field's name alone. For example, "task_id" qualifies, "worktree_id" is excluded
// by the list, and "worktree_ids" fails the suffix test. A new machine-local identifier ending in
// "_id" has to be added to local_identifiers, or its spelling may change and no longer match the
// stored text.
constexpr bool names_workspace_object(std::string_view key) {
    return key.ends_with("_id") &&
           std::ranges::find(local_identifiers, key) == local_identifiers.end();
}

// One member of a record's field table, when it names an object of the workspace.
template <class R, class F>
void canonical_field(R& record, const F& field) {
    using M = typename F::member_type;
    // The type test happens at compile time, so fields of other types, such as lists and nested
    // records, produce no code and are not descended into. A string like profile passes the type
    // test but is left alone because of its name.
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>)
        if (names_workspace_object(field.name)) canonical_in_place(record.*field.member);
}

template <class R>
void canonical_fields(R& record) {
    // Unpacks the record's tuple of field descriptions and visits them one after another. The
    // record's own JSON field table thus decides what is looked at, and a member missing from that
    // table is not touched.
    std::apply([&](const auto&... field) { (canonical_field(record, field), ...); },
               R::json_fields().list);
}

// ---------------------------------------------------------------- the default routes

// One operation as its own task: its outcome goes to the waiting handler, if it still waits.
Task<void> run_operation(agent::Operation operation, AppHandle app,
                         std::shared_ptr<const Routes> routes, Withdrawal withdrawal,
                         platform::OneShotSender<Outcome> answer) {
    // execute takes the routes by reference, so this frame's shared pointer is what keeps them
    // alive until the operation ends, even if the handler is gone by then.
    Outcome outcome = co_await execute(std::move(operation), std::move(app), *routes, withdrawal);
    answer.send(std::move(outcome));
}

// Withdraws the operation when the handler goes, answered or dropped.
struct WithdrawOnExit {
    Withdrawal withdrawal;
    // Runs on every way out of the handler's scope, including the destruction of a suspended
    // coroutine. After a normal answer the operation has already finished.
    ~WithdrawOnExit() { withdrawal.withdraw(); }
};

}  // namespace

// Lists the operations in two passes over the table: first the unconditional rows in table order,
// then the ones that depend on group connections. So with true, prepare_group_connection comes
// last although its row stands in the middle of the table, and with false it is left out.
std::vector<agent::OperationName> capability_operations(bool group_connections) {
    std::vector<agent::OperationName> names;
    for (const Listed listed : {Listed::always, Listed::with_group_connections}) {
        // Breaking is right because this kind comes last in the loop's list. A further Listed
        // value would need its own place in that list, or its rows would not be reported.
        if (listed == Listed::with_group_connections && !group_connections) break;
        for (const Entry& entry : entries)
            if (entry.listed == listed) names.push_back(entry.name);
    }
    return names;
}

// Works for whichever record the payload holds. The visitor is compiled for every alternative, so
// each payload type must provide json_fields().
void canonicalise(agent::Operation& operation) {
    std::visit([](auto& record) { canonical_fields(record); }, operation.payload);
}

// Runs one operation to its end. The routes are taken by reference and must outlive the returned
// task; the operation and the app handle are held by value in the coroutine's frame.
Task<Outcome> execute(agent::Operation operation, AppHandle app, const Routes& routes,
                      Withdrawal withdrawal) {
    // Checked before the application state is touched, and the validator's own sentence goes back
    // to the caller.
    if (auto valid = operation.validate_release_kind(); !valid)
        co_return std::unexpected(std::move(valid.error()));
    DesktopState& state = app->state();
    // Looked at once, before the work begins. For a shutdown that starts later, this function
    // makes no further check.
    if (state.is_shutting_down()) co_return refused(sentences::shutting_down_operation);
    canonicalise(operation);
    // Both context and operation stay in this frame across the await below, which is what makes it
    // sound for the row coroutine to hold references to them.
    Context context{state, app, routes, std::move(withdrawal)};
    const Row row = rows[static_cast<std::size_t>(operation.name)];
    Task<Outcome> run = row(context, operation);
    Outcome outcome = co_await std::move(run);
    co_return outcome;
}

// Answers one request. Failures come back as responses with a code and a message: invalid_request
// when the operation cannot be read, operation_failed for what goes wrong afterwards.
Task<torvi_control::Response> handle(torvi_control::Request request, AppHandle app,
                                     std::shared_ptr<const Routes> routes) {
    // Name and payload are put back into one object because read_operation_value takes them
    // together; which record the payload becomes depends on the name.
    const json envelope{{"operation", std::move(request.operation)},
                        {"payload", std::move(request.payload)}};
    // Whatever the reader objects to, the caller gets the same fixed message; the reader's own
    // error is not passed on.
    auto operation = agent::read_operation_value(envelope);
    if (!operation)
        co_return torvi_control::Response::failure(torvi_control::codes::invalid_request,
                                                   torvi_control::messages::unknown_operation);
    // Set up before the task is spawned, so from the moment the operation can run there is
    // something that withdraws it when this coroutine ends.
    WithdrawOnExit exit{Withdrawal::armed()};
    auto [sender, receiver] = platform::make_oneshot<Outcome>();
    // The operation runs in a task of its own, so dropping this handler does not destroy work in
    // progress; it only signals the withdrawal, and the routes given it can respond. The task gets
    // its own app handle, routes pointer and copy of the withdrawal.
    app->runtime().spawn(run_operation(std::move(*operation), app, std::move(routes),
                                       exit.withdrawal, std::move(sender)));
    std::optional<Outcome> outcome = co_await receiver.receive();
    // Two layers are unpacked here. An empty optional means no outcome came through the channel at
    // all, so a general sentence stands in; an outcome holding an error supplies its own sentence
    // below.
    if (!outcome)
        co_return torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                                   sentences::operation_unfinished);
    if (!*outcome)
        co_return torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                                   outcome->error());
    co_return torvi_control::Response::success(std::move(**outcome));
}

torvi_control::Handler handler(AppHandle app) {
    // One default set of routes is shared by all requests of this handler.
    auto routes = std::make_shared<const Routes>();
    // The lambda is not a coroutine itself: it passes copies of app and routes to handle, whose
    // frame then owns them. Requests still running therefore do not depend on the handler object
    // staying alive, and the handler can be called many times.
    return [app = std::move(app), routes](torvi_control::Request request) {
        return handle(std::move(request), app, routes);
    };
}

}  // namespace torvi::shell::control
