/*
 * Runs short shell scripts and system tools through run_child and checks the output, the wait
 * status or error, and that no process or descriptor stays behind. Most tests build a command with
 * shell or by hand, take a fresh deadline from limits and compare the result. Where a grandchild
 * matters, the script writes its pid to a file in a scratch folder; the test reads it back and
 * reaps the orphan to see what killed it. That reaping has to come before the check for remaining
 * children, since a dead orphan stays a child of this process until it is waited for. Two tests
 * fork first, because they change or kill a whole process.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_command.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/file_mask.h"
#include "torvi/testing/children.h"

namespace child_process_test {

using namespace std::chrono_literals;
using torvi::platform::ChildCommand;
using torvi::platform::ChildError;
using torvi::platform::ChildLimits;
using torvi::platform::run_child;
using namespace torvi::testing;
using torvi::platform::testing::shell;

namespace {

// The deadline is a fixed point in time, counted from this call, so take new limits for each run:
// one value shared by a loop would leave later cases less time. The stream limits stay at their
// defaults, which HoldsEachStreamToItsLimit pins at 1048576 bytes.
ChildLimits limits(std::chrono::steady_clock::duration budget = 20s) {
    return ChildLimits{.standard_output = {},
                       .standard_error = {},
                       .deadline = std::chrono::steady_clock::now() + budget};
}

// Orphaned grandchildren come back to this process, so a test can see how
// they ended.
class ChildProcess : public ::testing::Test {
protected:
    void SetUp() override { adopt_orphans(); }

    // The pid and the test's name keep test processes that run side by side apart. A second call
    // in the same test gives the same folder and lists it twice, which does no harm: remove_all
    // accepts a path that is already gone.
    std::filesystem::path scratch() {
        auto folder = std::filesystem::temp_directory_path() /
                      ("torvi-process-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        folders_.push_back(folder);
        return folder;
    }
    // Runs after a failed ASSERT too, so tests need no cleanup of their own for these folders.
    void TearDown() override {
        for (const auto& folder : folders_) std::filesystem::remove_all(folder);
    }

private:
    std::vector<std::filesystem::path> folders_;
};

TEST_F(ChildProcess, PassesArgumentsAndEnvironmentUnchanged) {
    // printf repeats its format for each argument, so every argument ends in a bar and the empty
    // one shows up as two bars in a row. Joined or dropped arguments would change the number of
    // bars.
    ChildCommand command = shell(R"(printf '%s|' "$@"; printf '%s' "$ONLY")",
                                 {"a b", "", "--x", "é"});
    // This list is the child's whole environment, so PATH has to be in it for sh to be found. Only
    // the first equals sign ends the name; the later one belongs to the value.
    command.environment = {"ONLY=value with = sign", "PATH=/usr/bin:/bin"};
    auto output = run_child(command, limits());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "a b||--x|é|value with = sign");
    EXPECT_EQ(output->wait_status, 0);
    EXPECT_TRUE(no_children_left());
}

// The mask is the process's and set once, so each case runs in a forked child of its own.
TEST_F(ChildProcess, GetsTheMaskTheProcessStartedWithOnceThatMadeItsOwnFilesPrivate) {
    for (const mode_t started : {mode_t{022}, mode_t{0}, mode_t{027}}) {
        SCOPED_TRACE(started);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The forked child reports through its exit code, as a failed expectation here would be
        // recorded only in its own copy of the test state. It leaves by _exit so that it doesn't
        // run on into the rest of the test program.
        if (pid == 0) {
            ::umask(started);
            torvi::platform::make_created_files_private();
            // The second call finds the private mask already in place. If it recorded that as the
            // starting mask, the next check would see 077 and exit with 1.
            torvi::platform::make_created_files_private();
            if (torvi::platform::started_file_mask() != started) ::_exit(1);
            // umask can only be read by setting it. Setting 077 returns the mask in force and
            // changes nothing if that was 077 already.
            const mode_t now = ::umask(077);
            if (now != 077) ::_exit(2);
            auto output = run_child(shell("umask"), limits());
            if (!output || output->wait_status != 0) ::_exit(3);
            char expected[8];
            // The shell prints its mask as four octal digits, so 022 is expected as "0022" and a
            // newline: five characters and the terminator, within the eight bytes.
            std::snprintf(expected, sizeof expected, "%04o\n", static_cast<unsigned>(started));
            ::_exit(output->standard_output == expected ? 0 : 4);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        // A code from 1 to 4 names the step that failed: the recorded mask, the mask in force, the
        // run itself, or the mask the child saw.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ChildProcess, SeesOnlyItsStandardStreamsAndTheNullDevice) {
    // A descriptor this process opened without close-on-exec must not leak.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // Counted while the leaky descriptor is open. It is closed before the second count, which must
    // therefore be exactly one lower.
    const int before = open_descriptor_count();
    auto output = run_child(
        ChildCommand{.program = "ls",
                     .arguments = {"-l", "/proc/self/fd/"},
                     .environment = torvi::platform::inherited_environment(),
                     .working_directory = {}},
        limits());
    ::close(leaky);
    ASSERT_TRUE(output);
    // ls itself holds one more descriptor: the listing of its own folder.
    std::istringstream lines(output->standard_output);
    std::vector<std::string> names;
    std::string line;
    std::string input_target;
    while (std::getline(lines, line)) {
        // Only the lines for links have an arrow; this passes over the total that ls prints first.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // The descriptor's number is the word just before the arrow: in a line ending "0 ->
        // /dev/null" the search backwards stops at the space in front of the 0.
        const auto space = line.rfind(' ', arrow - 1);
        const std::string name = line.substr(space + 1, arrow - space - 1);
        if (line.find("/proc/") != std::string::npos) continue;
        names.push_back(name);
        if (name == "0") input_target = line.substr(arrow + 4);
    }
    // ls sorts by name, so the order is fixed. The leaky descriptor also points to the null device
    // and would appear here as a further number.
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(input_target, "/dev/null");
    EXPECT_EQ(open_descriptor_count(), before - 1);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcess, StartsInItsOwnGroupWithDefaultSignals) {
    // An ignored broken-pipe signal of this process must not reach the child.
    struct sigaction ignore {}, previous {};
    // exec resets handled signals to their default but keeps ignored ones ignored, so only SIG_IGN
    // can show whether the start resets them. The old action is put back before the first ASSERT,
    // which could otherwise leave the signal ignored for later tests.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    auto status = run_child(ChildCommand{.program = "cat",
                                         .arguments = {"/proc/self/status"},
                                         .environment = torvi::platform::inherited_environment(),
                                         .working_directory = {}},
                            limits());
    auto stat = run_child(ChildCommand{.program = "cat",
                                       .arguments = {"/proc/self/stat"},
                                       .environment = torvi::platform::inherited_environment(),
                                       .working_directory = {}},
                          limits());
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(status);
    // The kernel prints these sets in hexadecimal with signal n at bit n - 1. SIGPIPE is 13, so an
    // inherited ignore would read 0000000000001000.
    EXPECT_NE(status->standard_output.find("SigIgn:\t0000000000000000"), std::string::npos);
    EXPECT_NE(status->standard_output.find("SigBlk:\t0000000000000000"), std::string::npos);
    ASSERT_TRUE(stat);
    // Fields: pid (comm) state ppid pgrp ...
    std::istringstream fields(stat->standard_output);
    std::string pid, comm, state, parent, group;
    // Splitting at spaces works because the program's name, "(cat)", has none.
    fields >> pid >> comm >> state >> parent >> group;
    // A process whose group equals its pid leads that group, which is what lets a kill reach its
    // descendants without touching this process.
    EXPECT_EQ(pid, group);
    EXPECT_EQ(parent, std::to_string(::getpid()));
}

TEST_F(ChildProcess, ReadsStandardInputFromTheNullDevice) {
    // cat copies its input until the end. The null device ends at once, so nothing comes before
    // "done"; an inherited terminal would keep cat waiting until the deadline.
    auto output = run_child(shell("cat; echo done"), limits());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "done\n");
}

TEST_F(ChildProcess, HoldsEachStreamToItsLimit) {
    struct Case {
        const char* script;
        bool keep_error;
        // Either the exact number of bytes on standard output or the error the run must give. The
        // count for standard error below is looked at only when the run succeeds.
        std::expected<std::size_t, ChildError> out_bytes;
        std::size_t err_bytes;
    };
    // The cases sit on both sides of the edge: 1048576 bytes pass and one more fails. A stream
    // that is counted but not kept has the same limit.
    const Case cases[] = {
        {"exec head -c 1048576 /dev/zero", true, 1048576, 0},
        {"exec head -c 1048577 /dev/zero", true, std::unexpected(ChildError::output_limit), 0},
        {"exec head -c 1048576 /dev/zero >&2", true, 0, 1048576},
        {"exec head -c 1048576 /dev/zero >&2", false, 0, 1048576},
        {"exec head -c 1048577 /dev/zero >&2", false, std::unexpected(ChildError::output_limit), 0},
        // A limit is refused at once, not after the child has finished.
        {"exec yes", true,
         std::unexpected(ChildError::output_limit), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + (c.keep_error ? " kept" : " counted"));
        ChildLimits bounds = limits();
        bounds.standard_error.keep = c.keep_error;
        auto output = run_child(shell(c.script), bounds);
        // Must hold before either branch, since each reads the value or the error from both sides.
        ASSERT_EQ(output.has_value(), c.out_bytes.has_value());
        if (!output) {
            EXPECT_EQ(output.error(), c.out_bytes.error());
        } else {
            EXPECT_EQ(output->standard_output.size(), *c.out_bytes);
            EXPECT_EQ(output->standard_output_bytes, *c.out_bytes);
            EXPECT_EQ(output->standard_error_bytes, c.err_bytes);
            // A stream that isn't kept still reports its size: 1048576 bytes counted, with an
            // empty string.
            EXPECT_EQ(output->standard_error.size(), c.keep_error ? c.err_bytes : 0);
        }
        EXPECT_TRUE(no_children_left());
    }
}

// A child that exits with a failure code or dies from a signal still counts as a successful run.
// The result holds the raw wait status, to be taken apart with the usual macros.
TEST_F(ChildProcess, ReportsExitCodesAndSignals) {
    auto exited = run_child(shell("exit 3"), limits());
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(exited->wait_status));
    EXPECT_EQ(WEXITSTATUS(exited->wait_status), 3);

    auto killed = run_child(shell("kill -TERM $$"), limits());
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFSIGNALED(killed->wait_status));
    EXPECT_EQ(WTERMSIG(killed->wait_status), SIGTERM);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcess, StartsNothingWhenTheDeadlineHasPassed) {
    // The script would create this file, so its absence shows that the script never ran, which the
    // error alone does not prove.
    const auto marker = scratch() / "started";
    ChildLimits bounds = limits();
    bounds.deadline = std::chrono::steady_clock::now() - 1ms;
    auto output = run_child(shell("touch \"$1\"", {marker.string()}), bounds);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), ChildError::timed_out);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ChildProcess, KillsTheWholeGroupWhenTimeRunsOut) {
    const auto folder = scratch();
    struct Case {
        const char* name;
        const char* script;
    };
    // The child itself runs past the deadline, or it has ended and left a
    // grandchild holding the pipes.
    const Case cases[] = {
        {"child sleeps", "sleep 100 & echo $! > \"$1\"; wait"},
        {"grandchild holds the pipes", "sleep 100 & echo $! > \"$1\"; exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = folder / "pid";
        // Without this the second case could read the pid left by the first.
        std::filesystem::remove(pid_file);
        // Long enough that a loaded machine still starts the grandchild first.
        auto output = run_child(shell(c.script, {pid_file.string()}), limits(2s));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), ChildError::timed_out);
        const pid_t grandchild = read_pid(pid_file);
        ASSERT_GT(grandchild, 0);
        // The sleep would last 100 seconds and the run gets two, so only a kill can have ended it
        // by now. SIGKILL in its status confirms that the kill reached beyond the direct child.
        const int status = reap_orphan(grandchild);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(no_children_left());
    }
}

// The sleep sends its output to the null device and so holds neither pipe. The run can then end
// with the shell, and the sleep must be killed although nothing went wrong.
TEST_F(ChildProcess, LeavesNoProcessOfTheGroupBehindAfterSuccess) {
    const auto pid_file = scratch() / "pid";
    auto output = run_child(
        shell("sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"; echo ok", {pid_file.string()}),
        limits());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "ok\n");
    const int status = reap_orphan(read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcess, RunsInTheGivenWorkingFolder) {
    // pwd -P prints the path with links resolved, so the expected path must be resolved too, as
    // the temporary folder may itself lie behind a link.
    const auto folder = std::filesystem::canonical(scratch());
    ChildCommand command = shell("pwd -P");
    command.working_directory = folder.string();
    auto output = run_child(command, limits());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, folder.string() + "\n");
}

TEST_F(ChildProcess, ReportsAProgramThatCannotStart) {
    const auto folder = scratch();
    const auto not_executable = folder / "plain";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before it is used. It gets no execute permission, which is the point of the case.
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        std::string program;
        std::vector<std::string> environment;
        std::string working_directory;
    };
    // In order: a name found nowhere, a real program missing from the given PATH, a file without
    // execute permission, a folder, and a working folder that doesn't exist.
    const Case cases[] = {
        {"torvi-no-such-program", {"PATH=/usr/bin:/bin"}, {}},
        {"sh", {"PATH=" + folder.string()}, {}},  // only the given PATH is searched
        {not_executable.string(), {}, {}},
        {folder.string(), {}, {}},
        {"sh", {"PATH=/usr/bin:/bin"}, (folder / "missing").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " in " + c.working_directory);
        auto output = run_child(ChildCommand{.program = c.program,
                                             .arguments = {"-c", "exit 0"},
                                             .environment = c.environment,
                                             .working_directory = c.working_directory},
                                limits());
        ASSERT_FALSE(output);
        // A shell would report a missing program as exit code 127. Here it is an error of its own,
        // so it can't be confused with a program that ran and returned that code.
        EXPECT_EQ(output.error(), ChildError::start);
        EXPECT_TRUE(no_children_left());
    }
}

// The child starts without a copy of this process, so the signal on the
// parent's death must still have been set before exec.
TEST_F(ChildProcess, DiesWithTheProcessThatStartedIt) {
    const auto pid_file = scratch() / "pid";
    // A process in between that can be killed without ending the test. SIGKILL gives it no chance
    // to clean up, so the child's death can't be its doing.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // Only shell builtins before the exec: a helper such as mv could still be
        // running when the shell is killed and come back to this process as an orphan.
        (void)run_child(shell("echo $$ > \"$1\" && exec sleep 100", {pid_file.string()}),
                        limits());
        ::_exit(0);
    }
    pid_t child = 0;
    // Waits at most 2000 times 10 ms, about 20 seconds, for the pid to appear. The shell's exec
    // keeps its pid, so the number written is also that of the sleep.
    for (int i = 0; i < 2000 && (child = read_pid(pid_file)) == 0; ++i) ::usleep(10'000);
    ::kill(starter, SIGKILL);
    int starter_status = 0;
    // The starter is reaped before the pid is checked, so it doesn't stay behind when the child
    // never wrote its file.
    ASSERT_EQ(::waitpid(starter, &starter_status, 0), starter);
    ASSERT_GT(child, 0);
    const int status = reap_orphan(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(no_children_left());
}

}  // namespace

}  // namespace child_process_test
