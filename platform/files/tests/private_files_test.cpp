/*
 * Exercises making private directories and files, replacing a file's contents, reading with a size
 * limit and checking a node's type, owner and mode. Each test works in its own directory under
 * /tmp and compares the returned error, then looks at the disk to see that a refused call changed
 * nothing. Some steps run as another user, through a forked child or with a system call made to
 * fail, to reach cases the test process cannot produce itself. Handing files to the other user
 * with chown needs root's privilege.
 */
#include "torvi/platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "torvi/testing/children.h"
#include "torvi/testing/failing_call.h"
#include "file_mode.h"

namespace {

namespace fs = std::filesystem;
using torvi::platform::ExistingDirectory;
using torvi::platform::FileError;
using torvi::platform::FinalLink;
using torvi::platform::MissingFile;
using torvi::platform::NodeType;

constexpr uid_t kNobody = torvi::testing::other_user;
using torvi::testing::run_as_other_user;

using torvi::platform::testing::mode_of;

// Opening the stream empties an existing file, and a new one gets a mode that depends on the
// umask, so chmod then sets the exact mode. The return type must stay void, because ASSERT_EQ
// returns without a value on failure.
void write_plain(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Gives each test an empty directory of mode 0700, as mkdtemp makes it, and a umask of 022. Tests
// that need the other user to get inside must open root_ first; several others rely on it being
// closed.
class PrivateFiles : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/torvi-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        saved_umask_ = ::umask(022);
    }
    // The umask is process-wide and would otherwise carry over into the next test. Errors of the
    // removal are dropped, since they say nothing about the code under test.
    void TearDown() override {
        ::umask(saved_umask_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Recognises leftovers by the .tmp extension that private_temporary_path gives its names.
    // Subdirectories are not searched, so pass the directory that holds the target.
    bool leftover_temporary_files(const fs::path& directory) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() == ".tmp") return true;
        }
        return false;
    }

    fs::path root_;
    mode_t saved_umask_ = 0;
};

TEST_F(PrivateFiles, DirectoryIsCreatedWithParentsUnderAnyUmask) {
    struct Case {
        mode_t umask;
        mode_t parent_mode;
    };
    // The parents follow the umask while the last directory does not. Their modes fit 0755 less
    // the umask: 0755 without the bits of 077 is 0700, and umask 0 still gives 0755, not 0777.
    for (const Case c : {Case{0, 0755}, Case{077, 0700}, Case{022, 0755}}) {
        ::umask(c.umask);
        // The umask is written in decimal, so 077 becomes u63 and each round starts with no
        // directory of its own.
        const fs::path directory = root_ / ("u" + std::to_string(c.umask)) / "share" / "data";
        ASSERT_TRUE(torvi::platform::make_private_directory(directory).has_value());
        EXPECT_EQ(mode_of(directory), 0700u);
        EXPECT_EQ(mode_of(directory.parent_path()), c.parent_mode);
        EXPECT_TRUE(torvi::platform::check_private_node(directory, NodeType::directory));
    }
}

TEST_F(PrivateFiles, ExistingDirectoryIsTightenedOrRefused) {
    const fs::path directory = root_ / "open";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    // With keep, a directory open to others is refused and left as it was. The default tightens it
    // instead, after which keep accepts the same directory.
    EXPECT_EQ(torvi::platform::make_private_directory(directory, ExistingDirectory::keep).error(),
              FileError::not_private);
    EXPECT_EQ(mode_of(directory), 0755u);
    EXPECT_TRUE(torvi::platform::make_private_directory(directory).has_value());
    EXPECT_EQ(mode_of(directory), 0700u);
    EXPECT_TRUE(torvi::platform::make_private_directory(directory, ExistingDirectory::keep));
}

TEST_F(PrivateFiles, DirectoryThatIsNotARealOwnDirectoryIsRefused) {
    const fs::path real = root_ / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(real, link);
    // Had the link been followed, the default would have tightened real to 0700, which the mode
    // check below would show.
    EXPECT_EQ(torvi::platform::make_private_directory(link).error(), FileError::not_private);
    EXPECT_EQ(mode_of(real), 0755u) << "the link's target must not be touched";

    const fs::path file = root_ / "file";
    write_plain(file, "x");
    EXPECT_EQ(torvi::platform::make_private_directory(file).error(), FileError::wrong_type);

    // Root could change this directory's mode, so the refusal has to come from comparing owners
    // and not from a failed chmod.
    const fs::path foreign = root_ / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(torvi::platform::make_private_directory(foreign).error(), FileError::not_private);
    EXPECT_EQ(mode_of(foreign), 0755u);
}

TEST_F(PrivateFiles, AnotherUserCannotCreateOrProtectHere) {
    const fs::path inside = root_ / "mine" / "data";
    // mkdtemp made root_ 0700; opened to 0755, it lets the other user in but still not write, so
    // creating mine fails there.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    EXPECT_EQ(run_as_other_user([&] {
                  auto made = torvi::platform::make_private_directory(inside);
                  return !made && made.error() == FileError::create_failed ? 0 : 1;
              }),
              0);
    // Its mode is already right for a private directory, so the owner alone makes the check fail
    // for the other user.
    const fs::path own = root_ / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    EXPECT_EQ(run_as_other_user([&] {
                  auto check = torvi::platform::check_private_node(own, NodeType::directory);
                  return !check && check.error() == FileError::not_private ? 0 : 1;
              }),
              0);
}

TEST_F(PrivateFiles, WrittenFileIsPrivateUnderAnyUmaskAndReplacesTheOld) {
    // Mask 0277 takes even the owner's write bit: 0600 without its bits is 0400. Ending at 0600
    // therefore needs the mode to be set apart from creation.
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        ::umask(mask);
        const fs::path target = root_ / ("settings" + std::to_string(mask) + ".json");
        // The old file is open to everyone, so the new one must not take over its mode.
        write_plain(target, "old", 0666);
        ASSERT_TRUE(torvi::platform::write_private_file(target, "{\"new\":true}").has_value());
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(torvi::platform::read_bounded_file(target, 100), "{\"new\":true}");
    }
    EXPECT_FALSE(leftover_temporary_files(root_));

    const fs::path fresh = root_ / "fresh";
    // The explicit length keeps the null byte at the front, which would otherwise end the string
    // at once. Reading it back with a limit of 4 also shows that a file of exactly the limit is
    // accepted.
    ASSERT_TRUE(torvi::platform::write_private_file(fresh, std::string("\0a\nb", 4)));
    EXPECT_EQ(torvi::platform::read_bounded_file(fresh, 4), std::string("\0a\nb", 4));
    EXPECT_TRUE(torvi::platform::check_private_node(fresh, NodeType::regular_file));
}

// What SQLite then opens by path: made 0600 whatever the umask, an own open file tightened
// with its bytes kept, a missing one left missing when asked, and never a link's target or
// another user's file.
TEST_F(PrivateFiles, AFileMadePrivateForAnotherOpenerIsExactly0600) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        ::umask(mask);
        const fs::path fresh = root_ / ("cache" + std::to_string(mask) + ".sqlite");
        ASSERT_TRUE(torvi::platform::make_private_file(fresh).has_value()) << mask;
        EXPECT_EQ(mode_of(fresh), 0600u) << mask;
        EXPECT_EQ(fs::file_size(fresh), 0u);
    }
    ::umask(022);
    const fs::path open = root_ / "open.sqlite";
    write_plain(open, "pages", 0644);
    ASSERT_TRUE(torvi::platform::make_private_file(open, MissingFile::skip).has_value());
    EXPECT_EQ(mode_of(open), 0600u);
    EXPECT_EQ(torvi::platform::read_bounded_file(open, 100), "pages");
    const fs::path missing = root_ / "open.sqlite-wal";
    // Skip reports success for a missing file, so success alone does not mean that the file
    // exists.
    ASSERT_TRUE(torvi::platform::make_private_file(missing, MissingFile::skip).has_value());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path target = root_ / "target";
    write_plain(target, "x", 0644);
    const fs::path link = root_ / "link.sqlite";
    fs::create_symlink(target, link);
    const fs::path foreign = root_ / "foreign.sqlite";
    write_plain(foreign, "x", 0644);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    const fs::path folder = root_ / "folder.sqlite";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Each refused kind is tried with both create and skip, because skip excuses only a path with
    // nothing on it. A dangling link is still a node and gets not_private either way.
    const struct {
        fs::path path;
        FileError error;
    } refused[] = {{link, FileError::not_private},
                   {root_ / "dangling.sqlite", FileError::not_private},
                   {foreign, FileError::not_private},
                   {folder, FileError::wrong_type}};
    // The table above holds only paths, so the link can be made after it, as long as that happens
    // before the loop.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling.sqlite");
    for (const auto& c : refused) {
        for (MissingFile missing_file : {MissingFile::create, MissingFile::skip}) {
            auto made = torvi::platform::make_private_file(c.path, missing_file);
            ASSERT_FALSE(made.has_value()) << c.path;
            EXPECT_EQ(made.error(), c.error) << c.path;
        }
    }
    EXPECT_EQ(mode_of(target), 0644u) << "the link's target must not be touched";
    EXPECT_EQ(mode_of(foreign), 0644u);
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(PrivateFiles, FailedWriteLeavesTargetAndNoTemporaryFile) {
    // A regular file cannot be renamed onto a directory, so the write must fail, keep the
    // directory with its contents and clear up its own temporary file.
    const fs::path directory_target = root_ / "target";
    ASSERT_EQ(::mkdir(directory_target.c_str(), 0700), 0);
    write_plain(directory_target / "kept", "kept");
    EXPECT_EQ(torvi::platform::write_private_file(directory_target, "x").error(),
              FileError::write_failed);
    EXPECT_TRUE(fs::is_directory(directory_target));
    EXPECT_EQ(torvi::platform::read_bounded_file(directory_target / "kept", 10), "kept");
    EXPECT_FALSE(leftover_temporary_files(root_));

    // Unlike make_private_directory, writing a file does not create missing parents.
    EXPECT_EQ(torvi::platform::write_private_file(root_ / "missing" / "file.json", "x").error(),
              FileError::write_failed);
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    // Another user cannot write into a directory it may not enter.
    const fs::path target = root_ / "connection.json";
    // root_ keeps its mode of 0700 here, which stops the other user before the file's own mode
    // matters.
    write_plain(target, "old");
    EXPECT_EQ(run_as_other_user([&] {
                  auto written = torvi::platform::write_private_file(target, "new");
                  return !written && written.error() == FileError::write_failed ? 0 : 1;
              }),
              0);
    EXPECT_EQ(torvi::platform::read_bounded_file(target, 10), "old");
}

TEST_F(PrivateFiles, AWriteThatWritesNothingFailsInsteadOfRepeating) {
    const fs::path target = root_ / "connection.json";
    write_plain(target, "old");
    // Only the write of these bytes is answered "0 bytes written".
    const std::string bytes(12345, 'n');
    // Arguments count from 0, so index 2 is the byte count of write. The unusual size 12345 picks
    // out this one call and leaves other writes alone.
    const torvi::testing::FailingCall wrote_nothing{
        .number = __NR_write, .arguments = {{2, bytes.size()}}, .error = 0};
    // A loop that tried again after 0 bytes would never make progress or end, hence the ten
    // seconds given here.
    EXPECT_EQ(torvi::testing::run_with_failing_call(
                  wrote_nothing,
                  [&] {
                      auto written = torvi::platform::write_private_file(target, bytes);
                      return !written && written.error() == FileError::write_failed ? 0 : 1;
                  },
                  std::chrono::seconds(10)),
              0);
    EXPECT_EQ(torvi::platform::read_bounded_file(target, 100), "old");
    EXPECT_FALSE(leftover_temporary_files(root_));
}

TEST_F(PrivateFiles, TemporaryNameReplacesTheExtension) {
    const std::string uuid = "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3";
    // Only the last extension gives way to the id and .tmp: a.b.c keeps a.b, while launches has
    // none and just gets them added. The temporary file stays in the target's directory, and so in
    // reach of an atomic rename.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/connection.json", "/d/connection.0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3.tmp"},
        {"/d/launches", "/d/launches.0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3.tmp"},
        {"/d/a.b.c", "/d/a.b.0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3.tmp"},
    };
    for (const auto& [target, temporary] : cases) {
        EXPECT_EQ(torvi::platform::private_temporary_path(target, uuid), fs::path(temporary));
    }
}

TEST_F(PrivateFiles, BoundedReadStopsAtTheLimit) {
    const fs::path file = root_ / "data";
    write_plain(file, std::string(8192, 'x'));
    EXPECT_EQ(torvi::platform::read_bounded_file(file, 8192)->size(), 8192u);
    // The limit is inclusive: 8192 bytes pass with a limit of 8192 and fail with 8191, giving an
    // error and not a shortened result.
    EXPECT_EQ(torvi::platform::read_bounded_file(file, 8191).error(), FileError::too_large);
    EXPECT_EQ(torvi::platform::read_bounded_file(root_ / "absent", 10).error(),
              FileError::not_found);
    // A regular file in the middle of the path counts as not found, like a missing name.
    EXPECT_EQ(torvi::platform::read_bounded_file(file / "below", 10).error(),
              FileError::not_found);
    EXPECT_EQ(torvi::platform::read_bounded_file(root_, 10).error(), FileError::wrong_type);
    // This device never reaches an end, so the type has to be what refuses it, not the size.
    EXPECT_EQ(torvi::platform::read_bounded_file("/dev/zero", 10).error(), FileError::wrong_type);

    const fs::path link = root_ / "link";
    fs::create_symlink(file, link);
    EXPECT_EQ(torvi::platform::read_bounded_file(link, 8192)->size(), 8192u);
    // By default a final link is followed, as the line before shows. With refuse the error is
    // wrong_type, whereas check_private_node answers not_private for a link.
    EXPECT_EQ(torvi::platform::read_bounded_file(link, 8192, FinalLink::refuse).error(),
              FileError::wrong_type);

    // The other user cannot enter root_, and this must stay distinct from a file that does not
    // exist.
    EXPECT_EQ(run_as_other_user([&] {
                  auto read = torvi::platform::read_bounded_file(file, 8192);
                  return !read && read.error() == FileError::open_failed ? 0 : 1;
              }),
              0);
    // A regular file whose reading fails: the process's memory from address 0.
    EXPECT_EQ(torvi::platform::read_bounded_file("/proc/self/mem", 10).error(),
              FileError::read_failed);
}

TEST_F(PrivateFiles, FifoInPlaceOfAFileIsRefusedWithoutWaiting) {
    const fs::path fifo = root_ / "connection.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open would wait for a writer forever; the child's alarm turns
    // such a hang into a failure instead of a stuck test.
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the rest of this test nor the exit
    // handlers copied from the parent.
    if (child == 0) {
        ::alarm(5);
        auto read = torvi::platform::read_bounded_file(fifo, 100);
        ::_exit(!read && read.error() == FileError::wrong_type ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // SIGALRM kills the child by default, so a read that hangs shows up as a child that did not
    // exit normally.
    ASSERT_TRUE(WIFEXITED(status)) << "the read did not return";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(torvi::platform::check_private_node(fifo, NodeType::regular_file).error(),
              FileError::wrong_type);
}

TEST_F(PrivateFiles, NodeCheck) {
    const fs::path file = root_ / "file";
    write_plain(file, "x");
    const fs::path real = root_ / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    write_plain(real / "inner", "x");
    fs::create_directory_symlink(real, root_ / "linked");
    fs::create_symlink(file, root_ / "file-link");

    // Binding creates the socket's node in the file system, and the node stays after the
    // descriptor is closed, which is all this test needs.
    const fs::path socket_path = root_ / "bridge.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    // Under umask 022 bind leaves the node at 0755, which the check would refuse as not private.
    ASSERT_EQ(::chmod(socket_path.c_str(), 0600), 0);

    struct Case {
        fs::path path;
        mode_t mode;  // 0 leaves the mode as made
        NodeType type;
        std::optional<FileError> error;
    };
    // The rows run in order and a mode set by one stays for the next. So file is back at 0600 when
    // file-link is refused, which leaves the link as the only reason. Likewise real is still 0750
    // when real/inner passes, so the parent's mode is not part of the check.
    const Case cases[] = {
        {file, 0600, NodeType::regular_file, std::nullopt},
        {file, 0400, NodeType::regular_file, std::nullopt},
        {file, 0640, NodeType::regular_file, FileError::not_private},
        {file, 0604, NodeType::regular_file, FileError::not_private},
        {file, 0610, NodeType::regular_file, FileError::not_private},
        {file, 0600, NodeType::directory, FileError::wrong_type},
        {real, 0700, NodeType::directory, std::nullopt},
        {real, 0750, NodeType::directory, FileError::not_private},
        {real / "inner", 0, NodeType::regular_file, std::nullopt},
        {root_ / "linked" / "inner", 0, NodeType::regular_file, FileError::not_private},
        {root_ / "linked", 0, NodeType::directory, FileError::not_private},
        {root_ / "file-link", 0, NodeType::regular_file, FileError::not_private},
        {socket_path, 0, NodeType::socket, std::nullopt},
        {socket_path, 0, NodeType::regular_file, FileError::wrong_type},
        {root_ / "absent", 0, NodeType::regular_file, FileError::not_found},
    };
    for (const auto& c : cases) {
        // chmod follows links and fails on a missing path, so the rows for those leave the mode at
        // 0.
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        }
        auto check = torvi::platform::check_private_node(c.path, c.type);
        if (c.error) {
            ASSERT_FALSE(check.has_value()) << c.path;
            EXPECT_EQ(check.error(), *c.error) << c.path;
        } else {
            EXPECT_TRUE(check.has_value()) << c.path;
        }
    }

    // With the mode private again, the changed owner is the only thing left to refuse.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(torvi::platform::check_private_node(file, NodeType::regular_file).error(),
              FileError::not_private);
}

TEST_F(PrivateFiles, ACheckedNodeIsReadEvenWhenItsPathIsSwappedForALink) {
    const fs::path own = root_ / "own";
    write_plain(own, "mine");
    const fs::path theirs = root_ / "theirs";
    write_plain(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    const fs::path swapped = root_ / "connection.json";
    // A hard link gives the same file a second name, so own survives when swapped is replaced and
    // can be linked into place again each round.
    ASSERT_EQ(::link(own.c_str(), swapped.c_str()), 0);

    // Another thread puts a link to the other user's file in the path's place and back, again
    // and again, each time by an atomic rename.
    std::atomic<bool> done = false;
    // The lambda uses the test's local variables by reference, so the thread must be joined before
    // they go out of scope.
    std::thread swapper([&] {
        const fs::path link = root_ / "link.next";
        const fs::path again = root_ / "own.next";
        while (!done) {
            ::symlink(theirs.c_str(), link.c_str());
            ::rename(link.c_str(), swapped.c_str());
            ::link(own.c_str(), again.c_str());
            ::rename(again.c_str(), swapped.c_str());
        }
    });
    int checked = 0;
    // Failures are noted here and asserted after the join. An ASSERT inside the loop would return
    // while the thread still runs, and destroying a running std::thread ends the process.
    std::optional<std::string> wrong;
    for (int attempt = 0; attempt < 3000 && !wrong; ++attempt) {
        auto node = torvi::platform::check_private_node(swapped, NodeType::regular_file);
        if (!node) {
            // Seeing the link is a normal outcome of the race and gives not_private. Another
            // error, such as not_found, would be wrong, since rename never leaves the path empty.
            if (node.error() != FileError::not_private) wrong = "refused other than not_private";
            continue;
        }
        ++checked;
        // The read takes the checked node and not the path, so a swap between the two calls must
        // not change what is read. Getting theirs here would mean that the path was opened again.
        auto read = torvi::platform::read_bounded_file(*node, 100);
        if (read != "mine") wrong = read ? *read : "a failed read";
    }
    done = true;
    swapper.join();
    EXPECT_EQ(wrong, std::nullopt);
    // If each attempt had met the link, the loop would pass without a single read being tested.
    EXPECT_GT(checked, 0) << "the check never saw the private file";
}

}  // namespace
