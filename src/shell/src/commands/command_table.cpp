/*
 * Finds the command that the page named, reads its JSON arguments into a typed record and runs the
 * feature behind it. A call enters through command_handler and goes to dispatch, which finds the
 * row, checks the arguments and the registered state, and awaits the row's run function. That
 * function is an instance of the `run` template, which reads the record and calls either an
 * adapter defined here or the feature function directly. The table is constant, and commands reach
 * the state they share through the application handle.
 */
#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "commands/argument_reading.h"
#include "commands/body_commands.h"
#include "commands/feature_call.h"
#include "torvi/agent_sessions/discovery.h"
#include "torvi/json/parse.h"
#include "torvi/shell/agent_connections.h"
#include "torvi/shell/attachments.h"
#include "torvi/shell/command_arguments.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/enrollment.h"
#include "torvi/shell/groups.h"
#include "torvi/shell/invitation_links/join.h"
#include "torvi/shell/invitations.h"
#include "torvi/shell/invitation_links/links.h"
#include "torvi/shell/publication.h"
#include "torvi/shell/releases.h"
#include "torvi/shell/repositories.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/shell/reviews/publication.h"
#include "torvi/shell/sentences.h"
#include "torvi/shell/tasks.h"

namespace torvi::shell {

namespace {

namespace A = arguments;
using Runs = CommandRow::Runs;
using Lock = CommandRow::Lock;

// The exact signature of an adapter: the handle, then the whole record by value. `run` compares a
// function's type with this one, so an adapter that took its record by reference would not match
// and would be treated as a feature, whose parameters must be the record's fields.
template <class Args>
using Body = platform::Task<Answer> (*)(AppHandle, Args);

// Reads the row's record, then runs its body; a read failure answers before anything else.
// The body is an adapter below, which takes the record whole, or the feature function that
// the record's fields go to.
template <class Args, auto body>
platform::Task<Answer> run(AppHandle app, std::string_view command, const json::Value& value) {
    // The record is built in full before the body starts, and the body receives only the record,
    // not the JSON value. A command therefore has no effect when one of its arguments does not
    // read.
    auto read = json::read_tree<Args>(value);
    // The key is cut from the error's location at the first dot or bracket. For a string list
    // named `worktree_ids`, an error at `worktree_ids[2]` gives "argument worktree_ids must be a
    // list of strings."
    if (!read) co_return std::unexpected(commands::argument_failure<Args>(command, read.error()));
    // Decided at compile time for each row. get_state takes the handle and a NoArguments record,
    // so it is called as it is; shell::connect_workspace takes the handle and a string, so
    // call_feature moves the field of ServerUrl into that parameter.
    if constexpr (std::is_same_v<decltype(body), Body<Args>>)
        co_return co_await body(std::move(app), std::move(*read));
    else
        co_return co_await commands::call_feature<Args, body>(std::move(app), std::move(*read));
}

// Takes no operation lock, so it can answer while a command such as connect_workspace holds that
// lock and waits for its file picker.
platform::Task<Answer> get_state(AppHandle app, A::NoArguments) {
    const torvi_client::ClientView view = co_await app->state().view();
    co_return encode(view);
}

platform::Task<Answer> frontend_ready(AppHandle app, A::NoArguments) {
    const torvi_client::ClientView view = co_await app->state().view();
    // The view goes to the window by the same call that announces connection changes, rather than
    // in the answer to this command.
    publish(*app, view);
    // A successful answer is JSON text, so this is the JSON value null and not a string holding
    // that word.
    co_return std::string("null");
}

// Needs no workspace and no lock: it only asks the agent client's own program.
platform::Task<Answer> discover_agent_sessions(AppHandle, A::DiscoverAgentSessions arguments) {
    auto found = co_await agent_sessions::discover(std::move(arguments.request));
    // The feature's error text passes on unchanged, without the "Command name: " prefix that a
    // failed argument read gets.
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return agent_sessions::to_text(*found);
}

platform::Task<Answer> get_agent_connections(AppHandle app, A::NoArguments) {
    const agent_connections::AgentConnectionsView view = co_await app->state().agent_view();
    co_return encode(view);
}

// Shared by the two prepare commands; a record fits when it has the fields used below. The scope
// comes in separate parameters because the records name it differently: a task passes its id and
// no group, a group passes its id and an empty task id.
template <class Args>
platform::Task<Answer> prepare(AppHandle app, Args arguments, std::string task_id,
                               std::optional<std::string> group_id) {
    // Filled by position, so this order must follow the members of ScopedPreparation. The inner
    // braces fill one nested member with the profile and the connection to be replaced.
    ScopedPreparation request{std::move(task_id),
                              std::move(group_id),
                              std::move(arguments.provider),
                              std::move(arguments.worktree_ids),
                              std::move(arguments.resume_id),
                              std::move(arguments.session_cwd),
                              {std::move(arguments.profile),
                               std::move(arguments.replace_connection_id)}};
    // Taken before the call below moves `app`. Function arguments are evaluated in no fixed order,
    // so `app->state()` written among them could use a handle that was already moved from.
    DesktopState& state = app->state();
    AgentAnswer answer =
        co_await prepare_scoped_connection(state, std::move(app), std::move(request));
    // A failure's sentence passes through, and a value becomes JSON text unless it is text
    // already.
    co_return commands::encoded(std::move(answer));
}

platform::Task<Answer> prepare_agent_connection(AppHandle app, A::PrepareAgentConnection arguments) {
    // Moved out before the record itself is moved into the call. The record's own field must not
    // be relied on afterwards, and `prepare` reads the parameter instead.
    std::string task_id = std::move(arguments.task_id);
    Answer answer = co_await prepare(std::move(app), std::move(arguments), std::move(task_id),
                                     std::nullopt);
    co_return answer;
}

platform::Task<Answer> prepare_group_agent_connection(AppHandle app,
                                                      A::PrepareGroupAgentConnection arguments) {
    std::optional<std::string> group_id = std::move(arguments.group_id);
    // The empty string stands for no task, so the group id is the only scope that this command
    // hands on.
    Answer answer = co_await prepare(std::move(app), std::move(arguments), std::string(),
                                     std::move(group_id));
    co_return answer;
}

// An adapter is needed because the feature takes one settings object; call_feature can only pair a
// record's fields with separate parameters of the same types in the same order.
platform::Task<Answer> save_review_source(AppHandle app, A::SaveReviewSource arguments) {
    // Also filled by position, so a new member of SourceSettings must be matched here at the same
    // place. The profile is no part of the settings and is passed beside them.
    reviews::SourceSettings settings{std::move(arguments.task_id),
                                     std::move(arguments.repository_id),
                                     std::move(arguments.worktree_id),
                                     std::move(arguments.base_revision),
                                     std::move(arguments.mode),
                                     arguments.enabled,
                                     std::move(arguments.expected_identity)};
    Answer answer = co_await reviews::save_review_source(
        app->state(), std::move(arguments.profile), std::move(settings));
    co_return answer;
}

// The feature's one parameter that is no argument: the thumbnail or the whole image.
template <bool preview>
platform::Task<Answer> feedback_image(AppHandle app, A::FeedbackImage arguments) {
    // The row fixes `preview`: false for feedback_image, true for feedback_image_preview. Both
    // rows read the same record, so the page chooses between the two by the command's name and not
    // by an argument.
    Answer answer = co_await attachments::feedback_image(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.feedback_id), arguments.feedback_version,
        std::move(arguments.image_id), preview);
    co_return answer;
}

// Inline: only the inbox's own mutex, never a wait.
platform::Task<Answer> pending_invitation(AppHandle app, A::NoArguments) {
    co_return encode(invitation_links::pending_invitation(*app));
}

// Awaits nothing, like pending_invitation. Both rows are marked Runs::inbox, and a wait added here
// would no longer fit that mark.
platform::Task<Answer> dismiss_invitation(AppHandle app, A::OptionalRequestId arguments) {
    auto dismissed = invitation_links::dismiss_invitation(*app, arguments.request_id);
    if (!dismissed) co_return std::unexpected(std::move(dismissed.error()));
    co_return std::string("null");
}

// Ordered as the interface's areas: the state, the connection, enrollment and invitations,
// repositories, agent connections, tasks, groups, releases, reviews, images.
const auto rows = std::to_array<CommandRow>({
    {"get_state", Runs::task, Lock::none, std::nullopt, run<A::NoArguments, get_state>},
    {"frontend_ready", Runs::task, Lock::none, std::nullopt, run<A::NoArguments, frontend_ready>},
    {"connect_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::ServerUrl, shell::connect_workspace>},
    {"disconnect_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::disconnect_workspace>},
    {"retry_sync", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::retry_sync>},
    {"enroll_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::Enrollment, shell::enroll_workspace>},
    {"get_pending_enrollment", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::get_pending_enrollment>},
    {"discard_pending_enrollment", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::discard_pending_enrollment>},
    {"list_workspace_invites", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::list_workspace_invites>},
    {"clear_invite_share", Runs::task, Lock::operation, std::nullopt,
     run<A::InviteId, shell::clear_invite_share>},
    {"create_workspace_invite", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, shell::create_workspace_invite>},
    {"revoke_workspace_invite", Runs::task, Lock::operation, std::nullopt,
     run<A::InviteId, shell::revoke_workspace_invite>},
    {"pending_invitation", Runs::inbox, Lock::inbox, std::nullopt,
     run<A::NoArguments, pending_invitation>},
    {"dismiss_invitation", Runs::inbox, Lock::inbox, std::nullopt,
     run<A::OptionalRequestId, dismiss_invitation>},
    {"preview_invitation", Runs::task, Lock::operation, std::nullopt,
     run<A::RequestId, invitation_links::preview_invitation>},
    {"join_invitation", Runs::task, Lock::operation, std::nullopt,
     run<A::JoinInvitation, invitation_links::join_invitation>},
    {"get_repositories", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, shell::get_repositories>},
    {"refresh_repositories", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, shell::refresh_repositories>},
    {"choose_repository_folder", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, shell::choose_repository_folder>},
    {"forget_repository_folder", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, shell::forget_repository_folder>},
    {"get_agent_connections", Runs::task, Lock::none, std::nullopt,
     run<A::NoArguments, get_agent_connections>},
    {"prepare_agent_connection", Runs::task, Lock::operation_then_repository, std::nullopt,
     run<A::PrepareAgentConnection, prepare_agent_connection>},
    {"prepare_group_agent_connection", Runs::task, Lock::operation_then_repository, std::nullopt,
     run<A::PrepareGroupAgentConnection, prepare_group_agent_connection>},
    {"disconnect_agent_connection", Runs::task, Lock::operation, std::nullopt,
     run<A::ConnectionId, shell::disconnect_agent_connection>},
    {"discover_agent_sessions", Runs::task, Lock::none, std::nullopt,
     run<A::DiscoverAgentSessions, discover_agent_sessions>},
    {"create_task", Runs::task, Lock::operation, std::nullopt, run<A::Title, shell::create_task>},
    {"create_task_with_receipt", Runs::task, Lock::operation, std::nullopt,
     run<A::CreateTaskWithReceipt, shell::create_task_with_receipt>},
    {"add_feedback", Runs::task, Lock::operation, std::nullopt,
     run<A::AddFeedback, shell::add_feedback>},
    {"task_query", Runs::task, Lock::operation, Module::tasks,
     run<A::TaskQuery, tasks::task_query>},
    {"update_task", Runs::task, Lock::operation, Module::tasks,
     run<A::UpdateTask, tasks::update_task>},
    {"task_edit_operations", Runs::task, Lock::operation, Module::tasks,
     run<A::ProfileBefore, tasks::task_edit_operations>},
    {"retry_task_edit", Runs::task, Lock::operation, Module::tasks,
     run<A::ProfileOperation, tasks::retry_task_edit>},
    {"publish_group_feedback", Runs::task, Lock::operation, Module::groups,
     run<A::PublishGroupFeedback, groups::publish_group_feedback>},
    {"retry_group_feedback", Runs::task, Lock::operation, Module::groups,
     run<A::ProfileOperation, groups::retry_group_feedback>},
    {"group_feedback_operations", Runs::task, Lock::operation, Module::groups,
     run<A::ProfileOnly, groups::group_feedback_operations>},
    {"group_context", Runs::task, Lock::operation, Module::groups,
     run<A::GroupContext, groups::group_context>},
    {"release_query", Runs::task, Lock::operation, Module::releases,
     run<A::ReleaseQuery, releases::release_query>},
    {"preview_release", Runs::task, Lock::operation, Module::releases,
     run<A::PreviewRelease, releases::preview_release>},
    {"mutate_release", Runs::task, Lock::operation, Module::releases,
     run<A::MutateRelease, releases::mutate_release>},
    {"release_operations", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOnly, releases::release_operations>},
    {"release_operation", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOperation, releases::release_operation>},
    {"release_operations_page", Runs::task, Lock::operation, Module::releases,
     run<A::ReleasePage, releases::release_operations_page>},
    {"retry_release_operation", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOperation, releases::retry_release_operation>},
    {"review_query", Runs::task, Lock::operation, Module::reviews,
     run<A::ReviewQuery, reviews::review_query>},
    {"mutate_review", Runs::task, Lock::operation, Module::reviews,
     run<A::MutateReview, reviews::mutate_review>},
    {"review_operations", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOnly, reviews::review_operations>},
    {"review_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::TaskOperation, reviews::review_operation>},
    {"review_operations_page", Runs::task, Lock::operation, Module::reviews,
     run<A::ReviewPage, reviews::review_operations_page>},
    {"review_registration_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOperation, reviews::review_registration_operation>},
    {"review_registration_operations_page", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileBefore, reviews::review_registration_operations_page>},
    {"retry_review_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOperation, reviews::retry_review_operation>},
    {"review_sources", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileTask, reviews::review_sources>},
    {"preview_checkpoint", Runs::task, Lock::operation, Module::reviews,
     run<A::PreviewCheckpoint, reviews::preview_checkpoint>},
    {"save_review_source", Runs::task, Lock::operation, Module::reviews,
     run<A::SaveReviewSource, save_review_source>},
    {"publish_checkpoint", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileSource, reviews::publish_checkpoint>},
    {"remove_review_source", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileSource, reviews::remove_review_source>},
    {"choose_feedback_images", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::ProfileTask, attachments::choose_feedback_images>},
    {"stage_feedback_image", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::StageFeedbackImage, attachments::stage_feedback_image>},
    {"image_stages", Runs::task, Lock::operation, Module::images,
     run<A::ProfileTask, attachments::image_stages>},
    {"update_image_stage_caption", Runs::task, Lock::operation, Module::images,
     run<A::UpdateImageStageCaption, attachments::update_image_stage_caption>},
    {"remove_image_stage", Runs::task, Lock::operation, Module::images,
     run<A::ImageStage, attachments::remove_image_stage>},
    {"publish_image_comment", Runs::task, Lock::operation, Module::images,
     run<A::PublishImageComment, attachments::publish_image_comment>},
    {"image_operations", Runs::task, Lock::operation, Module::images,
     run<A::ProfileTask, attachments::image_operations>},
    {"retry_image_operation", Runs::task, Lock::operation, Module::images,
     run<A::TaskOperation, attachments::retry_image_operation>},
    {"feedback_image", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::FeedbackImage, feedback_image<false>>},
    {"feedback_image_preview", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::FeedbackImage, feedback_image<true>>},
});

}  // namespace

// The span refers to an array that lives as long as the program, so its rows may be kept by
// pointer. Changing a row's lock column does not by itself change what is locked during a call:
// dispatch reads only the name and `run`, and connect_workspace, for one, takes the operation lock
// in its own body.
std::span<const CommandRow> command_table() {
    return rows;
}

// Compares whole names exactly, from the first row on. If a name stood in the table twice, the
// second row would never be found. The result is null for an unknown name and otherwise points
// into the constant table.
const CommandRow* find_command(std::string_view name) {
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const CommandRow& row) { return row.name == name; });
    return found == rows.end() ? nullptr : &*found;
}

// Takes the handle and the call by value, so both live in the coroutine's frame while the command
// is awaited. The checks run in a fixed order, and the first that fails gives the answer: unknown
// name, invalid JSON, JSON that is no object, state not yet registered.
platform::Task<platform::CommandResult> dispatch(AppHandle app, platform::CommandCall call) {
    const CommandRow* row = find_command(call.name);
    // An unknown name has a result of its own, so the caller can tell it from a command that ran
    // and failed.
    if (!row) co_return platform::CommandResult::not_found();
    const std::string prefix = "Command " + call.name + ": ";
    // Parsed before the state is looked at, so malformed arguments get the same answer during the
    // start as later.
    auto parsed = json::parse(call.arguments);
    if (!parsed)
        co_return platform::CommandResult::failure(prefix + "the arguments are not valid JSON.");
    // Text such as `[1]` or `null` is valid JSON and passes the parser, but holds no named
    // arguments. An empty object passes, and the record's reader then decides whether a field is
    // missing.
    if (!parsed->object())
        co_return platform::CommandResult::failure(prefix +
                                                   "the arguments must be one JSON object.");
    // The window loads its page only after the setup step registered the state.
    if (!app->has_state())
        co_return platform::CommandResult::failure(std::string(sentences::still_starting));
    // Stays in this frame until the command has ended, because `run` and run_with_body take it by
    // reference and may suspend. The name they get is the row's, which outlives the call.
    const json::Value arguments = std::move(*parsed);
    // Not one conditional expression: g++ 12 frees a co_await's temporaries too early there.
    Answer answer;
    // With a body the row only proves that the command exists; its `run` is bypassed.
    // run_with_body then refuses every name but stage_feedback_image, which without a body goes
    // through its row and reads a different record.
    if (call.body)
        answer = co_await commands::run_with_body(app, row->name, arguments, std::move(call.body));
    else
        answer = co_await row->run(app, row->name, arguments);
    // The error is a sentence and the value is JSON text, so they must go into different results;
    // a sentence passed on as a value would not be valid JSON.
    if (!answer) co_return platform::CommandResult::failure(std::move(answer.error()));
    co_return platform::CommandResult::value(std::move(*answer));
}

// Makes the function that takes each command call. It keeps a handle of its own, so it does not
// depend on the caller's.
platform::CommandHandler command_handler(AppHandle app) {
    return [app = std::move(app)](platform::CommandCall call) {
        // The handle is copied for each call, since the handler must keep its own for the next
        // one; the call is used once and is moved.
        return dispatch(app, std::move(call));
    };
}

}  // namespace torvi::shell
