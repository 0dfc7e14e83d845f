/*
 * Exercises reaching a directory that must belong to the effective user, be closed to others and
 * have no link on its path, and then working on entries through the object obtained. The fixture
 * supplies a scratch directory and a fixed umask. The tests go from which paths are accepted,
 * through the mode of a directory made on request, to operations that must stay in the held
 * directory after its path is replaced. The last one repeats the ownership checks as another user.
 * Giving nodes to that user with chown needs root's privilege.
 */
#include "torvi/platform/private_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "file_mode.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using torvi::platform::FileError;
using torvi::platform::MissingDirectory;
using torvi::platform::PrivateDirectory;
using torvi::testing::other_user;

using torvi::platform::testing::mode_of;

// The umask belongs to the whole process, so it is set to 022 for each test and put back
// afterwards. Without that, a test that changes it would alter the modes seen by the next.
class PrivateDirectories : public testing::Test {
  protected:
    void SetUp() override { saved_umask_ = ::umask(022); }
    void TearDown() override { ::umask(saved_umask_); }

    fs::path make(const std::string& name, mode_t mode) {
        const fs::path path = scratch_.path() / name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        // mkdir takes the umask's bits away from the mode, so chmod sets the exact one asked for.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    }

    torvi::testing::TempDirectory scratch_;
    mode_t saved_umask_ = 0;
};

TEST_F(PrivateDirectories, ReachedOnlyWhenPrivateAndWithoutALinkOnTheWay) {
    const fs::path own = make("own", 0700);
    const fs::path open = make("open", 0755);
    const fs::path above = make("above", 0755);
    make("above/inner", 0700);
    const fs::path theirs = make("theirs", 0700);
    // The mode stays 0700, so only the owner can be the reason for refusing this directory.
    ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
    torvi::testing::write_file(scratch_.path() / "file", "x");
    fs::create_directory_symlink(own, scratch_.path() / "own-link");
    fs::create_directory_symlink(above, scratch_.path() / "above-link");

    struct Case {
        fs::path path;
        MissingDirectory missing;
        std::optional<FileError> error;
    };
    // Both values of missing appear with the existing directory, since create must also accept
    // what is already there. The rows that fail with create show that it neither repairs a wrong
    // mode nor replaces a file or a link.
    const Case cases[] = {
        {own, MissingDirectory::refuse, std::nullopt},
        {own, MissingDirectory::create, std::nullopt},
        {open, MissingDirectory::create, FileError::not_private},
        {theirs, MissingDirectory::refuse, FileError::not_private},
        {scratch_.path() / "file", MissingDirectory::create, FileError::wrong_type},
        // A link to a private directory is refused as well, at the end or on the way.
        {scratch_.path() / "own-link", MissingDirectory::create, FileError::not_private},
        {scratch_.path() / "above-link" / "inner", MissingDirectory::refuse,
         FileError::not_private},
        {scratch_.path() / "absent", MissingDirectory::refuse, FileError::not_found},
        // Only the last directory is ever made.
        {scratch_.path() / "absent" / "inner", MissingDirectory::create, FileError::not_found},
    };
    for (const auto& c : cases) {
        auto reached = PrivateDirectory::reach(c.path, c.missing);
        if (c.error) {
            ASSERT_FALSE(reached) << c.path;
            EXPECT_EQ(reached.error(), *c.error) << c.path;
        } else {
            EXPECT_TRUE(reached) << c.path;
        }
    }
    // One row asked for this path with refuse and another for a child of it with create; neither
    // may leave it behind.
    EXPECT_FALSE(fs::exists(scratch_.path() / "absent"));
    EXPECT_EQ(mode_of(open), 0755u) << "a directory that exists keeps its mode";
}

TEST_F(PrivateDirectories, AMissingLastDirectoryIsMadeOwnerOnlyUnderAnyUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0777}}) {
        ::umask(mask);
        // The number in the name is decimal, so mask 022 gives u18. A name for each mask makes
        // every round create a new directory.
        const fs::path made = scratch_.path() / ("u" + std::to_string(mask));
        auto reached = PrivateDirectory::reach(made, MissingDirectory::create);
        ::umask(022);
        ASSERT_TRUE(reached) << mask;
        // Under mask 0777 a plain mkdir would leave mode 0000, so 0700 here cannot come from the
        // mode passed to mkdir alone.
        EXPECT_EQ(mode_of(made), 0700u) << mask;
    }
}

TEST_F(PrivateDirectories, EntriesAreReachedThroughTheHeldDirectoryOnly) {
    const fs::path control = make("control", 0700);
    const fs::path elsewhere = make("elsewhere", 0700);
    torvi::testing::write_file(elsewhere / "target", "theirs");
    auto reached = PrivateDirectory::reach(control);
    ASSERT_TRUE(reached);

    // The path now names another directory; what follows still happens in the one checked.
    ASSERT_EQ(::rename(control.c_str(), (scratch_.path() / "moved").c_str()), 0);
    // Anything that resolved the path again would now land in elsewhere, which is just as private
    // and would pass the same checks. The assertions therefore look at where the files really
    // appear.
    fs::create_directory_symlink(elsewhere, control);
    auto created = reached->open("endpoint.json", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::exists(scratch_.path() / "moved" / "endpoint.json"));
    EXPECT_FALSE(fs::exists(elsewhere / "endpoint.json"));
    ASSERT_TRUE(reached->rename("endpoint.json", "renamed.json"));
    EXPECT_TRUE(fs::exists(scratch_.path() / "moved" / "renamed.json"));

    // A final link is never followed, and its own metadata is what is inspected.
    fs::create_symlink(elsewhere / "target", scratch_.path() / "moved" / "link");
    auto opened = reached->open("link", O_RDONLY);
    ASSERT_FALSE(opened);
    // This is ELOOP, what an open with O_NOFOLLOW reports when the last component is a link.
    EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
    auto inspected = reached->inspect("link");
    ASSERT_TRUE(inspected);
    EXPECT_TRUE(S_ISLNK(inspected->st_mode));
    ASSERT_TRUE(reached->unlink("link"));
    // Unlinking removed the link itself and left the file it points to.
    EXPECT_TRUE(fs::exists(elsewhere / "target"));

    // Names that would leave the directory are refused before anything is touched.
    const std::string outside[] = {
        "", ".", "..", "../elsewhere/target", "sub/name", std::string("a\0b", 3)};
    // The last name is three characters with a null in the middle; as a C string it would end
    // early and silently mean the entry a.
    for (const auto& name : outside) {
        auto refused = reached->open(name, O_RDONLY);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), std::errc::invalid_argument) << name;
        EXPECT_EQ(reached->unlink(name).error(), std::errc::invalid_argument) << name;
        EXPECT_EQ(reached->rename("renamed.json", name).error(), std::errc::invalid_argument)
            << name;
        EXPECT_EQ(reached->inspect(name).error(), std::errc::invalid_argument) << name;
    }
    EXPECT_TRUE(fs::exists(elsewhere / "target"));
    EXPECT_TRUE(fs::exists(scratch_.path() / "moved" / "renamed.json"));
}

// Ownership is the effective user's: what root made is not the other user's, and that user
// cannot make a directory where only root may write, but makes their own under any umask.
TEST_F(PrivateDirectories, AnotherUserReachesOnlyWhatIsTheirs) {
    // Lets the other user enter the scratch directory but not write in it, so the failures below
    // come from the nodes themselves.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    make("roots", 0700);
    const fs::path theirs = make("theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
    // The number returned tells which step went wrong, and 0 means that none did.
    const int status = torvi::testing::run_as_other_user([&] {
        auto roots = PrivateDirectory::reach(scratch_.path() / "roots");
        if (roots || roots.error() != FileError::not_private) return 1;
        if (!PrivateDirectory::reach(theirs)) return 2;
        auto made = PrivateDirectory::reach(scratch_.path() / "new", MissingDirectory::create);
        // Mode 0755 with another owner gives this user no write permission in the parent, so the
        // failure is create_failed and not not_private.
        if (made || made.error() != FileError::create_failed) return 3;
        // A umask that takes every bit away still leaves a directory its owner can use.
        ::umask(0777);
        auto inside = PrivateDirectory::reach(theirs / "control", MissingDirectory::create);
        if (!inside) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mode_of(theirs / "control"), 0700u);
}

}  // namespace
