/*
 * Builds a control::Routes table whose handlers do no work of their own: each appends a RouteCall
 * to a shared RouteLog and then returns a canned answer. A test makes the log, hands it to
 * recording_routes, drives whatever calls the routes, and reads calls() to see which ones ran and
 * with what. The entry is written before the answer, so a caller that has its reply can already
 * find the call in the log. The handlers share only that log, whose mutex lets them run on
 * different threads.
 */
#pragma once
// Control routes that record each call (the route's name and its arguments in their value form)
// and answer a fixed reply instead of reaching a feature. Any thread.

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/shell/control.h"

namespace torvi::shell::testing {

// Equality covers both the name and the arguments, so a test can compare whole vectors of calls,
// order included.
struct RouteCall {
    std::string route;
    // One element per logged argument, in parameter order; a call without arguments holds []
    // rather than null.
    nlohmann::json arguments;  // an array
    bool operator==(const RouteCall&) const = default;
    // GoogleTest finds this through argument-dependent lookup and uses it in failure messages,
    // where a call prints as its name followed directly by its array, such as status[].
    friend void PrintTo(const RouteCall& call, std::ostream* out) {
        *out << call.route << call.arguments.dump();
    }
};

class RouteLog {
  public:
    void add(RouteCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so the caller can walk it without the lock while further calls are being
    // added.
    std::vector<RouteCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RouteCall> calls_;
};

// Passes each argument through to_value and keeps the results in one array. array() is spelled out
// because a plain brace list turns into an object when every element is a pair starting with a
// string: a single argument ["a","b"] would become {"a":"b"} instead of [["a","b"]].
template <class... A>
nlohmann::json arguments_of(const A&... arguments) {
    return nlohmann::json::array({torvi::json::to_value(arguments)...});
}

// The reply of every recording text route: {"route": its name}.
inline std::string reply_of(const std::string& route) {
    return nlohmann::json{{"route", route}}.dump();
}

// A staged image as the feature answers it, preview data included.
inline nlohmann::json recorded_stage(const std::string& id) {
    // The id goes in twice, for the stage and for its image, so stages s1 and s2 can be told apart
    // at either level.
    return {{"id", id},
            {"task_id", "t"},
            {"image", {{"id", id}, {"width", 1}}},
            {"preview_data_url", "data:image/png;base64,AAAA"}};
}

// Each handler holds its own shared_ptr to the log, so the log lives at least as long as the
// table. It must not be null, since the handlers use it unchecked.
inline control::Routes recording_routes(std::shared_ptr<RouteLog> log) {
    using control::Outcome;
    using control::Routes;
    using control::TextAnswer;
    namespace agent = torvi_bridge::agent;
    Routes r;
    // Makes a route that answers JSON text. The types A cannot be deduced from the name, so each
    // use below spells them out through operator(), and they must fit the field being assigned.
    const auto text = [&]<class... A>(std::string name, std::string reply = {}) {
        // An empty reply stands for the default, so a route that needs another answer passes its
        // own JSON text.
        if (reply.empty()) reply = reply_of(name);
        // Captured by value because the maker's locals are gone when the route runs. The coroutine
        // reads these captures through the closure, not from its own frame, so the table must
        // outlive every task started from it.
        return Routes::Text<A...>([log, name, reply](DesktopState&, A... arguments,
                                                     Withdrawal) -> platform::Task<TextAnswer> {
            log->add({name, arguments_of(arguments...)});
            co_return reply;
        });
    };
    // The counterpart for routes that answer an Outcome: the reply is a JSON value, not text, and
    // is the route object each time.
    const auto own = [&]<class... A>(std::string name) {
        return Routes::Own<A...>(
            [log, name](DesktopState&, A... arguments, Withdrawal) -> platform::Task<Outcome> {
                log->add({name, arguments_of(arguments...)});
                co_return nlohmann::json{{"route", name}};
            });
    };
    r.status = own.template operator()<>("status");
    r.tasks = own.template operator()<>("tasks");
    r.connections = own.template operator()<>("connections");
    // Written out because own would log every parameter between the state and the Withdrawal, the
    // AppHandle among them; here only the path is logged.
    r.open_folder = [log](DesktopState&, AppHandle, std::string path,
                          Withdrawal) -> platform::Task<Outcome> {
        log->add({"open_folder", arguments_of(path)});
        co_return nlohmann::json{{"route", "open_folder"}};
    };
    r.import_tasks = own.template operator()<agent::ImportTasks>("import_tasks");
    r.imports = own.template operator()<agent::ProfileIdentity>("imports");
    r.retry_import = own.template operator()<agent::ProfileIdentity, std::string>("retry_import");
    r.repositories = [log](DesktopState&, Withdrawal) -> platform::Task<RepositoryAnswer> {
        // Logged as get_repositories, not under the field's name, so expectations must use that
        // string.
        log->add({"get_repositories", nlohmann::json::array()});
        co_return repositories::RepositoryView{};
    };
    r.sessions = [log](agent::Sessions request) -> platform::Task<agent_sessions::Discovery> {
        // This route gets neither the state nor a Withdrawal; its request is logged as the single
        // argument of discover.
        log->add({"discover", arguments_of(request)});
        co_return agent_sessions::SessionInventory{};
    };
    // Both preparation routes have the same signature, so only the logged name tells them apart.
    const auto prepare = [&](std::string name) {
        return Routes::Prepare(
            [log, name](DesktopState&, AppHandle, std::string scope, std::string provider,
                        std::vector<std::string> worktrees, std::optional<std::string> resume,
                        std::optional<std::string> cwd, agent_api::PreparationGuard guard,
                        Withdrawal) -> platform::Task<AgentAnswer> {
                nlohmann::json arguments = arguments_of(scope, provider, worktrees, resume, cwd);
                // The guard is logged as one nested array in sixth place: [scope, provider,
                // worktrees, resume, cwd, [profile, replace_connection_id]].
                arguments.push_back(arguments_of(guard.profile, guard.replace_connection_id));
                log->add({name, std::move(arguments)});
                co_return agent_connections::AgentConnectionsView{};
            });
    };
    r.prepare_connection = prepare("prepare_connection");
    r.prepare_group_connection = prepare("prepare_group_connection");

    using Profile = agent::ProfileIdentity;
    using Id = std::optional<std::string>;
    r.update_task =
        text.template operator()<Profile, std::string, torvi_tasks::lifecycle::TaskEdit, Id>(
            "tasks::update_task");
    r.task_query =
        text.template operator()<Profile, torvi_tasks::lifecycle::TaskQuery>("tasks::task_query");
    r.task_edit_operations = text.template operator()<Profile, std::optional<std::int64_t>>(
        "tasks::task_edit_operations");
    // Called with a profile p and "e1", this logs tasks::retry_task_edit with [p, "e1"] and
    // answers {"route":"tasks::retry_task_edit"}.
    r.retry_task_edit = text.template operator()<Profile, std::string>("tasks::retry_task_edit");

    r.release_query = text.template operator()<Profile, torvi_tasks::releases::ReleaseQuery>(
        "releases::release_query");
    r.preview_release = text.template operator()<Profile, torvi_tasks::releases::ReleaseMutation>(
        "releases::preview_release");
    r.mutate_release =
        text.template operator()<Profile, torvi_tasks::releases::ReleaseMutation, Id>(
            "releases::mutate_release");
    r.release_operation =
        text.template operator()<Profile, std::string>("releases::release_operation");
    r.release_operations_page = text.template operator()<Profile, std::optional<std::int64_t>, Id>(
        "releases::release_operations_page");
    r.release_operations = text.template operator()<Profile>("releases::release_operations");
    r.retry_release_operation =
        text.template operator()<Profile, std::string>("releases::retry_release_operation");

    // The review routes take one value each, so their logged arrays have a single element, while
    // the task and release routes log the profile and each further value separately.
    r.review_query = text.template operator()<agent::QueryReviews>("reviews::review_query");
    r.mutate_review = text.template operator()<agent::MutateReview>("reviews::mutate_review");
    r.review_operations = text.template operator()<Profile>("reviews::review_operations");
    r.review_operation =
        text.template operator()<agent::ReviewOperationId>("reviews::review_operation");
    r.review_registration_operation = text.template operator()<agent::RetryReleaseOperation>(
        "reviews::review_registration_operation");
    r.review_registration_operations_page = text.template operator()<agent::ReviewRegistrationPage>(
        "reviews::review_registration_operations_page");
    r.review_operations_page =
        text.template operator()<agent::ReviewOperationPage>("reviews::review_operations_page");
    r.retry_agent_review_operation = text.template operator()<agent::RetryReleaseOperation>(
        "reviews::retry_agent_review_operation");
    r.review_sources = text.template operator()<agent::ReviewSources>("reviews::review_sources");
    r.preview_checkpoint =
        text.template operator()<agent::PreviewCheckpoint>("reviews::preview_checkpoint");
    r.save_review_source =
        text.template operator()<agent::SaveReviewSource>("reviews::save_review_source");
    r.publish_checkpoint =
        text.template operator()<agent::ReviewSourceId>("reviews::publish_checkpoint");
    // The reply is the JSON text null, which parses to a null value instead of the route object.
    r.remove_review_source =
        text.template operator()<agent::ReviewSourceId>("reviews::remove_review_source", "null");

    r.stage_feedback_image_file =
        text.template operator()<Profile, std::string, std::string, std::string>(
            "attachments::stage_feedback_image_file", recorded_stage("s1").dump());
    // Answers an array of two stages, s1 before s2, whatever the arguments are.
    r.image_stages = text.template operator()<Profile, std::string>(
        "attachments::image_stages",
        nlohmann::json::array({recorded_stage("s1"), recorded_stage("s2")}).dump());
    r.remove_image_stage = text.template operator()<Profile, std::string, std::string>(
        "attachments::remove_image_stage", "null");
    r.publish_image_comment =
        text.template
        operator()<Profile, std::string, std::int64_t, std::string, std::vector<std::string>, Id>(
            "attachments::publish_image_comment");
    r.image_operations =
        text.template operator()<Profile, std::string>("attachments::image_operations");
    r.retry_image_operation = text.template operator()<Profile, std::string, std::string>(
        "attachments::retry_image_operation");
    return r;
}

}  // namespace torvi::shell::testing
