// A crash inside the private atomic write leaves the saved discovery with its old bytes or its
// new ones, whole: this test program, run again as a child, saves a view and is killed after
// writing the temporary file and after renaming it over the saved one.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "torvi/json/record.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/kill_points.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace saved_discovery_kill_test {

namespace {

namespace fs = std::filesystem;
namespace repositories = torvi::repositories;
using repositories::RepositoryView;
using torvi::testing::Interruption;

constexpr const char* kDirectoryVariable = "TORVI_TEST_SAVE_DISCOVERY_INTO";
constexpr const char* kViewVariable = "TORVI_TEST_SAVE_DISCOVERY_VIEW";

// As the child: save the view it was given and leave before any test runs.
[[maybe_unused]] const bool saved_as_child = [] {
    const char* directory = std::getenv(kDirectoryVariable);
    const char* text = std::getenv(kViewVariable);
    if (directory == nullptr || text == nullptr) return false;
    auto view = torvi::json::read_text<RepositoryView>(text);
    std::_Exit(view && repositories::save(directory, *view) ? 0 : 1);
}();

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SavedDiscoveryKill, AKillInsideTheAtomicWriteLeavesTheOldBytesOrTheNewOnesWhole) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    torvi_repositories::testing::GitFixture fixture;
    fixture.repository("project/app");
    auto scanned = repositories::scan(fixture.root() / "project");
    ASSERT_TRUE(scanned) << scanned.error();
    const RepositoryView older{.discovery = std::nullopt,
                               .last_scanned_at = "2026-01-02T03:04:05+00:00",
                               .error = std::nullopt};
    torvi::testing::FakeService service;

    struct Case {
        const char* point;
        bool renamed;
    };
    for (const Case& c : {Case{"private_write.written", false}, Case{"private_write.renamed", true}}) {
        SCOPED_TRACE(c.point);
        const fs::path data = fixture.root() / c.point;
        fs::create_directories(data);
        ASSERT_TRUE(repositories::save(data, older));
        const std::string old_bytes = bytes_of(data / repositories::saved_file_name);
        const std::string new_text = torvi::json::to_text(*scanned);
        ASSERT_NE(old_bytes, new_text);

        ::setenv(kDirectoryVariable, data.c_str(), 1);
        ::setenv(kViewVariable, new_text.c_str(), 1);
        const auto stopped = torvi::testing::run_until_killed(
            service, {"/proc/self/exe", {}, {}, {}}, Interruption::at(c.point));
        ::unsetenv(kDirectoryVariable);
        ::unsetenv(kViewVariable);
        ASSERT_TRUE(stopped);

        EXPECT_EQ(bytes_of(data / repositories::saved_file_name), c.renamed ? new_text : old_bytes);
        auto loaded = repositories::load(data);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.renamed ? *scanned : older);
        // A save after the crash goes through as usual.
        ASSERT_TRUE(repositories::save(data, *scanned));
        EXPECT_EQ(bytes_of(data / repositories::saved_file_name), new_text);
    }
}

}  // namespace

}  // namespace saved_discovery_kill_test
