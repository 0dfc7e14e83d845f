// The private scratch directory that holds repository content for git.
#include "checkpoints/temporary_directory.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "scoped_variable.h"

namespace temporary_directory_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
using checkpoints::TemporaryDirectory;
using torvi_repositories::testing::GitFixture;
using torvi_repositories::testing::ScopedVariable;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(TemporaryDirectory, IsOwnerOnlyUnderTmpdirAndGoesAwayWithItsContent) {
    GitFixture fixture;
    ScopedVariable tmpdir("TMPDIR", fixture.root().string());
    // A permissive umask must not widen the modes.
    ScopedUmask mask(0);
    std::filesystem::path path;
    {
        auto scratch = TemporaryDirectory::create();
        ASSERT_TRUE(scratch) << scratch.error();
        path = scratch->path();
        EXPECT_EQ(path.parent_path(), fixture.root());
        EXPECT_TRUE(path.filename().string().starts_with("torvi-checkpoint-"));
        EXPECT_EQ(mode_of(path), 0700u);

        ASSERT_TRUE(scratch->write_file("old", std::string("a\0b", 3)));
        EXPECT_EQ(mode_of(path / "old"), 0600u);
        EXPECT_EQ(read(path / "old"), std::string("a\0b", 3));
        ASSERT_TRUE(scratch->write_file("empty", ""));
        EXPECT_EQ(read(path / "empty"), "");
        std::filesystem::create_directories(path / "left" / "by" / "git");

        TemporaryDirectory moved = std::move(*scratch);
        EXPECT_EQ(moved.path(), path.string());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryDirectory, NeverWritesThroughAnExistingNameOrLink) {
    GitFixture fixture;
    ScopedVariable tmpdir("TMPDIR", fixture.root().string());
    auto scratch = TemporaryDirectory::create();
    ASSERT_TRUE(scratch);
    const std::filesystem::path victim = fixture.root() / "victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, std::filesystem::path(scratch->path()) / "new");
    ASSERT_TRUE(scratch->write_file("old", "x"));

    for (std::string_view name : {"old", "new"}) {
        const auto written = scratch->write_file(name, "overwritten");
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error().message(), checkpoints::messages::invalid_content);
    }
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(std::filesystem::path(scratch->path()) / "old"), "x");
}

TEST(TemporaryDirectory, FallsBackToTmpAndReportsABaseItCannotUse) {
    GitFixture fixture;
    {
        ScopedVariable relative("TMPDIR", "relative/folder");
        auto scratch = TemporaryDirectory::create();
        ASSERT_TRUE(scratch);
        EXPECT_EQ(std::filesystem::path(scratch->path()).parent_path(), "/tmp");
    }
    ScopedVariable missing("TMPDIR", (fixture.root() / "missing").string());
    const auto scratch = TemporaryDirectory::create();
    ASSERT_FALSE(scratch);
    EXPECT_EQ(scratch.error().message(), checkpoints::messages::invalid_content);
}

}  // namespace

}  // namespace temporary_directory_test
