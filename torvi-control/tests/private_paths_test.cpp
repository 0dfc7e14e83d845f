/*
 * Checks which paths, directories, files and sockets count as private. The cases build a small
 * tree in a temporary directory, spoil one property and compare the sentence that comes back, so a
 * refusal can be traced to that property. endpoint_directory yields an open directory together
 * with the file's name, and later steps work through that handle, while private_file judges a stat
 * result. The tests that call chown need the right to give files away, so they must run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "torvi/control/private_paths.h"
#include "torvi/control/sentences.h"
#include "torvi/platform/peer_credentials.h"

namespace torvi_control::private_paths_test {
namespace {

using testing::make_directory;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;

const std::string kPrivacy(sentences::privacy);
const std::string kUnavailable(sentences::unavailable);

// Reduces the result to one string, "ok" or the refusal's sentence, so one comparison covers both
// outcomes and a mismatch prints the sentence.
std::string failure_of(std::string_view path, bool create) {
    auto located = endpoint_directory(path, create);
    return located ? std::string("ok") : located.error();
}

TEST(DirectoryForEndpoint, RefusesPathsThatDoNotNameAFileInAPlainParent) {
    TempDir temp;
    make_directory(temp / "control", 0700);
    // temp/control exists with mode 0700, so the rows that lead into it are refused for the way
    // the path is written. The last row passes its length, 8, because a zero byte follows
    // "/tmp/a"; without it the string would end after 6 bytes.
    const std::string cases[] = {
        "relative/endpoint.json",
        "/",
        "",
        temp / "control/../control/endpoint.json",
        temp / "control/",
        temp / "control/..",
        std::string("/tmp/a\0b", 8),
    };
    for (const auto& path : cases) EXPECT_EQ(failure_of(path, true), kPrivacy) << path;
    EXPECT_EQ(failure_of(temp / "control/endpoint.json", false), "ok");
    EXPECT_EQ(failure_of(temp / "./control//endpoint.json", false), "ok");
    // Repeated separators and "." name the same directory and the same file.
    struct stat control {};
    ASSERT_EQ(::stat((temp / "control").c_str(), &control), 0);
    for (const std::string& path :
         {temp / "control/endpoint.json", "/" + (temp / ".//control/./endpoint.json")}) {
        auto located = endpoint_directory(path, false);
        ASSERT_TRUE(located) << path;
        EXPECT_EQ(located->second, "endpoint.json") << path;
        struct stat reached {};
        ASSERT_EQ(::fstat(located->first.descriptor(), &reached), 0);
        // An inode number is unique only within its device, so both numbers are needed to show
        // that the handle is open on temp/control.
        EXPECT_EQ(reached.st_ino, control.st_ino) << path;
        EXPECT_EQ(reached.st_dev, control.st_dev) << path;
    }
}

TEST(DirectoryForEndpoint, RefusesASymbolicLinkInPlaceOfAnyDirectory) {
    TempDir temp;
    make_directory(temp / "real", 0755);
    make_directory(temp / "real/control", 0700);
    // One link stands for a directory in the middle of a path, the other for the last one. The
    // first check below reaches the same directory without a link, so the refusals after it come
    // from the links.
    ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "above").c_str()), 0);
    ASSERT_EQ(::symlink((temp / "real/control").c_str(), (temp / "last").c_str()), 0);

    EXPECT_EQ(failure_of(temp / "real/control/endpoint.json", false), "ok");
    EXPECT_EQ(failure_of(temp / "above/control/endpoint.json", false), kPrivacy);
    // The link points at a private directory, and still it is refused.
    EXPECT_EQ(failure_of(temp / "last/endpoint.json", false), kPrivacy);
    EXPECT_EQ(failure_of(temp / "last/endpoint.json", true), kPrivacy);
}

TEST(DirectoryForEndpoint, CreatesOnlyAMissingLastDirectory) {
    TempDir temp;
    EXPECT_EQ(failure_of(temp / "control/endpoint.json", false), kPrivacy);
    // Only the last directory may be missing: here its parent is missing too, and create does not
    // help.
    EXPECT_EQ(failure_of(temp / "missing/control/endpoint.json", true), kPrivacy);

    ::umask(027);
    // The umask is chosen so that a mode left to it would show: 0777 less 027 gives 0750, while
    // the check below wants exactly 0700.
    EXPECT_EQ(failure_of(temp / "control/endpoint.json", true), "ok");
    ::umask(022);
    EXPECT_EQ(mode_of(temp / "control"), 0700u);
    auto located = endpoint_directory(temp / "control/endpoint.json", true);
    ASSERT_TRUE(located);
    EXPECT_EQ(located->second, "endpoint.json");
}

TEST(DirectoryForEndpoint, ChecksOwnerAndModeOfTheLastDirectoryOnly) {
    TempDir temp;
    make_directory(temp / "open", 0777);
    make_directory(temp / "open/control", 0700);
    EXPECT_EQ(failure_of(temp / "open/control/endpoint.json", false), "ok");

    make_directory(temp / "group", 0750);
    EXPECT_EQ(failure_of(temp / "group/endpoint.json", false), kPrivacy);
    // The sticky bit counts too: comparing only the lower nine bits would turn 01700 into 0700 and
    // let this directory through.
    make_directory(temp / "sticky", 01700);
    EXPECT_EQ(failure_of(temp / "sticky/endpoint.json", false), kPrivacy);
    make_directory(temp / "theirs", 0700);
    ASSERT_EQ(::chown((temp / "theirs").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    EXPECT_EQ(failure_of(temp / "theirs/endpoint.json", false), kPrivacy);
}

TEST(DirectoryOpen, NeverFollowsALinkToTheFile) {
    TempDir temp;
    make_directory(temp / "control", 0700);
    write_file(temp / "target", "x", 0600);
    ASSERT_EQ(::symlink((temp / "target").c_str(), (temp / "control/endpoint.json").c_str()), 0);
    auto located = endpoint_directory(temp / "control/endpoint.json", false);
    ASSERT_TRUE(located);
    // The caller asks for plain O_RDONLY, so refusing the link has to come from open itself.
    auto opened = located->first.open("endpoint.json", O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
    ASSERT_TRUE(located->first.unlink("endpoint.json"));
    EXPECT_TRUE(std::filesystem::exists(temp / "target"));
}

TEST(PrivateFile, AcceptsOnlyAnOwnerOnlyRegularFileWithOneLink) {
    TempDir temp;
    write_file(temp / "good", "", 0600);
    write_file(temp / "group", "", 0640);
    write_file(temp / "setuid", "", 04600);
    write_file(temp / "linked", "", 0600);
    // A second hard link raises the file's link count to 2, so "linked" is refused though its
    // owner and mode are right.
    ASSERT_EQ(::link((temp / "linked").c_str(), (temp / "second").c_str()), 0);
    write_file(temp / "theirs", "", 0600);
    ASSERT_EQ(::chown((temp / "theirs").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    // The folder has the accepted mode 0600 so that its type is what causes the refusal.
    make_directory(temp / "folder", 0600);

    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"good", true},    {"group", false},  {"setuid", false},
                 {"linked", false}, {"theirs", false}, {"folder", false}};
    for (const auto& c : cases) {
        struct stat metadata {};
        ASSERT_EQ(::lstat((temp / c.name).c_str(), &metadata), 0);
        auto checked = private_file(metadata);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), kPrivacy) << c.name;
        }
    }
}

TEST(SocketIsPrivate, WantsAnOwnerOnlySocketInAPrivateDirectory) {
    TempDir temp;
    make_directory(temp / "sockets", 0700);
    auto good = testing::listen_at(temp / "sockets/good.sock", 0600);
    auto open = testing::listen_at(temp / "sockets/open.sock", 0666);
    write_file(temp / "sockets/file.sock", "", 0600);
    ASSERT_EQ(::symlink((temp / "sockets/good.sock").c_str(), (temp / "sockets/link.sock").c_str()),
              0);
    make_directory(temp / "shared", 0755);
    auto shared = testing::listen_at(temp / "shared/good.sock", 0600);

    // A missing socket gives the unavailable sentence and not the privacy one. The link row names
    // a socket that passes under its own name, and the last row is refused for being relative.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {temp / "sockets/good.sock", "ok"},     {temp / "sockets/missing.sock", kUnavailable},
        {temp / "sockets/open.sock", kPrivacy}, {temp / "sockets/file.sock", kPrivacy},
        {temp / "sockets/link.sock", kPrivacy}, {temp / "shared/good.sock", kPrivacy},
        {"sockets/good.sock", kPrivacy},
    };
    for (const auto& c : cases) {
        auto checked = socket_is_private(c.path);
        EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.expected) << c.path;
    }
}

// The same checks made by a process of another user: what root owns is not
// that user's, and what was handed to that user is.
TEST(PrivatePathsAsAnotherUser, OwnershipIsComparedWithTheEffectiveUser) {
    TempDir temp;
    // The other user needs search permission on the temporary directory; without it the lookups
    // below would fail before ownership was compared.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    make_directory(temp / "mine", 0700);
    make_directory(temp / "theirs", 0700);
    ASSERT_EQ(::chown((temp / "theirs").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    write_file(temp / "theirs/own.json", "", 0600);
    ASSERT_EQ(::chown((temp / "theirs/own.json").c_str(), testing::kOtherUser, testing::kOtherUser),
              0);
    write_file(temp / "theirs/root.json", "", 0600);

    // The number returned names the step that failed; 0 means that all of them passed.
    int status = testing::run_as_other_user([&] {
        if (torvi::platform::current_uid() != testing::kOtherUser) return 1;
        if (endpoint_directory(temp / "mine/endpoint.json", false)) return 2;
        auto located = endpoint_directory(temp / "theirs/own.json", false);
        if (!located) return 3;
        auto own = located->first.open("own.json", O_RDONLY);
        struct stat metadata {};
        if (!own || ::fstat(own->get(), &metadata) != 0 || !private_file(metadata)) return 4;
        // lstat needs only search permission on the directory, whereas this user could not open a
        // 0600 file of root's.
        if (::lstat((temp / "theirs/root.json").c_str(), &metadata) != 0 || private_file(metadata))
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace torvi_control::private_paths_test
