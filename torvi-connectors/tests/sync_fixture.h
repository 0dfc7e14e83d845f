#pragma once
// The synchronisation tests' setting: the bridge fixture's engine, store and
// fake client, a live task connection whose agent reported its session, the
// replies the fake answers with, passes run on the fixture's runtime, and the
// stored records read back from the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "torvi_client/connector/command_failure.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors::testing {

using nlohmann::json;
using torvi_client::connector::CommandFailure;
using torvi_client::connector::FailureKind;
using Answer = torvi::testing::FakeWorkspaceClient::Answer;
using ConnectorCall = torvi::testing::FakeWorkspaceClient::ConnectorCall;

inline constexpr const char* kAttempt = "a0000000-0000-4000-8000-000000000001";

inline Answer failed(FailureKind kind) {
    return std::unexpected(CommandFailure(kind));
}
inline Answer registered(const std::string& session = kSession) {
    return json{{"session_id", session}};
}
inline Answer bound(std::int64_t generation = 3, const std::string& binding = kBinding) {
    return json{{"generation", generation}, {"binding_id", binding}};
}
inline Answer accepted() {
    return json{{"state", "provided"}};
}

class SyncTest : public BridgeTest {
  protected:
    // A task connection whose agent reported its session, not registered yet.
    Record live_record(const std::string& id = kConnection, char capability = 'a') const {
        Record record = torvi::testing::task_record(id, kTask, kNow - 10, tree_.string());
        record.capability = capability_of(capability);
        record.provider_session = "agent-session";
        record.view.provider_session_id = "agent-session";
        record.view.state = std::string(states::connecting);
        return record;
    }

    // `bound_record` with one offer of the linked view's delivery, provided
    // and, with `acknowledged`, acknowledged before any receipt went out.
    Record reporting_record(bool acknowledged, const std::string& attempt_id = kAttempt) const {
        Record record = bound_record();
        record.attempts.push_back(offer(attempt_id, 0, acknowledged));
        return record;
    }
    Attempt offer(const std::string& attempt_id, std::size_t delivery, bool acknowledged) const {
        const auto view = linked_view().build();
        Attempt attempt;
        attempt.id = attempt_id;
        attempt.delivery = view.deliveries.at(delivery);
        attempt.feedback = view.feedback.at(0);
        attempt.provided = true;
        attempt.acknowledged = acknowledged;
        return attempt;
    }

    // The view in which a task connection's task is assigned to the user.
    static torvi::testing::ViewBuilder assigned_view() {
        torvi::testing::ViewBuilder view;
        view.task(torvi::testing::rows::task(kTask, torvi::testing::kUserId));
        return view;
    }

    // A new directory, fake client and engine for the next case of a table.
    void reopen_fresh(const std::vector<Record>& records, const torvi_client::ClientView& view) {
        if (engine_) stop();
        engine_.reset();
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        client_ = std::make_shared<torvi::testing::FakeWorkspaceClient>(
            torvi::testing::ViewBuilder().build());
        open_with(records, view);
    }

    ConnectorResult<void> pass() { return runtime_.block_on(engine_->sync_once()); }

    std::vector<Record> stored() { return StoreFile(store_path()).records(); }
    Record stored(const std::string& id) {
        for (auto& record : stored())
            if (record.view.id == id) return record;
        ADD_FAILURE() << "no record " << id;
        return {};
    }

    torvi::testing::FakeWorkspaceClient& fake() { return *client_; }
    std::vector<ConnectorCall> calls() { return client_->connector_calls(); }
    std::vector<std::string> keys() {
        std::vector<std::string> keys;
        for (const auto& call : calls()) keys.push_back(call.key.value_or(""));
        return keys;
    }
};

}  // namespace torvi_connectors::testing
