// A child the caller talks to while it runs: the same guarantees as a child
// run to completion (group, streams, limits, deadline, nothing left behind).
#include "torvi/platform/piped_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_command.h"
#include "torvi/platform/child_process.h"
#include "torvi/testing/children.h"

namespace piped_child_test {

using namespace std::chrono_literals;
using torvi::platform::ChildCommand;
using torvi::platform::ChildError;
using torvi::platform::ChildLimits;
using torvi::platform::PipedChild;
using namespace torvi::testing;
using torvi::platform::testing::shell;

namespace {

// The first limit is for the whole of standard output, apart from the bound each read takes for
// itself. Standard error is only counted, and more than 1024 bytes of it fail the child.
ChildLimits limits(std::size_t output_bytes = 1024 * 1024) {
    return ChildLimits{.standard_output = {.max_bytes = output_bytes, .keep = true},
                       .standard_error = {.max_bytes = 1024, .keep = false},
                       .deadline = std::chrono::steady_clock::now() + 20s};
}

// The time for one call, counted from now; the limits above hold the deadline for the child as a
// whole.
std::chrono::steady_clock::time_point soon(std::chrono::milliseconds wait = 10s) {
    return std::chrono::steady_clock::now() + wait;
}

class PipedChildTest : public ::testing::Test {
  protected:
    // Orphans must be adopted before a test starts its child, or a grandchild could go to another
    // process and its status would be lost.
    void SetUp() override {
        adopt_orphans();
        folder_ = std::filesystem::temp_directory_path() /
                  ("torvi-piped-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_F(PipedChildTest, AnswersEachRequestWhileItRuns) {
    // Replies come while later requests are still to be written, and a
    // request larger than the pipe does not block against the replies.
    auto child = PipedChild::start(
        shell("while read -r line; do printf '%s %s\\n' \"${#line}\" \"$line\"; done"), limits());
    ASSERT_TRUE(child);
    // Both requests go out in one write, so both replies may have arrived by the first read. It
    // must return one line and keep the rest for the next call. The script puts the length first:
    // 5 for "first", 6 for "second".
    ASSERT_TRUE(child->write("first\nsecond\n", soon()));
    EXPECT_EQ(child->read_line(100, soon()), "5 first");
    EXPECT_EQ(child->read_line(100, soon()), "6 second");

    const std::string wide(200000, 'w');
    ASSERT_TRUE(child->write(wide + "\n", soon()));
    // Exactly the six digits and the space; what arrived after them must stay for the read that
    // follows.
    auto header = child->read_bytes(7, soon());
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, "200000 ");
    // The bound equals the length of the line without its newline, so the newline doesn't count
    // towards it.
    auto body = child->read_line(200000, soon());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, wide);

    auto status = child->finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(no_children_left());
}

TEST_F(PipedChildTest, SeesOnlyItsStandardStreamsWithAPipeForInput) {
    auto child = PipedChild::start(
        ChildCommand{.program = "sh",
                     .arguments = {"-c",
                                   "read -r x; ls /proc/self/fd/ | tr '\\n' ' '; readlink "
                                   "/proc/self/fd/0 | cut -c1-5; echo"},
                     .environment = torvi::platform::inherited_environment(),
                     .working_directory = {}},
        limits());
    ASSERT_TRUE(child);
    // The script waits for this line before it lists anything, which also shows that its input is
    // a working pipe.
    ASSERT_TRUE(child->write("go\n", soon()));
    // ls holds one more: the listing of its own folder.
    auto listing = child->read_line(1000, soon());
    ASSERT_TRUE(listing);
    // tr puts the sorted names on one line, each with a space after it. The link of descriptor 0
    // follows, cut to five characters because the rest of a pipe's name differs on each run.
    EXPECT_EQ(*listing, "0 1 2 3 pipe:");
    // The last line comes once the shell has reaped the pipeline.
    EXPECT_EQ(child->read_line(1000, soon()), "");
    ASSERT_TRUE(child->finish());
    EXPECT_TRUE(no_children_left());
}

TEST_F(PipedChildTest, FailsEachWayAndEndsTheGroup) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t output_bytes;
        std::size_t request_bytes;  // far more than a pipe holds: seen while written
        ChildError error;
    };
    // With no extra bytes only "x" and a newline are sent, and the failure shows up in the read.
    // The child that stops reading gets over a million bytes, so the write itself must fail. The
    // 5000 zeros have no newline and exceed the 1000 bytes allowed for the line, though not the
    // stream's limit.
    const Case cases[] = {
        {"ends before answering", "read -r x; exit 0", 1024, 0, ChildError::closed},
        {"stops reading", "exec 0<&-; exec sleep 100", 1024, 1 << 20, ChildError::closed},
        {"line past its bound", "read -r x; exec printf '%05000d' 0", 1 << 20, 0,
         ChildError::output_limit},
        {"output past its bound", "read -r x; exec head -c 200000 /dev/zero", 100000, 0,
         ChildError::output_limit},
        {"error output past its bound", "read -r x; exec yes >&2", 1 << 20, 0,
         ChildError::output_limit},
        {"never answers", "read -r x; exec sleep 100", 1024, 0, ChildError::timed_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = PipedChild::start(shell(c.script), limits(c.output_bytes));
        ASSERT_TRUE(child);
        auto written = child->write("x\n" + std::string(c.request_bytes, 'y'), soon(2s));
        // A failed write takes the place of the line, so both ways of failing are compared at one
        // spot below.
        std::expected<std::string, ChildError> line =
            written ? child->read_line(1000, soon(1s)) : std::unexpected(written.error());
        ASSERT_FALSE(line);
        EXPECT_EQ(static_cast<int>(line.error()), static_cast<int>(c.error));
        // The failure ended the group at once.
        EXPECT_TRUE(no_children_left());
        // The failure lasts: a later read also gives an error, though its own time has not run
        // out.
        EXPECT_FALSE(child->read_line(10, soon()));
    }
}

TEST_F(PipedChildTest, KillsAGrandchildAtTheDeadline) {
    const auto pid_file = folder_ / "pid";
    auto child = PipedChild::start(shell("sleep 100 & echo $! > \"$1\"; wait", {pid_file.string()}),
                                   limits());
    ASSERT_TRUE(child);
    // The child never writes, so this call's own time ends the group, long before the 20 seconds
    // of the limits. It must still be long enough for the script to write the pid.
    auto line = child->read_line(10, soon(1500ms));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), ChildError::timed_out);
    const int status = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(no_children_left());
}

TEST_F(PipedChildTest, LeavesNothingBehindWhenDroppedMidway) {
    const auto pid_file = folder_ / "pid";
    // Taken before the start, so that the same count after the block shows that each descriptor
    // opened for the child was closed.
    const int before = open_descriptor_count();
    {
        auto child = PipedChild::start(
            shell("sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"; exec cat", {pid_file.string()}),
            limits());
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->write("echo\n", soon()));
        // cat runs only after the script has written the pid file, so its reply proves the file is
        // complete before the child is dropped. Nothing calls finish here; leaving the block has
        // to do the work.
        EXPECT_EQ(child->read_line(10, soon()), "echo");
    }
    const int status = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(PipedChildTest, KilledEarlyItsGroupEndsAndFinishReapsIt) {
    const auto pid_file = folder_ / "pid";
    // The shell writes its own pid here and then becomes cat by exec, which keeps the pid. The
    // test needs it to watch the child from outside.
    const auto own_pid_file = folder_ / "own";
    auto child = PipedChild::start(
        shell("sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"; echo $$ > \"$2\"; exec cat",
              {pid_file.string(), own_pid_file.string()}),
        limits());
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write("echo\n", soon()));
    EXPECT_EQ(child->read_line(10, soon()), "echo");
    child->kill();
    // The child ends without being reaped.
    siginfo_t ended{};
    // Blocks until the child has ended, but WNOWAIT leaves its status in place. Without that flag
    // this call would reap the child and finish would have nothing to collect.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(read_pid(own_pid_file)), &ended,
                       WEXITED | WNOWAIT),
              0);
    EXPECT_EQ(ended.si_code, CLD_KILLED);
    // Comes after kill and still gets the child's status: kill only sends the signal, and reaping
    // is left to this call.
    auto status = child->finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    const int grandchild = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(grandchild) && WTERMSIG(grandchild) == SIGKILL);
    EXPECT_TRUE(no_children_left());
}

TEST_F(PipedChildTest, ReadsToTheEndOfItsInputAndWaitsForItsOwnExit) {
    // The output ends with the input; the exit status is the child's own,
    // also when it closes its output well before it ends.
    struct Case {
        std::string script;
        std::string output;
        int code;
    };
    // The second script closes its output 0.2 seconds before it exits. The read then ends early
    // with nothing, and wait must hold on until the child gives 4, not take the end of output for
    // its exit.
    const Case cases[] = {
        {"cat; echo done; exit 3", "abc\ndone\n", 3},
        {"cat >/dev/null; exec >&-; sleep 0.2; exit 4", "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = PipedChild::start(shell(c.script), limits());
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->write("abc\n", soon()));
        // cat ends only when its input does; without this the read below would run until its time
        // was up.
        child->close_input();
        EXPECT_EQ(child->read_to_end(soon()), c.output);
        // wait lets the child end by itself, so the code is the script's own.
        const auto status = child->wait(soon());
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code) << *status;
        EXPECT_TRUE(no_children_left());
    }

    // A child that does not end is killed with its group at the deadline.
    auto stalled = PipedChild::start(shell("exec >&-; exec sleep 100"), limits());
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->read_to_end(soon()), "");
    // The sleep lasts far longer than the 200 ms given. The next check shows that the timeout also
    // killed and reaped the child, without a call to finish.
    EXPECT_EQ(stalled->wait(soon(200ms)), std::unexpected(ChildError::timed_out));
    EXPECT_TRUE(no_children_left());
}

TEST_F(PipedChildTest, StartsNothingPastItsDeadlineOrWithoutAProgram) {
    ChildLimits late = limits();
    // Already past when start is called, so the error must come from start itself and there is no
    // child object to clean up.
    late.deadline = std::chrono::steady_clock::now() - 1ms;
    auto timed_out = PipedChild::start(shell("exit 0"), late);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), ChildError::timed_out);

    auto missing = PipedChild::start(ChildCommand{.program = "torvi-no-such-program",
                                                  .arguments = {},
                                                  .environment = {"PATH=/usr/bin:/bin"},
                                                  .working_directory = {}},
                                     limits());
    ASSERT_FALSE(missing);
    // The missing program is reported by start, not by a first read or write that finds the pipes
    // closed.
    EXPECT_EQ(missing.error(), ChildError::start);
    EXPECT_TRUE(no_children_left());
}

}  // namespace

}  // namespace piped_child_test
