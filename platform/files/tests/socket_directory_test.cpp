#include "torvi/platform/socket_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "file_mode.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"

namespace socket_directory_test {
namespace {

namespace fs = std::filesystem;
using torvi::platform::reclaim_socket_directories;
using torvi::platform::SocketDirectory;
using torvi::platform::testing::mode_of;

constexpr const char* kPrefix = "torvi-sock-";

// A directory whose owner ended without letting go of it, as a killed process does: made in a
// child that leaves through _exit, so nothing of it runs but the kernel's release of its lock.
fs::path left_by_an_ended_process(const fs::path& base) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        auto* made = new std::optional<SocketDirectory>();
        if (auto created = SocketDirectory::create(base, kPrefix)) made->emplace(std::move(*created));
        const std::string path = *made ? (*made)->path().string() : std::string();
        (void)!::write(pipe_ends[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string path;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        path.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return path;
}

TEST(SocketDirectory, IsPrivateMarkedAndGoesWithItsOwner) {
    torvi::testing::TempDirectory base;
    fs::path path;
    {
        auto made = SocketDirectory::create(base.path(), kPrefix);
        ASSERT_TRUE(made);
        path = made->path();
        EXPECT_EQ(path.parent_path(), base.path());
        EXPECT_EQ(path.filename().string().size(), std::string(kPrefix).size() + 6);
        EXPECT_EQ(mode_of(path), 0700);
        // A live owner's directory is never taken from it.
        EXPECT_EQ(reclaim_socket_directories(base.path(), kPrefix), 0u);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(SocketDirectory, OnlyADeadOwnersMarkedDirectoryOfThisUserIsReclaimed) {
    torvi::testing::TempDirectory base;
    // Another user may create beside ours, as in /tmp.
    fs::permissions(base.path(), fs::perms::all | fs::perms::sticky_bit);

    const fs::path dead = left_by_an_ended_process(base.path());
    ASSERT_FALSE(dead.empty());
    std::ofstream(dead / "control.sock") << "";
    ASSERT_TRUE(fs::exists(dead));

    // Not one of ours: a directory of the same shape without the mark.
    std::string pattern = (base.path() / kPrefix).string() + "XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path unmarked = pattern;
    std::ofstream(unmarked / "bridge.sock") << "";

    // Another user's, left by a process of theirs that ended the same way.
    const fs::path others_file = base.path() / "others";
    const int made_as_other = torvi::testing::run_as_other_user([&] {
        const fs::path path = left_by_an_ended_process(base.path());
        std::ofstream(others_file) << path.string();
        return path.empty() ? 1 : 0;
    });
    ASSERT_EQ(made_as_other, 0);
    const fs::path others = torvi::testing::read_file(others_file);
    ASSERT_TRUE(fs::exists(others));

    // A dead owner's directory under another name, and a link of the right shape to one.
    const fs::path renamed_source = left_by_an_ended_process(base.path());
    const fs::path renamed = base.path() / (std::string(kPrefix) + "longer1");
    fs::rename(renamed_source, renamed);
    torvi::testing::TempDirectory other_base;
    const fs::path elsewhere = left_by_an_ended_process(other_base.path());
    const fs::path link = base.path() / (std::string(kPrefix) + "Link00");
    fs::create_directory_symlink(elsewhere, link);

    const SocketDirectory live = *SocketDirectory::create(base.path(), "torvi-other-");
    // The next owner of the kind reclaims while it makes its own.
    auto next = SocketDirectory::create(base.path(), kPrefix);
    ASSERT_TRUE(next);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(unmarked));
    EXPECT_TRUE(fs::exists(others));
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(next->path()));
}

}  // namespace
}  // namespace socket_directory_test
