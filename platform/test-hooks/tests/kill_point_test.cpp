/*
 * Forks one child per case, lets it pass a kill point with a given arming, and judges the wait
 * status the parent collects. In builds with hooks a matching name must end the child by signal;
 * every other child must reach its normal exit.
 */
#include "torvi/platform/kill_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#ifndef TORVI_TEST_HOOKS
// The value 0 makes the first case expect survival, matching the empty kill_point of such a build.
#define TORVI_TEST_HOOKS 0
#endif

namespace {

// The wait status of a forked child that sets TORVI_KILL_AT to `armed`, passes the point
// `name` and then exits 0.
int pass_point(const char* armed, const char* name) {
    const pid_t child = fork();
    if (child == 0) {
        // Changes the child's environment only; unsetting also clears a value inherited from the
        // parent.
        if (armed) setenv("TORVI_KILL_AT", armed, 1); else unsetenv("TORVI_KILL_AT");
        torvi::platform::kill_point(name);
        // Skips the atexit handlers and the stdio flush that the child copied from the test
        // process.
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

TEST(KillPoint, DiesOfSigkillOnlyAtTheArmedPoint) {
    struct Case {
        const char* armed;
        const char* name;
        bool killed;
    };
    const Case cases[] = {
        {"outbox.posting", "outbox.posting", TORVI_TEST_HOOKS},
        {"outbox.posting", "outbox.queued", false},
        {"outbox.posting", "outbox.posting.later", false},
        {"outbox", "outbox.posting", false},
        {"", "outbox.posting", false},
        {nullptr, "outbox.posting", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.armed ? c.armed : "(unset)") + " at " + c.name);
        const int status = pass_point(c.armed, c.name);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

}  // namespace
