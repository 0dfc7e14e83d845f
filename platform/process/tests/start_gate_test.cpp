// A start behind a gate: the child is made at once, waits holding only its
// standard streams and the gate, and runs its program only once the gate
// opens; a closed gate or one still shut at the deadline runs nothing.
#include "torvi/platform/start_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell_command.h"
#include "torvi/testing/children.h"

namespace start_gate_test {

using namespace std::chrono_literals;
using torvi::platform::ChildError;
using torvi::platform::ChildLimits;
using torvi::platform::ChildOutput;
using torvi::platform::StartGate;
using torvi::platform::testing::shell;
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<ChildOutput, ChildError>;

ChildLimits limits(std::chrono::steady_clock::duration budget = 20s) {
    return ChildLimits{.standard_output = {},
                       .standard_error = {},
                       .deadline = std::chrono::steady_clock::now() + budget};
}

// The child of this process, once one exists; 0 after 20 seconds without.
pid_t held_child() {
    for (int i = 0; i < 2000; ++i) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream listed(task.path() / "children");
            pid_t pid = 0;
            if (listed >> pid) return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// The descriptors `pid` holds, once it holds no more than `wanted` (at most
// 20 seconds later): the count last seen.
int descriptors_settled(pid_t pid, int wanted) {
    int count = 0;
    for (int i = 0; i < 2000; ++i) {
        count = 0;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error))
            ++count;
        if (count <= wanted) return count;
        std::this_thread::sleep_for(10ms);
    }
    return count;
}

class HeldStart : public ::testing::Test {
  protected:
    void SetUp() override {
        auto gate = StartGate::make();
        ASSERT_TRUE(gate);
        gate_.emplace(std::move(*gate));
        folder_ = fs::temp_directory_path() /
                  ("torvi-gate-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        marker_ = folder_ / "ran";
    }
    void TearDown() override {
        if (starter_.joinable()) starter_.join();
        fs::remove_all(folder_);
        EXPECT_TRUE(torvi::testing::no_children_left());
    }

    // Starts the marking program behind the gate on a thread of its own.
    void start(ChildLimits bounds = limits(), std::chrono::steady_clock::duration run = 20s) {
        starter_ = std::thread([this, bounds, run] {
            outcome_ = torvi::platform::run_child_after(
                *gate_, shell("touch \"$1\" && echo ran", {marker_.string()}), bounds, run);
        });
    }

    Outcome finished() {
        starter_.join();
        return outcome_;
    }

    std::optional<StartGate> gate_;
    fs::path folder_;
    fs::path marker_;
    std::thread starter_;
    Outcome outcome_ = std::unexpected(ChildError::read);
};

TEST_F(HeldStart, RunsTheProgramOnlyOnceTheGateOpens) {
    start();
    const pid_t child = held_child();
    ASSERT_GT(child, 0);
    // Made, and waiting with its three streams and the gate.
    EXPECT_EQ(descriptors_settled(child, 4), 4);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker_));

    gate_->open();
    const auto output = finished();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "ran\n");
    EXPECT_EQ(output->wait_status, 0);
    EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(HeldStart, KeepsNoOtherPipeFromEndingWhileItWaits) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    start(limits(60s));
    ASSERT_GT(held_child(), 0);
    // The child was made holding a copy of the write end; waiting, it must
    // have let it go, or the pipe never ends while it waits.
    ::close(ends[1]);
    ssize_t read = -1;
    for (int i = 0; i < 1000 && read != 0; ++i) {
        char byte = 0;
        read = ::read(ends[0], &byte, 1);
        if (read != 0) std::this_thread::sleep_for(10ms);
    }
    ::close(ends[0]);
    EXPECT_EQ(read, 0);
    gate_->open();
    EXPECT_TRUE(finished());
}

TEST_F(HeldStart, AClosedGateRunsNothing) {
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "closed");
        auto gate = StartGate::make();
        ASSERT_TRUE(gate);
        gate_.emplace(std::move(*gate));
        start();
        // Made: the start no longer reads the gate, which may go.
        ASSERT_GT(held_child(), 0);
        if (dropped) {
            gate_.reset();
        } else {
            gate_->close();
            gate_->open();  // too late: a gate takes one decision
        }
        const auto output = finished();
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), ChildError::start);
        EXPECT_FALSE(fs::exists(marker_));
        EXPECT_TRUE(torvi::testing::no_children_left());
    }
}

TEST_F(HeldStart, AGateStillShutAtTheDeadlineTimesOut) {
    start(limits(300ms));
    ASSERT_GT(held_child(), 0);
    const auto output = finished();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), ChildError::timed_out);
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(HeldStart, CountsTheRunTimeFromTheOpening) {
    // Held longer than the run may last: the run's own time starts at the
    // opening.
    start(limits(), 1s);
    ASSERT_GT(held_child(), 0);
    std::this_thread::sleep_for(1500ms);
    gate_->open();
    const auto output = finished();
    ASSERT_TRUE(output) << static_cast<int>(output.error());
    EXPECT_EQ(output->standard_output, "ran\n");
}

}  // namespace

}  // namespace start_gate_test
