/*
 * Compares two ways of resolving a path without passing through a symbolic link, one in a single
 * call and one component by component. Both are run on the same paths and must give the same node,
 * by inode and device, or the same error. A table covers directories, files, links and missing
 * names in a scratch tree, and a second test covers a path relative to the working directory.
 */
#include "link_free_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "torvi/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using torvi::platform::FileError;

// The one-call walk and the walk one component at a time reach the same node or refuse the
// same way, whatever stands on the path.
TEST(LinkFreeWalk, OneCallAgreesWithTheComponentWalk) {
    const torvi::testing::TempDirectory scratch;
    const fs::path root = scratch.path();
    fs::create_directories(root / "real/inner");
    torvi::testing::write_file(root / "real/file", "x");
    fs::create_directory_symlink(root / "real", root / "linked");
    fs::create_symlink(root / "real/file", root / "real/file-link");
    fs::create_symlink(root / "absent", root / "dangling");

    struct Case {
        fs::path path;
        std::optional<FileError> error;
    };
    // A link gives not_private wherever it stands, even when the name behind it is missing, as in
    // linked/absent. A missing component, a file used as a directory and the empty path give
    // not_found.
    const Case cases[] = {
        {root / "real/inner", std::nullopt},
        {root / "real/file", std::nullopt},
        {root.string() + "//real/./inner/", std::nullopt},
        {root / "real/inner/..", std::nullopt},
        {"/", std::nullopt},
        {root / "linked", FileError::not_private},
        {root / "linked/inner", FileError::not_private},
        {root / "real/file-link", FileError::not_private},
        {root / "dangling", FileError::not_private},
        {root / "linked/absent", FileError::not_private},
        {root / "absent", FileError::not_found},
        {root / "absent/inner", FileError::not_found},
        {root / "real/file/inner", FileError::not_found},
        {"", FileError::not_found},
    };
    for (const auto& c : cases) {
        const auto one_call = torvi::platform::walk_without_links(c.path);
        const auto by_component = torvi::platform::walk_component_by_component(c.path);
        if (c.error) {
            ASSERT_FALSE(one_call.has_value()) << c.path;
            EXPECT_EQ(one_call.error(), *c.error) << c.path;
            ASSERT_FALSE(by_component.has_value()) << c.path;
            EXPECT_EQ(by_component.error(), *c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(one_call.has_value()) << c.path;
        ASSERT_TRUE(by_component.has_value()) << c.path;
        EXPECT_EQ(one_call->metadata.st_ino, by_component->metadata.st_ino) << c.path;
        // An inode number is unique only within its file system, so the device has to match too.
        EXPECT_EQ(one_call->metadata.st_dev, by_component->metadata.st_dev) << c.path;
        // The handle must hold the very node that the metadata describes, not one looked up
        // separately.
        struct stat held {};
        ASSERT_EQ(::fstat(one_call->handle.get(), &held), 0);
        EXPECT_EQ(held.st_ino, one_call->metadata.st_ino) << c.path;
    }
}

// A relative path starts at the working directory, as the component walk does.
TEST(LinkFreeWalk, RelativePathStartsAtTheWorkingDirectory) {
    const torvi::testing::TempDirectory scratch;
    fs::create_directories(scratch.path() / "a/b");
    const fs::path saved = fs::current_path();
    fs::current_path(scratch.path());
    const auto one_call = torvi::platform::walk_without_links("a/b");
    const auto by_component = torvi::platform::walk_component_by_component("a/b");
    // Restored before the assertions: a failed ASSERT returns at once and would leave later tests
    // in a deleted directory.
    fs::current_path(saved);
    ASSERT_TRUE(one_call.has_value());
    ASSERT_TRUE(by_component.has_value());
    EXPECT_EQ(one_call->metadata.st_ino, by_component->metadata.st_ino);
}

}  // namespace
