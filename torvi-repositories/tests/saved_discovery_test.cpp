/*
 * Exercises the life of the saved repository view on disk: empty start, scan and save, rescan,
 * failed scan, size limits and forgetting. Each test gets its own data folder and a project
 * holding one repository, then calls the library and checks both the returned view and the raw
 * bytes of repositories.json. Reading the bytes directly shows that a refused operation left the
 * file unchanged, which a reload alone would not prove. The asynchronous scans are driven to
 * completion by a runtime local to the test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/repositories/scan_and_save.h"
#include "torvi/time/rfc3339.h"
#include "torvi_repositories/sentences.h"

namespace saved_discovery_test {

namespace {

namespace fs = std::filesystem;
namespace repositories = torvi::repositories;
namespace sentences = torvi_repositories::sentences;
using repositories::RepositoryView;
using torvi_repositories::testing::GitFixture;

class SavedDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = fixture_.root() / "data";
        fs::create_directory(data_);
        project_ = fixture_.root() / "project";
        fixture_.repository("project/app");
    }
    // Binary mode keeps the bytes exact for before-and-after comparisons. A file that cannot be
    // opened reads as an empty string, so callers first assert that a save succeeded.
    std::string saved_text() const {
        std::ifstream in(data_ / "repositories.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates and writes in place, bypassing the library's save, so a test can plant text that
    // save would not produce.
    void write_saved(const std::string& text) const {
        std::ofstream(data_ / "repositories.json", std::ios::binary | std::ios::trunc) << text;
    }

    GitFixture fixture_;
    fs::path data_, project_;
};

TEST_F(SavedDiscovery, StartsEmptyAndAsksForAFolder) {
    EXPECT_EQ(repositories::load(data_), RepositoryView{});
    // Pins the stored form: members in declaration order, with absent optionals written as null
    // rather than left out.
    EXPECT_EQ(torvi::json::to_text(RepositoryView{}),
              R"({"discovery":null,"last_scanned_at":null,"error":null})");
    EXPECT_EQ(repositories::scan_saved(data_).error(), sentences::no_saved_folder);
}

TEST_F(SavedDiscovery, ScansSavesAndRescansTheCanonicalRoot) {
    fs::create_directory_symlink(project_, fixture_.root() / "chosen");
    torvi::platform::Runtime runtime;
    auto view = runtime.block_on(
        repositories::scan_and_save_async(data_, fixture_.root() / "chosen"));
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE(view->discovery);
    // The scan was given the link "chosen", yet the root must name the link's target; the rescan
    // below depends on that.
    EXPECT_EQ(view->discovery->root, project_.string());
    EXPECT_EQ(view->discovery->repositories.size(), 1u);
    ASSERT_TRUE(view->last_scanned_at);
    EXPECT_TRUE(torvi::time::parse_rfc3339(*view->last_scanned_at));
    // Stricter than the parse above: a time ending in "Z" is valid RFC 3339 but would fail here.
    EXPECT_TRUE(view->last_scanned_at->ends_with("+00:00"));

    struct stat info {};
    ASSERT_EQ(::stat((data_ / "repositories.json").c_str(), &info), 0);
    // The mask drops the file type bits, leaving only the permissions: read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(repositories::load(data_), *view);

    // The link goes; the rescan still uses the canonical root that was saved.
    fs::remove(fixture_.root() / "chosen");
    // With nullopt the folder comes from the saved view, so this needs the earlier save in the
    // same data folder.
    auto rescanned = runtime.block_on(repositories::scan_and_save_async(data_, std::nullopt));
    ASSERT_TRUE(rescanned) << rescanned.error();
    EXPECT_EQ(rescanned->discovery->root, project_.string());
}

TEST_F(SavedDiscovery, KeepsTheSavedViewWhenAScanFails) {
    torvi::platform::Runtime runtime;
    ASSERT_TRUE(runtime.block_on(repositories::scan_and_save_async(data_, project_)));
    const std::string before = saved_text();
    auto missing = runtime.block_on(
        repositories::scan_and_save_async(data_, fixture_.root() / "deleted"));
    EXPECT_EQ(missing.error(), sentences::folder_unavailable);
    // This path exists but is not a folder, and must give the same error as a missing one.
    fixture_.write(fixture_.root(), "plain-file", "x");
    EXPECT_EQ(repositories::scan(fixture_.root() / "plain-file").error(),
              sentences::folder_unavailable);
    EXPECT_EQ(saved_text(), before);
}

TEST_F(SavedDiscovery, ReadsTheFileLenientlyWithinTwoMebibytes) {
    const std::string prefix = R"({"discovery":null,"extra":")";
    const std::string suffix = R"("})";
    // The prefix takes 27 bytes and the suffix 2, so 2097123 letters bring the text to exactly
    // 2097152 bytes.
    const std::string at_limit =
        prefix + std::string(repositories::max_saved_bytes - prefix.size() - suffix.size(), 'x') +
        suffix;
    ASSERT_EQ(at_limit.size(), 2097152u);
    write_saved(at_limit);
    // The undeclared "extra" member is skipped and the two missing members read as absent, which
    // equals a default view.
    EXPECT_EQ(repositories::load(data_), RepositoryView{});
    // One more letter makes 2097153 bytes, still well-formed JSON, so only the size can cause the
    // failure.
    write_saved(prefix + std::string(at_limit.size() - prefix.size() - suffix.size() + 1, 'x') +
                suffix);
    EXPECT_EQ(repositories::load(data_).error(), sentences::load_failed);

    write_saved(R"({"discovery":{"root":"/r","repositories":[],"warnings":[],"truncated":true},"error":"kept"})");
    auto view = repositories::load(data_);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->discovery->root, "/r");
    EXPECT_FALSE(view->last_scanned_at);
    EXPECT_EQ(view->error, "kept");

    write_saved("{not json");
    EXPECT_EQ(repositories::load(data_).error(), sentences::load_failed);
}

TEST_F(SavedDiscovery, RefusesToSaveMoreThanTwoMebibytes) {
    ASSERT_TRUE(repositories::save(data_, RepositoryView{.discovery = std::nullopt,
                                                         .last_scanned_at = "before",
                                                         .error = std::nullopt}));
    const std::string before = saved_text();
    RepositoryView large;
    large.discovery = torvi_repositories::Discovery{};
    // The warning alone fills the limit; its quotes and the surrounding JSON push the text over
    // it.
    large.discovery->warnings.push_back(std::string(repositories::max_saved_bytes, 'w'));
    EXPECT_EQ(repositories::save(data_, large).error(), sentences::too_much_metadata);
    EXPECT_EQ(saved_text(), before);
}

TEST_F(SavedDiscovery, ForgetsTwice) {
    ASSERT_TRUE(repositories::save(data_, RepositoryView{}));
    EXPECT_EQ(repositories::forget(data_), RepositoryView{});
    EXPECT_FALSE(fs::exists(data_ / "repositories.json"));
    // The file is already gone, and forgetting must still succeed with an empty view.
    EXPECT_EQ(repositories::forget(data_), RepositoryView{});
}

}  // namespace

}  // namespace saved_discovery_test
