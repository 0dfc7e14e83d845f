// The harness stops a child at each of its kill points and while the fake holds its reply,
// and tells a child that went past its point.
#include "torvi/testing/kill_points.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::testing {
namespace {

class KillHarness : public ::testing::Test {
  protected:
    KillHarness() {
        service.route("GET", "/work", [this](const RecordedRequest&) {
            Reply reply;
            reply.hold = "before";
            reply.then = [this] {
                ++applied;
                Reply done = Reply::json(200, "{}");
                done.hold = "after";
                return done;
            };
            return reply;
        });
    }

    platform::ChildCommand child() const {
        return {TORVI_KILL_POINTS_CHILD, {std::to_string(service.port()), "/work"}, {}, {}};
    }

    FakeService service;
    std::atomic<int> applied = 0;
};

TEST_F(KillHarness, KillStopsTheChildAtEachPointAndWhileItsReplyIsHeld) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    struct Case {
        Interruption stop;
        std::size_t requests;  // the fake saw the child's request
        int applied;           // the fake did its work (before the test looks again)
    };
    const Case cases[] = {
        {Interruption::at("child.before"), 0, 0},
        {Interruption::while_held("before"), 1, 1},
        {Interruption::while_held("after"), 2, 2},
    };
    // "after" is reached only once "before" is released, which the second case does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop.label());
        ASSERT_TRUE(run_until_killed(service, child(), c.stop));
        EXPECT_EQ(service.requests().size(), c.requests);
        if (c.stop.hold == "before") {
            // Released after the kill: the fake finishes its work with the client gone.
            for (int i = 0; i < 2000 && applied < c.applied; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Its reply then waits under "after". Counted there before the next case starts, it
            // cannot pass for that case's own request, which would be killed before it is sent.
            EXPECT_TRUE(service.wait_for_held("after", 1, std::chrono::seconds(20)));
        }
        EXPECT_EQ(applied, c.applied);
    }
    // Both holds released: the child now runs to its last point.
    ASSERT_TRUE(run_until_killed(service, child(), Interruption::at("child.after")));
    EXPECT_EQ(applied, 3);
}

TEST_F(KillHarness, KillAChildThatPassesItsPointOrNeverWaitsIsAFailure) {
    service.release("before");
    service.release("after");
    EXPECT_FALSE(run_until_killed(service, child(), Interruption::at("child.nowhere")));
    EXPECT_FALSE(run_until_killed(service, child(), Interruption::while_held("after")));
    EXPECT_FALSE(run_until_killed(service, child(), Interruption{}));
}

}  // namespace
}  // namespace torvi::testing
