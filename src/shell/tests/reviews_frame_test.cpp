// The review command frame on both routes, without a service: every review command refused in
// order (shutting down, no connection, the identity byte for byte) by the interface's command
// table and by the control executor's plain functions, the "publish" refusal before the guard,
// and an interface command that meets shutdown still waiting for the operation lock first.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/connected.h"
#include "support/recording_app.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/testing/review_seed.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::reviews_frame_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using reviews::ReviewAnswer;
using torvi::testing::ReviewSeed;
using torvi_bridge::agent::ProfileIdentity;
using torvi_client::ClientView;

// These three sentences are the guard's whole answers. The route helpers prefix "failure: " and
// the tests compare the complete text, so a change of one character here or in the commands breaks
// the match.
const std::string kShuttingDown = "Torvi is shutting down.";
const std::string kConnectFirst = "Connect a workspace first.";
const std::string kIdentityChanged =
    "The workspace identity changed. Read status again before changing workspace state.";
const std::string kPublishFromSource = "Publish code from an explicitly selected local source.";
const std::string kOperation = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";

// The keys are spelled out because the result becomes the "profile" argument of an interface
// command, where an altered server_url must arrive exactly as the test wrote it.
json profile_json(const ProfileIdentity& p) {
    return {{"server_url", p.server_url},
            {"workspace_id", p.workspace_id},
            {"user_id", p.user_id},
            {"device_id", p.device_id}};
}

// Turns request JSON into the typed value the control functions take. If the JSON does not read,
// the expectation marks the test failed and a default value is returned, so the empty result is
// not dereferenced.
torvi_tasks::reviews::ReviewMutation mutation(const json& value) {
    auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewMutation>(value);
    EXPECT_TRUE(read.has_value());
    return read ? std::move(*read) : torvi_tasks::reviews::ReviewMutation{};
}

// The typed twin of the {"kind", "repositories"} argument in the review_query row below; the two
// must stay the same for both routes to be asked the same thing.
torvi_tasks::reviews::ReviewQuery repositories_query() {
    auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewQuery>(json{{"kind", "repositories"}});
    EXPECT_TRUE(read.has_value());
    return read ? std::move(*read) : torvi_tasks::reviews::ReviewQuery{};
}

// One review command on both routes: its interface arguments beside the profile, and the
// control function with the same values.
struct Command {
    // The interface command's name, optionally followed by a space and a note. The note shows in
    // the trace and is cut off before dispatch.
    const char* name;
    json arguments;
    std::function<platform::Task<ReviewAnswer>(DesktopState&, ProfileIdentity)> control;
};

// Builds the table anew for each call. The control lambdas capture nothing, taking the state and
// profile as parameters, so one table works with whichever desktop state the fixture has just
// prepared.
std::vector<Command> commands() {
    return {
        {"review_query", {{"query", {{"kind", "repositories"}}}},
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::review_query(s, std::move(p), repositories_query());
         }},
        {"mutate_review", {{"request", ReviewSeed::comment()}},
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::mutate_review(s, std::move(p), mutation(ReviewSeed::comment()),
                                           std::nullopt);
         }},
        {"review_operations", json::object(),
         [](DesktopState& s, ProfileIdentity p) { return reviews::review_operations(s, std::move(p)); }},
        {"review_operations_page", {{"before", 1}},
         [](DesktopState& s, ProfileIdentity p) {
             // The interface arguments give only "before"; the control function has one more
             // parameter, passed here as nullopt, just as the registration page below passes
             // nullopt for its absent cursor.
             return reviews::review_operations_page(s, std::move(p), 1, std::nullopt);
         }},
        {"review_operation", {{"taskId", ReviewSeed::kTask}, {"operationId", kOperation}},
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::review_operation(s, std::move(p), ReviewSeed::kTask, kOperation);
         }},
        {"review_registration_operation", {{"operationId", kOperation}},
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::review_registration_operation(s, std::move(p), kOperation);
         }},
        {"review_registration_operations_page", json::object(),
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::review_registration_operations_page(s, std::move(p), std::nullopt);
         }},
        {"retry_review_operation", {{"operationId", kOperation}},
         [](DesktopState& s, ProfileIdentity p) {
             return reviews::retry_review_operation(s, std::move(p), kOperation);
         }},
        {"retry_review_operation (agent)", {{"operationId", kOperation}},
         [](DesktopState& s, ProfileIdentity p) {
             // This row differs from the one above only on the control route. Its interface name
             // is cut at the space, so "retry_review_operation (agent)" dispatches
             // retry_review_operation a second time.
             return reviews::retry_agent_review_operation(s, std::move(p), kOperation);
         }},
    };
}

// One reason for the guard to refuse. Either function pointer may be null, which means that side
// is left as it is and still matches the other.
struct Cause {
    const char* name;
    bool shutting_down;
    bool connected;
    void (*change_profile)(ProfileIdentity&);
    void (*change_view)(ClientView&);
    std::string sentence;
};

// The rows pin the order of the checks. Shutting down gives the same sentence with and without a
// connection, so it is tested before the connection; the last three rows have both earlier checks
// passing and differ only in identity. The sentences are copied from the constants above, which
// must stay defined first in this file to be initialized by then. Row 0 is also used by the
// shutdown test.
const Cause kCauses[] = {
    {"shutting down", true, true, nullptr, nullptr, kShuttingDown},
    {"shutting down without a connection", true, false, nullptr, nullptr, kShuttingDown},
    {"no connection", false, false, nullptr, nullptr, kConnectFirst},
    {"server_url in another letter case", false, true,
     [](ProfileIdentity& p) { p.server_url = "https://EXAMPLE.com"; }, nullptr, kIdentityChanged},
    {"a view without its user", false, true, nullptr, [](ClientView& v) { v.user_id.reset(); },
     kIdentityChanged},
    {"a view without its workspace", false, true, nullptr,
     [](ClientView& v) { v.workspace_id.reset(); }, kIdentityChanged},
};

class ReviewFrame : public ::testing::Test {
  protected:
    // A fresh desktop state on the recording handle, connected to `connected` when given.
    void prepare(const Cause& cause) {
        // Drops the connection of the previous round. Otherwise a cause without a connection would
        // leave the old one in place, and the tests use this optional to decide whether there is a
        // journal to read.
        connected.reset();
        app = std::make_shared<testing::RecordingApp>(runtime);
        app->set_state(std::make_shared<DesktopState>(directory.path()));
        if (cause.connected) {
            connected.emplace();
            if (cause.change_view) {
                // The current view is copied, altered and shown again, so everything but the field
                // the cause clears stays as the coordinator had it.
                ClientView view = *connected->coordinator().view();
                cause.change_view(view);
                connected->show(view);
            }
            // The coordinator is stored under the connection's own lock, which has to be awaited,
            // hence the coroutine. It captures nothing: what it uses after the co_await lives in
            // its parameters, and the app keeps the state alive while block_on waits.
            runtime.block_on(
                [](DesktopState& s, torvi_client::Coordinator c) -> platform::Task<void> {
                    auto connection = co_await s.active_connection.lock();
                    connection->coordinator = std::move(c);
                }(app->state(), connected->coordinator()));
        }
        // Set last, with the connection already in place, so the first row really has both a
        // usable connection and a shutdown under way.
        app->state().shutting_down = cause.shutting_down;
    }

    // "value: …" or "failure: …".
    std::string interface_call(const std::string& name, json arguments, const ProfileIdentity& p) {
        // The arguments come by value, so adding the profile leaves the command table untouched.
        // For review_operations_page, {"before": 1} becomes {"before": 1, "profile": {...}}.
        arguments["profile"] = profile_json(p);
        const platform::CommandResult result =
            runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments.dump()}));
        // Any result kind other than value is reported as a failure, which gives both routes one
        // form to compare.
        return (result.kind() == platform::CommandResult::Kind::value ? "value: " : "failure: ") +
               result.text();
    }
    // Calls the control function directly, without the command table, and folds its answer into
    // the same "value: " or "failure: " text as interface_call.
    std::string control_call(const Command& command, const ProfileIdentity& p) {
        const ReviewAnswer answer = runtime.block_on(command.control(app->state(), p));
        return answer ? "value: " + *answer : "failure: " + answer.error();
    }

    // Members are destroyed in reverse order, so the app, the connection and the directory go
    // before the runtime they were used with. Keep the runtime first.
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    std::optional<testing::Connected> connected;
    std::shared_ptr<testing::RecordingApp> app;
};

TEST_F(ReviewFrame, EveryCommandRefusesInOrderOnBothRoutes) {
    // Six causes times nine commands gives 54 pairs, and both routes are called for each pair.
    for (const Cause& cause : kCauses) {
        for (const Command& command : commands()) {
            SCOPED_TRACE(std::string(cause.name) + ": " + command.name);
            // A copy, so that a cause which edits the profile does not change the shared identity
            // for later rounds.
            ProfileIdentity profile = testing::kIdentity;
            if (cause.change_profile) cause.change_profile(profile);
            const std::string refusal = "failure: " + cause.sentence;
            // Without a space find returns npos and substr keeps the whole name, so only the agent
            // row is shortened.
            const std::string interface_name =
                std::string(command.name).substr(0, std::string(command.name).find(' '));
            prepare(cause);
            EXPECT_EQ(interface_call(interface_name, command.arguments, profile), refusal);
            // The second route gets its own fresh state, so its answer cannot depend on what the
            // first call did.
            prepare(cause);
            EXPECT_EQ(control_call(command, profile), refusal);
            // Nothing reached the journal.
            if (connected) {
                // Reads the journal from the coordinator itself, because the commands would refuse
                // here. Causes without a connection have no coordinator to ask.
                auto saved = connected->coordinator().review_operations();
                ASSERT_TRUE(saved) << saved.error().sentence();
                EXPECT_EQ(*saved, json::array());
            }
        }
    }
}

TEST_F(ReviewFrame, APublishRequestIsRefusedBeforeTheGuard) {
    // The causes are the same six, yet one sentence is expected for them all: a publish request is
    // turned away even while shutting down or without a connection.
    const json publish = ReviewSeed::publish();
    for (const Cause& cause : kCauses) {
        SCOPED_TRACE(cause.name);
        ProfileIdentity profile = testing::kIdentity;
        if (cause.change_profile) cause.change_profile(profile);
        prepare(cause);
        EXPECT_EQ(interface_call("mutate_review", {{"request", publish}}, profile),
                  "failure: " + kPublishFromSource);
        // The control route is given an operation id here, while the command table passes none;
        // the id makes no difference to the refusal.
        const ReviewAnswer answer = runtime.block_on(
            reviews::mutate_review(app->state(), profile, mutation(publish), kOperation));
        EXPECT_EQ(answer, std::unexpected(kPublishFromSource));
    }
}

TEST_F(ReviewFrame, ShutdownIsReadOnlyOnceTheOperationLockIsHeld) {
    // Row 0 is shutting down with a connection, so the only thing that can delay the refusal is
    // the lock.
    prepare(kCauses[0]);
    // Taken before the call starts, so the command has to queue. The optional lets the test
    // release the guard at a chosen point.
    std::optional<platform::FairMutex::Guard> held =
        runtime.block_on(app->state().operation_lock.lock());
    // interface_call blocks its thread until the command answers, so it runs on another one; this
    // thread has to stay free to release the lock.
    std::future<std::string> waiting = std::async(std::launch::async, [this] {
        return interface_call("mutate_review", {{"request", ReviewSeed::comment()}},
                              testing::kIdentity);
    });
    // Still queued behind the lock; shutting down does not let it past.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // Destroying the guard hands the lock on. Only then does the command read the shutdown flag
    // and refuse, leaving the journal empty.
    held.reset();
    EXPECT_EQ(waiting.get(), "failure: " + kShuttingDown);
    auto saved = connected->coordinator().review_operations();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, json::array());
}

}  // namespace
}  // namespace torvi::shell::reviews_frame_test
