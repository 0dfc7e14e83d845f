// Passes killed by SIGKILL at any of their writes: the probe registers, binds
// and reports one connection over four passes and strace kills it at the Nth
// write of one kind. Reopened, every record reads, and the next passes go on
// from the stored progress with the same keys until the connection is done.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "killed_probe.h"
#include "sync_fixture.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors::testing::sync_crash_test {
namespace {

class SyncCrashTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The probe runs on the system's clock.
        const std::uint64_t real_now = torvi_connectors::now();
        clock_->set(at(real_now));
        record_ = live_record();
        record_.created = real_now - 10;
        record_.expires = real_now + 590;
        record_.attempts.push_back(offer(kAttempt, 0, true));
        view_ = linked_view().build();
        client_->set_view(view_);
        seed({record_});
        pristine_ = root_ / "pristine";
        fs::copy(directory_, pristine_, fs::copy_options::recursive);
        view_file_ = root_ / "view.json";
        std::ofstream(view_file_) << torvi_client::view_text(view_);
        replies_file_ = root_ / "replies.json";
        std::ofstream(replies_file_) << json{
            {"register_session", {{{"ok", {{"session_id", kSession}}}}}},
            {"bind_session", {{{"ok", {{"generation", 3}, {"binding_id", kBinding}}}}}},
            {"record_delivery_receipt", {{{"ok", {{"state", "provided"}}}}}}};
    }

    torvi::testing::KilledRun sync_killed_at(const std::string& call, int nth) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        fs::copy(pristine_, directory_, fs::copy_options::recursive);
        return probe_killed_at(call, nth,
                               {"sync", directory_.string(), view_file_.string(), "4", "--replies",
                                replies_file_.string()},
                               root_, R"({"call":"register_session")");
    }

    // Reopens what the run left and finishes the connection in process.
    void expect_resumed(const std::string& label) {
        SCOPED_TRACE(label);
        client_ = std::make_shared<torvi::testing::FakeWorkspaceClient>(view_);
        fake().answer_otherwise("register_session", registered());
        fake().answer_otherwise("bind_session", bound());
        fake().answer_otherwise("record_delivery_receipt", accepted());
        if (engine_) engine_.reset();
        auto engine = open();
        ASSERT_TRUE(engine) << engine.error();
        engine_.emplace(std::move(*engine));
        const Record left = stored(kConnection);
        // The first key sent is the step the store stands at.
        std::size_t step = 0;
        if (left.view.session_id) ++step;
        if (left.view.binding_generation) ++step;
        if (left.attempts[0].provided_synced) ++step;
        if (left.attempts[0].acknowledged_synced) ++step;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass());
        const std::vector<std::string> all = {
            kConnection + std::string(":register"), kConnection + std::string(":bind"),
            kAttempt + std::string(":provided"), kAttempt + std::string(":acknowledged")};
        EXPECT_EQ(keys(), std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(step),
                                                   all.end()));
        const Record done = stored(kConnection);
        EXPECT_EQ(done.view.session_id, kSession);
        EXPECT_EQ(done.view.binding_generation, 3);
        EXPECT_TRUE(done.attempts[0].acknowledged_synced);
        engine_.reset();
    }

    Record record_;
    torvi_client::ClientView view_;
    fs::path pristine_;
    fs::path view_file_;
    fs::path replies_file_;
};

TEST_F(SyncCrashTest, PassesKilledAtAnyWriteResumeFromTheStore) {
    std::map<std::string, int> kills;
    for (const std::string call : {"pwrite64", "fsync", "fdatasync"}) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 200) << call << " never let the passes complete";
            const auto run = sync_killed_at(call, nth);
            if (!run.completed && !run.killed) return;
            expect_resumed(call + " " + std::to_string(nth));
            if (run.completed) break;
            ++kills[call];
        }
    }
    // Every step writes its row: these runs did stop the passes halfway.
    EXPECT_GT(kills["pwrite64"], 4);
    EXPECT_GT(kills["fsync"], 0);
}

}  // namespace
}  // namespace torvi_connectors::testing::sync_crash_test
