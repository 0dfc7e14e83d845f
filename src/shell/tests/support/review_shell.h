/*
 * Brings a whole Shell online against a fake workspace and lets review tests reach it by three
 * ways: the interface command through dispatch, the control route's function, and the coordinator
 * directly. The helpers that make these calls block the test thread and give back JSON, either the
 * answer's value or {"failure": sentence}, so results can be compared whichever way was used.
 * Other helpers look at what a call left behind, in the cache database and in the fake service's
 * request list.
 */
#pragma once
// A desktop shell connected online to the fake workspace seeded for review commands, with the
// calls the review tests make on both routes. Test thread only.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/json/record.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/review_seed.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::testing {

using torvi::testing::FakeWorkspace;
using torvi::testing::ReviewSeed;

// Has the same shape as a failed Shell::call, so a test can compare the two directly.
inline nlohmann::json failure(std::string_view sentence) {
    return {{"failure", std::string(sentence)}};
}

inline std::string upper(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for negative char values other than
    // EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A shell connected online to a fake workspace seeded for review commands.
class ReviewShell {
  public:
    using json = nlohmann::json;

    // Connects first and then waits for the online state. A failure is recorded but does not stop
    // the test, whose body still runs.
    explicit ReviewShell(const json& seed = ReviewSeed::seed()) : workspace(service, seed) {
        const auto file = testing::write_credential(directory.path() / "credential.json", workspace);
        if (shell.connect(file, service.origin()).contains("failure") ||
            !shell.published([](const json& v) { return v["connection"] == "online"; }))
            ADD_FAILURE() << "the shell did not come online";
    }
    // Runs before any member is destroyed, while the directory still holds the saved profile that
    // names the token to forget.
    ~ReviewShell() { testing::forget_keyring_items(directory.path()); }

    json profile() const {
        return {{"server_url", service.origin()},
                {"workspace_id", workspace.workspace_id()},
                {"user_id", workspace.user_id()},
                {"device_id", workspace.device_id()}};
    }
    // The same four values as profile(), in the struct form that the control functions take.
    torvi_bridge::agent::ProfileIdentity identity() const {
        return {service.origin(), workspace.workspace_id(), workspace.user_id(),
                workspace.device_id()};
    }

    // The interface command with the profile added.
    json call(const std::string& name, json arguments = json::object()) {
        // Overwrites any profile the caller passed; to send a different one, use shell.call
        // directly.
        arguments["profile"] = profile();
        return shell.call(name, arguments);
    }
    json query(const json& query) { return call("review_query", {{"query", query}}); }
    json mutate(const json& request, std::optional<std::string> operation_id = std::nullopt) {
        json arguments = {{"request", request}};
        // Without an id the key is left out altogether, not sent as null.
        if (operation_id) arguments["operationId"] = *operation_id;
        return call("mutate_review", arguments);
    }
    json retry(const std::string& operation_id) {
        return call("retry_review_operation", {{"operationId", operation_id}});
    }
    // The control route's retry.
    json agent_retry(const std::string& operation_id) {
        return answer(shell.runtime.block_on(reviews::retry_agent_review_operation(
            shell.app->state(), identity(), operation_id)));
    }
    // A change made straight through the coordinator (a publication never passes the
    // command), its value form or {"failure"}.
    json coordinator_mutate(const json& request) {
        auto coordinator = shell.runtime.block_on(shell.app->state().coordinator());
        if (!coordinator) return failure(coordinator.error());
        // A request that does not read as a ReviewMutation gives the fixed sentence "unread" and
        // never reaches the coordinator.
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewMutation>(request);
        if (!read) return failure("unread");
        auto saved = shell.runtime.block_on(coordinator->mutate_review(std::move(*read)));
        if (!saved) return failure(saved.error().sentence());
        return *saved;
    }
    // The journal's row number of an operation (-1 when not stored).
    std::int64_t row_of(const std::string& operation_id) {
        auto coordinator = shell.runtime.block_on(shell.app->state().coordinator());
        if (!coordinator) return -1;
        // Declared before the statement, so the statement is destroyed first, while the cache is
        // still locked.
        auto cache = coordinator->lock_cache();
        auto select =
            cache->database.prepare("SELECT rowid FROM review_operations WHERE operation_id=?1");
        if (!select || !select->bind(1, std::string_view(operation_id))) return -1;
        auto row = select->step();
        // A failed step and a missing row both end in -1, as do a missing coordinator and a failed
        // prepare or bind above.
        return row && *row ? select->integer(0) : -1;
    }

    // Counts by exact target alone and does not look at the method, so every request to that path
    // adds one.
    std::size_t posts(const std::string& relative) const {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            count += request.target == workspace.path(relative);
        return count;
    }

    // Turns a control function's text answer into the form that call() gives; text that is not
    // JSON makes parse throw.
    static json answer(const reviews::ReviewAnswer& result) {
        if (!result) return failure(result.error());
        return json::parse(*result);
    }

    // The order of these members matters: the workspace needs the service and the shell needs the
    // directory. Destruction runs in reverse, so the shell stops its connection while the service
    // and directory still exist.
    torvi::testing::FakeService service;
    FakeWorkspace workspace;
    torvi::testing::TempDirectory directory;
    Shell shell{directory.path()};
};

}  // namespace torvi::shell::testing
