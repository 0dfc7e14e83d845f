// The piped child driven from a task: the same exchanges waiting on its pipes and pidfd, its
// optional null-device streams, and nothing left behind on a deadline or a drop.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell_command.h"
#include "torvi/platform/piped_child.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/children.h"

namespace piped_child_async_test {

using namespace std::chrono_literals;
using torvi::platform::ChildError;
using torvi::platform::ChildLimits;
using torvi::platform::PipedChild;
using torvi::platform::Runtime;
using torvi::platform::Task;
using torvi::platform::testing::shell;
using namespace torvi::testing;

namespace {

// The deadline covers the child's whole life, while each call on the child takes a time of its
// own. Standard error is counted up to 1024 bytes and not kept.
ChildLimits limits(std::size_t output_bytes = 1 << 20) {
    return ChildLimits{.standard_output = {.max_bytes = output_bytes, .keep = true},
                       .standard_error = {.max_bytes = 1024, .keep = false},
                       .deadline = std::chrono::steady_clock::now() + 20s};
}

// A point in time for a single call, counted from now, so take a new one for each call.
PipedChild::TimePoint soon(std::chrono::milliseconds wait = 10s) {
    return std::chrono::steady_clock::now() + wait;
}

TEST(PipedChildAsync, TalksReadsToTheEndAndWaitsThroughThePidfd) {
    adopt_orphans();
    Runtime runtime;
    // The lambda captures nothing and takes the child by reference: a coroutine reads captures
    // through the lambda object, which it doesn't keep alive. The child must outlive the task,
    // which holds here because block_on returns only with the result.
    auto exchange = [](PipedChild& child) -> Task<std::string> {
        std::string log;
        std::string request = "first\nsecond\n";
        auto written = co_await child.write_async(std::move(request), soon());
        if (!written) co_return "write failed";
        // Two lines end in a newline and the third, "last", ends with the output. It must still
        // come back as a line and not as "closed".
        for (int i = 0; i < 3; ++i) {
            auto line = co_await child.read_line_async(100, soon());
            log += line ? *line + "|" : "closed|";
        }
        // The script exits with 3 by itself, so the log ends in that code.
        auto status = co_await child.wait_async(soon());
        log += status ? std::to_string(WEXITSTATUS(*status)) : "no status";
        co_return log;
    };
    // Standard error is the null device: writing to it neither fails nor is read.
    auto child = PipedChild::start(
        shell("read -r a; read -r b; echo \"$b\" >&2; printf '%s\\n%s\\nlast' \"$a\" \"$b\"; "
              "exit 3"),
        limits(), {.input = true, .error = false});
    ASSERT_TRUE(child);
    EXPECT_EQ(runtime.block_on(exchange(*child)), "first|second|last|3");
    EXPECT_TRUE(no_children_left());

    auto reader = [](PipedChild& piped) -> Task<std::string> {
        auto all = co_await piped.read_to_end_async(soon());
        // Errors are folded into one word, so the tests below tell only success from failure.
        co_return all ? *all : "failed";
    };
    {
        // Started without an input pipe; the script reads nothing. The text comes back whole, with
        // its inner newline and without one added at the end.
        auto silent = PipedChild::start(shell("printf 'a\\nb'"), limits(), {.input = false});
        ASSERT_TRUE(silent);
        EXPECT_EQ(runtime.block_on(reader(*silent)), "a\nb");
    }
    // 5000 bytes against a limit of 4096: the read must fail and not hand back the part that fits.
    auto over =
        PipedChild::start(shell("exec head -c 5000 /dev/zero"), limits(4096), {.input = false});
    ASSERT_TRUE(over);
    EXPECT_EQ(runtime.block_on(reader(*over)), "failed");
    // The child object is still in scope, so it was the failed read that ended and reaped the
    // process, not the destructor.
    EXPECT_TRUE(no_children_left());
}

TEST(PipedChildAsync, KillsTheGroupAtTheDeadlineAndWhenFinished) {
    adopt_orphans();
    Runtime runtime;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("torvi-piped-async-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto pid_file = folder / "pid";
    // An unexpected line is turned into an error value the test doesn't wait for, so the
    // comparison fails in that case too.
    auto read_late = [](PipedChild& child) -> Task<ChildError> {
        auto line = co_await child.read_line_async(10, soon(300ms));
        co_return line ? ChildError::start : line.error();
    };
    auto child = PipedChild::start(shell("sleep 100 & echo $! > \"$1\"; wait", {pid_file.string()}),
                                   limits());
    ASSERT_TRUE(child);
    // The grandchild exists before the deadline starts.
    while (read_pid(pid_file) == 0) ::usleep(10'000);
    EXPECT_EQ(runtime.block_on(read_late(*child)), ChildError::timed_out);
    int status = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The loop below takes any pid in the file as the new one, so the old file must go before the
    // second child starts.
    std::filesystem::remove(pid_file);
    auto finish = [](PipedChild& piped) -> Task<int> {
        auto ended = co_await piped.finish_async();
        co_return ended ? *ended : -1;
    };
    // cat waits on an input that stays open, so the child is surely still running when
    // finish_async is called.
    auto running = PipedChild::start(
        shell("sleep 100 & echo $! > \"$1\"; exec cat", {pid_file.string()}), limits());
    ASSERT_TRUE(running);
    while (read_pid(pid_file) == 0) ::usleep(10'000);
    status = runtime.block_on(finish(*running));
    // This status is that of the child itself: finish_async kills what still runs and returns how
    // it ended. The grandchild is checked apart, as an orphan of this process.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    status = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(no_children_left());
    std::filesystem::remove_all(folder);
}

}  // namespace

}  // namespace piped_child_async_test
