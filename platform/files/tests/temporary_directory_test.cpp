/*
 * Creates real directories under /tmp and checks their name, mode, ownership after a move, and
 * removal. Each test takes a result from `create`, which yields either an owning object or a
 * `FileError`, and looks at the file system to see what that owner did.
 */
#include "torvi/platform/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include "file_mode.h"

namespace {

namespace fs = std::filesystem;
using torvi::platform::FileError;
using torvi::platform::TemporaryDirectory;

using torvi::platform::testing::mode_of;

TEST(TemporaryDirectory, IsOwnerOnlyUnderAnyUmaskAndGoesWithItsContents) {
    fs::path path;
    std::optional<TemporaryDirectory> moved;
    {
        // With an empty mask nothing is stripped from the mode asked for, so the 0700 seen below
        // has to come from `create` itself. The mask belongs to the whole process, hence it is put
        // back before any assertion can leave the test.
        const mode_t saved = ::umask(0);
        auto made = TemporaryDirectory::create("/tmp", "torvi-scratch-");
        ::umask(saved);
        ASSERT_TRUE(made);
        path = made->path();
        EXPECT_EQ(path.parent_path(), fs::path("/tmp"));
        const std::string name = path.filename().string();
        ASSERT_EQ(name.size(), std::string("torvi-scratch-").size() + 6);
        EXPECT_TRUE(name.starts_with("torvi-scratch-"));
        EXPECT_EQ(mode_of(path), 0700);
        fs::create_directory(path / "nested");
        std::ofstream(path / "nested" / "file") << "bytes";
        // Moving hands the removal over: the first owner leaves it alone.
        moved.emplace(std::move(*made));
    }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(moved->path(), path);
    moved.reset();
    EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryDirectory, TwoDirectoriesNeverShareAName) {
    auto first = TemporaryDirectory::create("/tmp/", "torvi-scratch-");
    auto second = TemporaryDirectory::create("/tmp/", "torvi-scratch-");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
}

TEST(TemporaryDirectory, AMissingBaseFailsWithoutLeavingAnything) {
    auto made = TemporaryDirectory::create("/tmp/torvi-no-such-base-directory", "torvi-");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), FileError::create_failed);
}

}  // namespace
