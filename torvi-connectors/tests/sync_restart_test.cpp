// A connection's progress survives the engine: stopped and opened again
// between its four calls, or while a call waits after the service applied it
// (its reply never arrives), each reopened engine resumes from the store and
// sends the same key again, which the service's ledger applies only once.
// The held runs go through the loop that the server starts, which the
// server's stop ends while it waits on the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync_fixture.h"

namespace torvi_connectors::testing::sync_restart_test {
namespace {

// Polls until `done` holds; false after 20 s.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class SyncRestartTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        Record record = live_record();
        record.attempts.push_back(offer(kAttempt, 0, true));
        open_with({record}, linked_view().build());
        fake().answer("register_session", registered());
        fake().answer("bind_session", bound());
        fake().answer_otherwise("record_delivery_receipt", accepted());
    }

    // The engine dropped and opened again over the same directory and client.
    void restart() {
        if (engine_) stop();
        engine_.reset();
        auto engine = open();
        ASSERT_TRUE(engine) << engine.error();
        engine_.emplace(std::move(*engine));
        const auto credential =
            json::parse(read_file(Engine::credential_path(directory_, kConnection)));
        EXPECT_EQ(credential["socket_path"], engine_->socket_path().string());
    }

    // How far the stored record has come: 0 to 4 steps.
    std::size_t progress() {
        const Record record = stored(kConnection);
        if (!record.view.session_id) return 0;
        if (!record.view.binding_generation) return 1;
        if (!record.attempts[0].provided_synced) return 2;
        return record.attempts[0].acknowledged_synced ? 4 : 3;
    }

    const std::vector<std::string> keys_ = {
        kConnection + std::string(":register"), kConnection + std::string(":bind"),
        kAttempt + std::string(":provided"), kAttempt + std::string(":acknowledged")};
};

TEST_F(SyncRestartTest, ARestartBetweenTheStepsGoesOnFromTheStore) {
    for (std::size_t step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        restart();
        ASSERT_TRUE(pass());
        EXPECT_EQ(progress(), step + 1);
        ASSERT_EQ(keys().size(), step + 1);
        EXPECT_EQ(keys()[step], keys_[step]);
    }
    restart();
    ASSERT_TRUE(pass());
    EXPECT_EQ(keys(), keys_);
    for (const auto& key : keys_) EXPECT_EQ(fake().effects(key), 1u) << key;
}

TEST_F(SyncRestartTest, ACallAbandonedAfterItsEffectIsSentAgainUnderItsKey) {
    for (std::size_t step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        fake().hold(keys_[step]);
        restart();
        ASSERT_TRUE(start());
        ASSERT_TRUE(fake().wait_until_held(keys_[step], std::chrono::seconds(20)));
        // The service applied the call; stopping drops its reply.
        stop();
        fake().release(keys_[step]);
        EXPECT_EQ(progress(), step);
        EXPECT_EQ(fake().effects(keys_[step]), 1u);
    }
    restart();
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return progress() == 4; }));
    stop();
    // Each key went out twice, the second time replayed by the ledger.
    const std::vector<std::string> sent = keys();
    for (const auto& key : keys_) {
        EXPECT_EQ(std::count(sent.begin(), sent.end(), key), 2) << key;
        EXPECT_EQ(fake().effects(key), 1u) << key;
    }
}

}  // namespace
}  // namespace torvi_connectors::testing::sync_restart_test
