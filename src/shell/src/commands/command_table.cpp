#include <algorithm>
#include <array>
#include <utility>

#include "commands/argument_reading.h"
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

template <class Args>
using Body = platform::Task<Answer> (*)(AppHandle, Args);

// Reads the row's record, then runs its body; a read failure answers before anything else.
template <class Args, Body<Args> body>
platform::Task<Answer> run(AppHandle app, std::string_view command, const json::Value& value) {
    auto read = json::read_tree<Args>(value);
    if (!read) co_return std::unexpected(commands::argument_failure<Args>(command, read.error()));
    co_return co_await body(std::move(app), std::move(*read));
}

platform::Task<Answer> get_state(AppHandle app, A::NoArguments) {
    const torvi_client::ClientView view = co_await app->state().view();
    co_return encode(view);
}

platform::Task<Answer> frontend_ready(AppHandle app, A::NoArguments) {
    const torvi_client::ClientView view = co_await app->state().view();
    publish(*app, view);
    co_return std::string("null");
}

// Needs no workspace and no lock: it only asks the agent client's own program.
platform::Task<Answer> discover_agent_sessions(AppHandle, A::DiscoverAgentSessions arguments) {
    auto found = co_await agent_sessions::discover(std::move(arguments.request));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return agent_sessions::to_text(*found);
}

template <class T>
Answer encoded(const std::expected<T, std::string>& answer) {
    if (!answer) return std::unexpected(answer.error());
    return encode(*answer);
}

platform::Task<Answer> get_repositories(AppHandle app, A::NoArguments) {
    const RepositoryAnswer answer = co_await shell::get_repositories(app->state());
    co_return encoded(answer);
}

platform::Task<Answer> refresh_repositories(AppHandle app, A::NoArguments) {
    const RepositoryAnswer answer = co_await shell::refresh_repositories(std::move(app));
    co_return encoded(answer);
}

platform::Task<Answer> choose_repository_folder(AppHandle app, A::NoArguments) {
    const RepositoryAnswer answer = co_await shell::choose_repository_folder(std::move(app));
    co_return encoded(answer);
}

platform::Task<Answer> forget_repository_folder(AppHandle app, A::NoArguments) {
    const RepositoryAnswer answer = co_await shell::forget_repository_folder(std::move(app));
    co_return encoded(answer);
}

platform::Task<Answer> get_agent_connections(AppHandle app, A::NoArguments) {
    const agent_connections::AgentConnectionsView view = co_await app->state().agent_view();
    co_return encode(view);
}

template <class Args>
platform::Task<Answer> prepare(AppHandle app, Args arguments, std::string task_id,
                               std::optional<std::string> group_id) {
    ScopedPreparation request{std::move(task_id),
                              std::move(group_id),
                              std::move(arguments.provider),
                              std::move(arguments.worktree_ids),
                              std::move(arguments.resume_id),
                              std::move(arguments.session_cwd),
                              {std::move(arguments.profile),
                               std::move(arguments.replace_connection_id)}};
    DesktopState& state = app->state();
    const AgentAnswer answer =
        co_await prepare_scoped_connection(state, std::move(app), std::move(request));
    co_return encoded(answer);
}

platform::Task<Answer> prepare_agent_connection(AppHandle app, A::PrepareAgentConnection arguments) {
    std::string task_id = std::move(arguments.task_id);
    Answer answer = co_await prepare(std::move(app), std::move(arguments), std::move(task_id),
                                     std::nullopt);
    co_return answer;
}

platform::Task<Answer> prepare_group_agent_connection(AppHandle app,
                                                      A::PrepareGroupAgentConnection arguments) {
    std::optional<std::string> group_id = std::move(arguments.group_id);
    Answer answer = co_await prepare(std::move(app), std::move(arguments), std::string(),
                                     std::move(group_id));
    co_return answer;
}

platform::Task<Answer> disconnect_agent_connection(AppHandle app, A::ConnectionId arguments) {
    const AgentAnswer answer =
        co_await shell::disconnect_agent_connection(std::move(app), std::move(arguments.connection_id));
    co_return encoded(answer);
}

platform::Task<Answer> connect_workspace(AppHandle app, A::ServerUrl arguments) {
    Answer answer = co_await shell::connect_workspace(std::move(app), std::move(arguments.server_url));
    co_return answer;
}

platform::Task<Answer> disconnect_workspace(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::disconnect_workspace(std::move(app));
    co_return answer;
}

platform::Task<Answer> retry_sync(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::retry_sync(std::move(app));
    co_return answer;
}

platform::Task<Answer> enroll_workspace(AppHandle app, A::Enrollment arguments) {
    Answer answer = co_await shell::enroll_workspace(
        std::move(app), std::move(arguments.server_url), std::move(arguments.code),
        std::move(arguments.device_name), std::move(arguments.workspace_name));
    co_return answer;
}

platform::Task<Answer> get_pending_enrollment(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::get_pending_enrollment(std::move(app));
    co_return answer;
}

platform::Task<Answer> discard_pending_enrollment(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::discard_pending_enrollment(std::move(app));
    co_return answer;
}

platform::Task<Answer> list_workspace_invites(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::list_workspace_invites(std::move(app));
    co_return answer;
}

platform::Task<Answer> clear_invite_share(AppHandle app, A::InviteId arguments) {
    Answer answer = co_await shell::clear_invite_share(std::move(app), std::move(arguments.invite_id));
    co_return answer;
}

platform::Task<Answer> create_workspace_invite(AppHandle app, A::NoArguments) {
    Answer answer = co_await shell::create_workspace_invite(std::move(app));
    co_return answer;
}

platform::Task<Answer> revoke_workspace_invite(AppHandle app, A::InviteId arguments) {
    Answer answer =
        co_await shell::revoke_workspace_invite(std::move(app), std::move(arguments.invite_id));
    co_return answer;
}

platform::Task<Answer> preview_invitation(AppHandle app, A::RequestId arguments) {
    auto previewed =
        co_await invitation_links::preview_invitation(std::move(app), std::move(arguments.request_id));
    if (!previewed) co_return std::unexpected(std::move(previewed.error()));
    co_return encode(*previewed);
}

platform::Task<Answer> join_invitation(AppHandle app, A::JoinInvitation arguments) {
    auto joined = co_await invitation_links::join_invitation(
        std::move(app), std::move(arguments.request_id), std::move(arguments.device_name));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return encode(*joined);
}

platform::Task<Answer> create_task(AppHandle app, A::Title arguments) {
    Answer answer = co_await shell::create_task(app->state(), std::move(arguments.title));
    co_return answer;
}

platform::Task<Answer> create_task_with_receipt(AppHandle app, A::CreateTaskWithReceipt arguments) {
    Answer answer = co_await shell::create_task_with_receipt(
        app->state(), std::move(arguments.title), std::move(arguments.description),
        std::move(arguments.assignee_user_id), std::move(arguments.group));
    co_return answer;
}

platform::Task<Answer> add_feedback(AppHandle app, A::AddFeedback arguments) {
    Answer answer =
        co_await shell::add_feedback(app->state(), std::move(arguments.task_id),
                                     std::move(arguments.body), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> task_query(AppHandle app, A::TaskQuery arguments) {
    Answer answer = co_await tasks::task_query(app->state(), std::move(arguments.profile),
                                               std::move(arguments.query));
    co_return answer;
}

platform::Task<Answer> update_task(AppHandle app, A::UpdateTask arguments) {
    Answer answer = co_await tasks::update_task(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.request), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> task_edit_operations(AppHandle app, A::ProfileBefore arguments) {
    Answer answer = co_await tasks::task_edit_operations(app->state(), std::move(arguments.profile),
                                                         arguments.before);
    co_return answer;
}

platform::Task<Answer> retry_task_edit(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await tasks::retry_task_edit(app->state(), std::move(arguments.profile),
                                                    std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> publish_group_feedback(AppHandle app, A::PublishGroupFeedback arguments) {
    Answer answer = co_await groups::publish_group_feedback(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id),
        std::move(arguments.request));
    co_return answer;
}

platform::Task<Answer> retry_group_feedback(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await groups::retry_group_feedback(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> group_feedback_operations(AppHandle app, A::ProfileOnly arguments) {
    Answer answer =
        co_await groups::group_feedback_operations(app->state(), std::move(arguments.profile));
    co_return answer;
}

platform::Task<Answer> group_context(AppHandle app, A::GroupContext arguments) {
    Answer answer = co_await groups::group_context(
        app->state(), std::move(arguments.profile), std::move(arguments.group_id),
        std::move(arguments.binding_id), arguments.generation);
    co_return answer;
}

platform::Task<Answer> release_query(AppHandle app, A::ReleaseQuery arguments) {
    Answer answer = co_await releases::release_query(app->state(), std::move(arguments.profile),
                                                     std::move(arguments.query));
    co_return answer;
}

platform::Task<Answer> preview_release(AppHandle app, A::PreviewRelease arguments) {
    Answer answer = co_await releases::preview_release(
        app->state(), std::move(arguments.profile), std::move(arguments.request));
    co_return answer;
}

platform::Task<Answer> mutate_release(AppHandle app, A::MutateRelease arguments) {
    Answer answer = co_await releases::mutate_release(
        app->state(), std::move(arguments.profile), std::move(arguments.request),
        std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> choose_feedback_images(AppHandle app, A::ProfileTask arguments) {
    Answer answer = co_await attachments::choose_feedback_images(
        std::move(app), std::move(arguments.profile), std::move(arguments.task_id));
    co_return answer;
}

platform::Task<Answer> stage_feedback_image(AppHandle app, A::StageFeedbackImage arguments) {
    Answer answer = co_await attachments::stage_feedback_image(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.bytes), std::move(arguments.caption));
    co_return answer;
}

platform::Task<Answer> image_stages(AppHandle app, A::ProfileTask arguments) {
    Answer answer = co_await attachments::image_stages(app->state(), std::move(arguments.profile),
                                                       std::move(arguments.task_id));
    co_return answer;
}

platform::Task<Answer> update_image_stage_caption(AppHandle app,
                                                  A::UpdateImageStageCaption arguments) {
    Answer answer = co_await attachments::update_image_stage_caption(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.stage_id), std::move(arguments.caption));
    co_return answer;
}

platform::Task<Answer> remove_image_stage(AppHandle app, A::ImageStage arguments) {
    Answer answer = co_await attachments::remove_image_stage(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.stage_id));
    co_return answer;
}

platform::Task<Answer> publish_image_comment(AppHandle app, A::PublishImageComment arguments) {
    Answer answer = co_await attachments::publish_image_comment(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        arguments.task_version, std::move(arguments.body), std::move(arguments.stage_ids),
        std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> release_operations(AppHandle app, A::ProfileOnly arguments) {
    Answer answer =
        co_await releases::release_operations(app->state(), std::move(arguments.profile));
    co_return answer;
}

platform::Task<Answer> release_operation(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await releases::release_operation(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> release_operations_page(AppHandle app, A::ReleasePage arguments) {
    Answer answer = co_await releases::release_operations_page(
        app->state(), std::move(arguments.profile), arguments.before,
        std::move(arguments.release_id));
    co_return answer;
}

platform::Task<Answer> retry_release_operation(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await releases::retry_release_operation(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> review_query(AppHandle app, A::ReviewQuery arguments) {
    Answer answer = co_await reviews::review_query(app->state(), std::move(arguments.profile),
                                                   std::move(arguments.query));
    co_return answer;
}

platform::Task<Answer> mutate_review(AppHandle app, A::MutateReview arguments) {
    Answer answer = co_await reviews::mutate_review(app->state(), std::move(arguments.profile),
                                                    std::move(arguments.request),
                                                    std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> review_operations(AppHandle app, A::ProfileOnly arguments) {
    Answer answer =
        co_await reviews::review_operations(app->state(), std::move(arguments.profile));
    co_return answer;
}

platform::Task<Answer> review_operation(AppHandle app, A::TaskOperation arguments) {
    Answer answer = co_await reviews::review_operation(app->state(), std::move(arguments.profile),
                                                       std::move(arguments.task_id),
                                                       std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> review_operations_page(AppHandle app, A::ReviewPage arguments) {
    Answer answer = co_await reviews::review_operations_page(
        app->state(), std::move(arguments.profile), arguments.before, std::move(arguments.task_id));
    co_return answer;
}

platform::Task<Answer> review_registration_operation(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await reviews::review_registration_operation(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> review_registration_operations_page(AppHandle app,
                                                           A::ProfileBefore arguments) {
    Answer answer = co_await reviews::review_registration_operations_page(
        app->state(), std::move(arguments.profile), arguments.before);
    co_return answer;
}

platform::Task<Answer> retry_review_operation(AppHandle app, A::ProfileOperation arguments) {
    Answer answer = co_await reviews::retry_review_operation(
        app->state(), std::move(arguments.profile), std::move(arguments.operation_id));
    co_return answer;
}

platform::Task<Answer> review_sources(AppHandle app, A::ProfileTask arguments) {
    Answer answer = co_await reviews::review_sources(app->state(), std::move(arguments.profile),
                                                     std::move(arguments.task_id));
    co_return answer;
}

platform::Task<Answer> save_review_source(AppHandle app, A::SaveReviewSource arguments) {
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

platform::Task<Answer> remove_review_source(AppHandle app, A::ProfileSource arguments) {
    Answer answer = co_await reviews::remove_review_source(
        app->state(), std::move(arguments.profile), std::move(arguments.source_id));
    co_return answer;
}

platform::Task<Answer> preview_checkpoint(AppHandle app, A::PreviewCheckpoint arguments) {
    Answer answer = co_await reviews::preview_checkpoint(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.worktree_id), std::move(arguments.base_revision),
        std::move(arguments.repository_id));
    co_return answer;
}

platform::Task<Answer> publish_checkpoint(AppHandle app, A::ProfileSource arguments) {
    Answer answer = co_await reviews::publish_checkpoint(
        app->state(), std::move(arguments.profile), std::move(arguments.source_id));
    co_return answer;
}

platform::Task<Answer> image_operations(AppHandle app, A::ProfileTask arguments) {
    Answer answer = co_await attachments::image_operations(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id));
    co_return answer;
}

platform::Task<Answer> retry_image_operation(AppHandle app, A::TaskOperation arguments) {
    Answer answer = co_await attachments::retry_image_operation(
        app->state(), std::move(arguments.profile), std::move(arguments.task_id),
        std::move(arguments.operation_id));
    co_return answer;
}

template <bool preview>
platform::Task<Answer> feedback_image(AppHandle app, A::FeedbackImage arguments) {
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

platform::Task<Answer> dismiss_invitation(AppHandle app, A::OptionalRequestId arguments) {
    auto dismissed = invitation_links::dismiss_invitation(*app, arguments.request_id);
    if (!dismissed) co_return std::unexpected(std::move(dismissed.error()));
    co_return std::string("null");
}

// Ordered as the interface's areas: the state, the connection, enrollment and invitations,
// repositories, agent connections, tasks, groups, releases, reviews, images.
const std::array<CommandRow, 66> rows = {{
    {"get_state", Runs::task, Lock::none, std::nullopt, run<A::NoArguments, get_state>},
    {"frontend_ready", Runs::task, Lock::none, std::nullopt, run<A::NoArguments, frontend_ready>},
    {"connect_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::ServerUrl, connect_workspace>},
    {"disconnect_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, disconnect_workspace>},
    {"retry_sync", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, retry_sync>},
    {"enroll_workspace", Runs::task, Lock::operation, std::nullopt,
     run<A::Enrollment, enroll_workspace>},
    {"get_pending_enrollment", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, get_pending_enrollment>},
    {"discard_pending_enrollment", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, discard_pending_enrollment>},
    {"list_workspace_invites", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, list_workspace_invites>},
    {"clear_invite_share", Runs::task, Lock::operation, std::nullopt,
     run<A::InviteId, clear_invite_share>},
    {"create_workspace_invite", Runs::task, Lock::operation, std::nullopt,
     run<A::NoArguments, create_workspace_invite>},
    {"revoke_workspace_invite", Runs::task, Lock::operation, std::nullopt,
     run<A::InviteId, revoke_workspace_invite>},
    {"pending_invitation", Runs::inbox, Lock::inbox, std::nullopt,
     run<A::NoArguments, pending_invitation>},
    {"dismiss_invitation", Runs::inbox, Lock::inbox, std::nullopt,
     run<A::OptionalRequestId, dismiss_invitation>},
    {"preview_invitation", Runs::task, Lock::operation, std::nullopt,
     run<A::RequestId, preview_invitation>},
    {"join_invitation", Runs::task, Lock::operation, std::nullopt,
     run<A::JoinInvitation, join_invitation>},
    {"get_repositories", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, get_repositories>},
    {"refresh_repositories", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, refresh_repositories>},
    {"choose_repository_folder", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, choose_repository_folder>},
    {"forget_repository_folder", Runs::task, Lock::repository, std::nullopt,
     run<A::NoArguments, forget_repository_folder>},
    {"get_agent_connections", Runs::task, Lock::none, std::nullopt,
     run<A::NoArguments, get_agent_connections>},
    {"prepare_agent_connection", Runs::task, Lock::operation_then_repository, std::nullopt,
     run<A::PrepareAgentConnection, prepare_agent_connection>},
    {"prepare_group_agent_connection", Runs::task, Lock::operation_then_repository, std::nullopt,
     run<A::PrepareGroupAgentConnection, prepare_group_agent_connection>},
    {"disconnect_agent_connection", Runs::task, Lock::operation, std::nullopt,
     run<A::ConnectionId, disconnect_agent_connection>},
    {"discover_agent_sessions", Runs::task, Lock::none, std::nullopt,
     run<A::DiscoverAgentSessions, discover_agent_sessions>},
    {"create_task", Runs::task, Lock::operation, std::nullopt,
     run<A::Title, create_task>},
    {"create_task_with_receipt", Runs::task, Lock::operation, std::nullopt,
     run<A::CreateTaskWithReceipt, create_task_with_receipt>},
    {"add_feedback", Runs::task, Lock::operation, std::nullopt,
     run<A::AddFeedback, add_feedback>},
    {"task_query", Runs::task, Lock::operation, Module::tasks,
     run<A::TaskQuery, task_query>},
    {"update_task", Runs::task, Lock::operation, Module::tasks,
     run<A::UpdateTask, update_task>},
    {"task_edit_operations", Runs::task, Lock::operation, Module::tasks,
     run<A::ProfileBefore, task_edit_operations>},
    {"retry_task_edit", Runs::task, Lock::operation, Module::tasks,
     run<A::ProfileOperation, retry_task_edit>},
    {"publish_group_feedback", Runs::task, Lock::operation, Module::groups,
     run<A::PublishGroupFeedback, publish_group_feedback>},
    {"retry_group_feedback", Runs::task, Lock::operation, Module::groups,
     run<A::ProfileOperation, retry_group_feedback>},
    {"group_feedback_operations", Runs::task, Lock::operation, Module::groups,
     run<A::ProfileOnly, group_feedback_operations>},
    {"group_context", Runs::task, Lock::operation, Module::groups,
     run<A::GroupContext, group_context>},
    {"release_query", Runs::task, Lock::operation, Module::releases,
     run<A::ReleaseQuery, release_query>},
    {"preview_release", Runs::task, Lock::operation, Module::releases,
     run<A::PreviewRelease, preview_release>},
    {"mutate_release", Runs::task, Lock::operation, Module::releases,
     run<A::MutateRelease, mutate_release>},
    {"release_operations", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOnly, release_operations>},
    {"release_operation", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOperation, release_operation>},
    {"release_operations_page", Runs::task, Lock::operation, Module::releases,
     run<A::ReleasePage, release_operations_page>},
    {"retry_release_operation", Runs::task, Lock::operation, Module::releases,
     run<A::ProfileOperation, retry_release_operation>},
    {"review_query", Runs::task, Lock::operation, Module::reviews,
     run<A::ReviewQuery, review_query>},
    {"mutate_review", Runs::task, Lock::operation, Module::reviews,
     run<A::MutateReview, mutate_review>},
    {"review_operations", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOnly, review_operations>},
    {"review_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::TaskOperation, review_operation>},
    {"review_operations_page", Runs::task, Lock::operation, Module::reviews,
     run<A::ReviewPage, review_operations_page>},
    {"review_registration_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOperation, review_registration_operation>},
    {"review_registration_operations_page", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileBefore, review_registration_operations_page>},
    {"retry_review_operation", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileOperation, retry_review_operation>},
    {"review_sources", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileTask, review_sources>},
    {"preview_checkpoint", Runs::task, Lock::operation, Module::reviews,
     run<A::PreviewCheckpoint, preview_checkpoint>},
    {"save_review_source", Runs::task, Lock::operation, Module::reviews,
     run<A::SaveReviewSource, save_review_source>},
    {"publish_checkpoint", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileSource, publish_checkpoint>},
    {"remove_review_source", Runs::task, Lock::operation, Module::reviews,
     run<A::ProfileSource, remove_review_source>},
    {"choose_feedback_images", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::ProfileTask, choose_feedback_images>},
    {"stage_feedback_image", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::StageFeedbackImage, stage_feedback_image>},
    {"image_stages", Runs::task, Lock::operation, Module::images,
     run<A::ProfileTask, image_stages>},
    {"update_image_stage_caption", Runs::task, Lock::operation, Module::images,
     run<A::UpdateImageStageCaption, update_image_stage_caption>},
    {"remove_image_stage", Runs::task, Lock::operation, Module::images,
     run<A::ImageStage, remove_image_stage>},
    {"publish_image_comment", Runs::task, Lock::operation, Module::images,
     run<A::PublishImageComment, publish_image_comment>},
    {"image_operations", Runs::task, Lock::operation, Module::images,
     run<A::ProfileTask, image_operations>},
    {"retry_image_operation", Runs::task, Lock::operation, Module::images,
     run<A::TaskOperation, retry_image_operation>},
    {"feedback_image", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::FeedbackImage, feedback_image<false>>},
    {"feedback_image_preview", Runs::task, Lock::operation_around_guard, Module::images,
     run<A::FeedbackImage, feedback_image<true>>},
}};

}  // namespace

std::span<const CommandRow> command_table() {
    return rows;
}

const CommandRow* find_command(std::string_view name) {
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const CommandRow& row) { return row.name == name; });
    return found == rows.end() ? nullptr : &*found;
}

platform::Task<platform::CommandResult> dispatch(AppHandle app, platform::CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (!row) co_return platform::CommandResult::not_found();
    const std::string prefix = "Command " + call.name + ": ";
    auto parsed = json::parse(call.arguments);
    if (!parsed)
        co_return platform::CommandResult::failure(prefix + "the arguments are not valid JSON.");
    if (!parsed->object())
        co_return platform::CommandResult::failure(prefix +
                                                   "the arguments must be one JSON object.");
    // The window loads its page only after the setup step registered the state.
    if (!app->has_state())
        co_return platform::CommandResult::failure(std::string(sentences::still_starting));
    const json::Value arguments = std::move(*parsed);
    Answer answer = co_await row->run(app, row->name, arguments);
    if (!answer) co_return platform::CommandResult::failure(std::move(answer.error()));
    co_return platform::CommandResult::value(std::move(*answer));
}

platform::CommandHandler command_handler(AppHandle app) {
    return [app = std::move(app)](platform::CommandCall call) {
        return dispatch(app, std::move(call));
    };
}

}  // namespace torvi::shell
