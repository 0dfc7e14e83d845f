/*
 * Checks how the data directory is derived from a home directory, and that the default endpoint
 * path is built below it from HOME.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "torvi/control/data_directory.h"
#include "torvi/control/private_paths.h"

namespace torvi_control::data_directory_test {
namespace {

using testing::TempDir;

TEST(PrivateDataDirectory, ResolvesALinkedHomeOnceSoTheWalkBelowItPasses) {
    TempDir temp;
    testing::make_directory(temp / "real-home", 0755);
    ASSERT_EQ(::symlink((temp / "real-home").c_str(), (temp / "home").c_str()), 0);
    auto directory = private_data_directory(temp / "home");
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, temp / "real-home/.local/share/dev.torvi.desktop");

    std::filesystem::create_directories(*directory);
    // The mode that create_directories gives depends on the umask, so 0700 is set explicitly. The
    // control directory does not exist yet, and the call below is still expected to succeed.
    ASSERT_EQ(::chmod(directory->c_str(), 0700), 0);
    EXPECT_TRUE(endpoint_directory(*directory + "/control/endpoint.json", true));
    // The unresolved path would have been refused.
    EXPECT_FALSE(endpoint_directory(
        temp / "home/.local/share/dev.torvi.desktop/control/endpoint.json", true));
}

TEST(PrivateDataDirectory, NeedsAnAbsoluteExistingHome) {
    TempDir temp;
    // An empty, a relative and a missing home give no directory at all.
    for (std::string home : {std::string(), std::string("relative/home"), temp / "missing"})
        EXPECT_EQ(private_data_directory(home), std::nullopt) << home;
    // A home of / must give one leading slash, not two.
    EXPECT_EQ(private_data_directory("/"),
              std::optional<std::string>("/.local/share/dev.torvi.desktop"));
}

TEST(DefaultEndpointPath, LiesInTheControlFolderOfTheDataDirectory) {
    TempDir temp;
    ::setenv("HOME", temp.path().c_str(), 1);
    EXPECT_EQ(default_endpoint_path(),
              temp / ".local/share/dev.torvi.desktop/control/endpoint.json");
    ::unsetenv("HOME");
    // The variable is read on each call, so the same function now finds no home.
    EXPECT_EQ(default_endpoint_path(), std::nullopt);
}

}  // namespace
}  // namespace torvi_control::data_directory_test
