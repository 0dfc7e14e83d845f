// A quick operation killed by SIGKILL at any write of its one-row update (or
// of the opening before it) leaves the record as it was or as the operation
// made it, never a mixture: strace kills the probe's `handle` at the Nth call
// of one kind, for N = 1, 2, ... until the operation completes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "bridge_fixture.h"
#include "killed_probe.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors::testing::bridge_crash_test {
namespace {

class BridgeCrashTest : public BridgeTest {
  protected:
    // The probe runs on the real clock.
    Record live(Record record) const {
        const std::uint64_t real_now = torvi_connectors::now();
        record.created = real_now - 10;
        record.expires = real_now + 86'000;
        return record;
    }

    // Runs the operation killed at every write until it completes; each
    // reopened store must hold the record `before` or `after` says.
    void kill_at_every_write(const Record& record, const std::string& operation,
                             const std::string& payload,
                             const std::function<bool(const Record&)>& before,
                             const std::function<bool(const Record&)>& after) {
        seed({record});
        const fs::path pristine = root_ / "pristine";
        fs::copy(directory_, pristine, fs::copy_options::recursive);
        const fs::path view_file = root_ / "view.json";
        std::ofstream(view_file) << torvi_client::view_text(linked_view().build());

        int kills = 0;
        for (const std::string call : {"pwrite64", "fsync"}) {
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(operation + " killed at " + call + " " + std::to_string(nth));
                ASSERT_LT(nth, 200) << "the operation never completed";
                std::error_code ignored;
                fs::remove_all(directory_, ignored);
                fs::copy(pristine, directory_, fs::copy_options::recursive);
                const auto run = probe_killed_at(
                    call, nth,
                    {"handle", directory_.string(), view_file.string(), capability_of('a'),
                     operation, payload},
                    root_, R"({"ok":true,)");
                if (!run.completed && !run.killed) return;
                const Record stored = StoreFile(store_path()).records().at(0);
                if (run.completed) {
                    EXPECT_TRUE(after(stored)) << torvi::json::to_text(stored);
                    break;
                }
                ++kills;
                EXPECT_TRUE(before(stored) || after(stored)) << torvi::json::to_text(stored);
            }
        }
        EXPECT_GT(kills, 0);
    }
};

TEST_F(BridgeCrashTest, AHookObservationIsSavedWholeOrNotAtAll) {
    Record record = live(bound_record());
    record.provider_session.reset();
    record.view.provider_session_id.reset();
    const std::string payload = nlohmann::json{{"event", "SessionStart"},
                                               {"session_id", "agent-session"},
                                               {"cwd", tree_.string()}}
                                    .dump();
    kill_at_every_write(
        record, "observe_hook", payload,
        [](const Record& r) { return !r.provider_session && r.attempts.empty(); },
        [](const Record& r) { return r.provider_session == "agent-session" && r.attempts.size() == 1; });
}

TEST_F(BridgeCrashTest, AnAcknowledgementIsSavedWholeOrNotAtAll) {
    Record record = live(bound_record());
    const auto view = linked_view().build();
    auto attempt = torvi::testing::provided_attempt("attempt-1", kDelivery);
    attempt.delivery = view.deliveries.at(0);
    attempt.feedback = view.feedback.at(0);
    record.attempts = {attempt};
    const std::string payload = nlohmann::json{{"delivery_id", kDelivery},
                                               {"feedback_id", kFeedback},
                                               {"feedback_version", 2}}
                                    .dump();
    kill_at_every_write(
        record, "acknowledge_feedback", payload,
        [](const Record& r) { return r.attempts.size() == 1 && !r.attempts[0].acknowledged; },
        [](const Record& r) { return r.attempts.size() == 1 && r.attempts[0].acknowledged; });
}

}  // namespace
}  // namespace torvi_connectors::testing::bridge_crash_test
