/*
 * Tests the socket calls that work against a deadline, and the lookup of the user at the other
 * end. The read, write and wait tests use a connected pair in one thread, where closing or
 * neglecting one end brings about the error. The connect tests need real listeners in a temporary
 * directory, since the answer depends on the socket file and its queue. A deadline is an absolute
 * time, so a test can pass one that is already over.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/private_paths.h"
#include "torvi/platform/peer_credentials.h"

namespace torvi_control::deadline_io_test {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Two connected stream sockets. They are non-blocking, so a read or write that cannot proceed
// returns at once and leaves the waiting to a poll with a timeout.
struct Pair {
    FileHandle a, b;
    Pair() {
        int fds[2];
        // ASSERT macros cannot be used in a constructor, so a failed setup ends the program.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        a = FileHandle(fds[0]);
        b = FileHandle(fds[1]);
    }
};

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(PollTimeout, RoundsDownCapsAndWaitsAtLeastOneMillisecond) {
    // Whole milliseconds are kept, so 1999us gives 1. 400us would give 0, with which poll does not
    // wait at all, so it is raised to 1. A year is 31,536,000,000 ms, more than an int holds, so
    // it is capped at INT_MAX.
    struct Case {
        Clock::duration left;
        int expected;
    } cases[] = {
        {400us, 1},
        {0ns, 1},
        {1999us, 1},
        {2s + 5ns, 2000},
        {std::chrono::hours(24 * 365), INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_timeout(c.left), c.expected) << c.left.count();
}

TEST(ReadDeadline, FailsAsTimedOutOnceTheDeadlineHasPassedEvenWithDataWaiting) {
    Pair pair;
    ASSERT_TRUE(write_deadline(pair.a.get(), bytes_of("abcd"), Clock::now() + 1s));
    std::vector<std::byte> buffer(4);
    // The four bytes are already waiting, so this times out only if the deadline is checked before
    // anything is read.
    auto read = read_deadline(pair.b.get(), buffer, Clock::now() - 1ms);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::errc::timed_out);
    // Nothing was consumed.
    ASSERT_TRUE(read_deadline(pair.b.get(), buffer, Clock::now() + 1s));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 4), "abcd");
    // An empty buffer is filled at once.
    EXPECT_TRUE(read_deadline(pair.b.get(), {}, Clock::now() - 1ms));
}

TEST(ReadDeadline, APeerThatClosesHalfwayIsAnUnexpectedEndOfStream) {
    Pair pair;
    ASSERT_TRUE(write_deadline(pair.a.get(), bytes_of("ab"), Clock::now() + 1s));
    // The two bytes already sent stay readable after the close. The read takes them and then meets
    // the end with two still missing, well before its deadline.
    pair.a.reset();
    std::vector<std::byte> buffer(4);
    auto read = read_deadline(pair.b.get(), buffer, Clock::now() + 1s);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), StreamError::end_of_stream);
}

TEST(ReadDeadline, ASilentPeerRunsOutTheDeadline) {
    Pair pair;
    std::vector<std::byte> buffer(1);
    auto read = read_deadline(pair.b.get(), buffer, Clock::now() + 50ms);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::errc::timed_out);
}

TEST(WriteDeadline, AGoneReaderIsABrokenPipeNotASignal) {
    Pair pair;
    pair.b.reset();
    // A write to a socket whose reader is gone raises SIGPIPE by default, which would kill the
    // test program; getting an error back shows that the signal was suppressed.
    auto written = write_deadline(pair.a.get(), bytes_of("abcd"), Clock::now() + 1s);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST(WriteDeadline, AReaderThatNeverReadsRunsOutTheDeadline) {
    Pair pair;
    // Relies on 8 MiB being more than the pair can buffer, so the write stalls part way.
    std::string big(8 << 20, 'x');
    auto written = write_deadline(pair.a.get(), bytes_of(big), Clock::now() + 50ms);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::timed_out);
}

TEST(WaitReady, ReturnsWhenReadableAndTimesOutOtherwise) {
    Pair pair;
    auto idle = wait_ready(pair.b.get(), POLLIN, Clock::now() + 20ms);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), std::errc::timed_out);
    ASSERT_TRUE(write_deadline(pair.a.get(), bytes_of("x"), Clock::now() + 1s));
    EXPECT_TRUE(wait_ready(pair.b.get(), POLLIN, Clock::now() + 1s));
}

TEST(ConnectDeadline, FailsAtOnceWithTheSystemsAnswer) {
    TempDir temp;
    { auto closed = testing::listen_at(temp / "closed.sock", 0600); }
    // The inner block above left a socket file with no listener, hence the refusal. The 200
    // characters do not fit the path field of a Unix socket address, so that case fails whatever
    // is on disk.
    struct Case {
        std::string path;
        std::errc expected;
    } cases[] = {
        {temp / "closed.sock", std::errc::connection_refused},
        {temp / "missing.sock", std::errc::no_such_file_or_directory},
        {"/tmp/" + std::string(200, 'x'), std::errc::filename_too_long},
    };
    for (const auto& c : cases) {
        // A generous deadline: a refusal must not wait for it.
        auto connected = connect_deadline(c.path, Clock::now() + 1h);
        ASSERT_FALSE(connected) << c.path;
        EXPECT_EQ(connected.error(), c.expected) << c.path;
    }
}

TEST(ConnectDeadline, WaitsInAFullBacklogUntilAcceptedOrTheDeadline) {
    TempDir temp;
    // A backlog of 0 can still queue a connection, so the loop below goes on until a connect times
    // out and does not assume a count.
    auto listener = testing::listen_at(temp / "full.sock", 0600, 0);
    std::vector<FileHandle> queued;
    std::error_code last;
    // Fill the backlog: some connect eventually times out instead of queuing.
    for (int i = 0; i < 8 && !last; ++i) {
        auto connected = connect_deadline(temp / "full.sock", Clock::now() + 100ms);
        if (connected)
            queued.push_back(std::move(*connected));
        else
            last = connected.error();
    }
    ASSERT_EQ(last, std::errc::timed_out);

    std::thread acceptor([&] {
        // Gives the main thread time to start its connect and find the queue full.
        std::this_thread::sleep_for(100ms);
        // This accept frees a place in the queue, which the waiting connect can take; the second
        // accepts the next connection in line.
        FileHandle first(::accept(listener.get(), nullptr, nullptr));
        FileHandle second(::accept(listener.get(), nullptr, nullptr));
        std::this_thread::sleep_for(200ms);
    });
    auto connected = connect_deadline(temp / "full.sock", Clock::now() + 10s);
    // Joined before the assertion, because an early return with a joinable thread would end the
    // program.
    acceptor.join();
    ASSERT_TRUE(connected) << connected.error().message();
    // Both flags must be set on the returned descriptor even when the connect had to wait.
    EXPECT_NE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PeerUid, NamesTheUserAtTheOtherEnd) {
    Pair pair;
    auto mine = torvi::platform::peer_uid(pair.a.get());
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, torvi::platform::current_uid());

    TempDir temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    // Connecting needs write permission on the socket file, and the directory's 0755 lets the
    // other user reach it.
    auto listener = testing::listen_at(temp / "open.sock", 0777);
    std::string path = temp / "open.sock";
    int status = testing::run_as_other_user([&] {
        auto connected = connect_deadline(path, Clock::now() + 5s);
        if (!connected) return 1;
        auto server = torvi::platform::peer_uid(connected->get());
        // The listener belongs to this process, so 0 is expected only because the test runs as
        // root.
        if (!server || *server != 0) return 2;
        return 0;
    });
    // The callback has already ended, but its connection is still queued, and the peer's user can
    // be read although that end is gone.
    FileHandle accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    auto theirs = torvi::platform::peer_uid(accepted.get());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, testing::kOtherUser);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace torvi_control::deadline_io_test
