// A disk that fills while the coordinator works, on a real small tmpfs: sync stops with a
// sentence that names the full disk, what reached the service stays saved but unconfirmed
// (never failed), and once space returns the next retry resumes from the stored cursor and
// confirms each change without making it twice. Each test runs again in a process of its own,
// whose temporary directory is a tmpfs in a mount namespace of its own (root, as CI runs).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/release_client.h"
#include "support/workspace_client.h"
#include "torvi/testing/children.h"
#include "torvi_client/sentences.h"

namespace torvi_client::full_disk_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLong = 20s;
const std::string kTask = "00000000-0000-4000-8000-0000000000d1";
const std::string kComment = "00000000-0000-4000-8000-0000000000d2";
const std::string kBody = "Written while the disk filled";

// Puts the test's temporary directory on a 16 MiB tmpfs that only this process sees; call
// first, before any thread starts, since a mount namespace is left per thread. The error
// text, or empty.
std::string small_disk_of_its_own() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    if (::mount("torvi-full-disk", ::testing::TempDir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=16m,mode=1777") != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return {};
}

// A file that takes every free block of the disk it is on, and gives them back.
class Filler {
  public:
    explicit Filler(std::filesystem::path path) : path_(std::move(path)) {}
    ~Filler() { empty(); }
    // True once a write found no space left.
    bool fill() {
        const int descriptor = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (descriptor < 0) return false;
        std::vector<char> block(64 * 1024, 'f');
        bool full = false;
        for (std::size_t size = block.size(); size > 0 && !full;) {
            if (::write(descriptor, block.data(), size) >= 0) continue;
            if (errno != ENOSPC) break;
            if (size == 1) full = true;
            size /= 2;
        }
        ::close(descriptor);
        return full;
    }
    void empty() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

  private:
    std::filesystem::path path_;
};

void fast(OpenOptions& options) {
    options.stream.connect_timeout = 5s;
    options.reconnect_delay = 100ms;
}

json seed() {
    const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
    return {{"tasks",
             {{{"id", kTask}, {"workspace_id", workspace}, {"title", "Seven"}, {"version", 7}}}}};
}

std::size_t count_body(const json& rows, const std::string& body) {
    std::size_t count = 0;
    for (const json& row : rows)
        if (row.value("body", "") == body) ++count;
    return count;
}

// The log's pages go back into the file, and the log to nothing, so that the next commit must
// take new blocks of the disk.
void empty_the_log(testing::WorkspaceClient& client) {
    client.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST(FullDisk, StopsSyncNamingTheDiskAndResumesFromTheStoredCursorOnceSpaceReturns) {
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return;
    }
    const std::string mounted = small_disk_of_its_own();
    ASSERT_EQ(mounted, "");
    testing::WorkspaceClient client(seed(), fast);
    Filler filler(client.file.path().parent_path() / "filler");
    client.start();
    ASSERT_TRUE(client.wait_view([](const ClientView& v) { return v.connection == "online"; }, kLong));
    const std::int64_t cursor = client.coordinator().view()->cursor;

    // The comment reaches the service; its receipt finds the disk full.
    client.workspace.hold_before("POST", "tasks/" + kTask + "/feedback", "full");
    ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, kComment));
    ASSERT_TRUE(client.service.wait_for_held("full", 1, kLong));
    empty_the_log(client);
    ASSERT_TRUE(filler.fill());
    client.service.release("full");
    const auto stopped = client.wait_view(
        [](const ClientView& v) { return v.connection == "error"; }, kLong);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->error, sentences::cache_disk_full);
    ASSERT_EQ(stopped->pending.size(), 1u);
    EXPECT_EQ(stopped->pending[0].state, "pending");
    EXPECT_EQ(stopped->pending[0].error, std::nullopt);
    EXPECT_EQ(stopped->cursor, cursor);
    EXPECT_EQ(client.workspace.effects(kComment), 1u);

    // More happens on the service meanwhile; none of it can be kept yet.
    const std::string added = testing::numbered_uuid(3001);
    client.workspace.add_task({{"task_id", added}, {"title", "Added while full"}, {"version", 1}});
    client.retry();
    ASSERT_TRUE(client.wait_view(
        [](const ClientView& v) {
            return v.connection == "error" && v.error == sentences::cache_disk_full;
        },
        kLong));
    EXPECT_EQ(client.coordinator().view()->cursor, cursor);

    filler.empty();
    client.retry();
    const auto resumed = client.wait_view(
        [&](const ClientView& v) {
            return v.connection == "online" && v.pending.empty() && v.tasks.size() == 2 &&
                   v.cursor == client.workspace.cursor();
        },
        kLong);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->error, std::nullopt);
    EXPECT_EQ(count_body(resumed->feedback, kBody), 1u);
    EXPECT_EQ(client.workspace.effects(kComment), 1u);
    const json served = client.workspace.state();
    EXPECT_EQ(count_body(served["feedback"], kBody), 1u);
    EXPECT_EQ(client.rows("SELECT count(*) FROM seen GROUP BY event_id HAVING count(*)>1"), "");
    client.runtime.block_on(client.coordinator().stop());
}

TEST(FullDisk, AReleaseCommentThatReachedTheServiceIsSavedButUnconfirmedAndConfirmedOnce) {
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return;
    }
    const std::string mounted = small_disk_of_its_own();
    ASSERT_EQ(mounted, "");
    testing::ReleaseClient client;
    Filler filler(client.file.path().parent_path() / "filler");
    const json imported = client.mutate(testing::ReleaseClient::import_plan("spring"));
    ASSERT_EQ(imported.value("state", ""), "confirmed") << imported;
    const std::string release = imported["receipt"]["release_id"];
    const std::string id = testing::numbered_uuid(3002);

    client.workspace.hold_before("POST", "releases/commands", "full");
    json answered;
    std::thread comment([&] {
        answered = client.mutate(testing::ReleaseClient::comment(release, 1, std::nullopt, kBody), id);
    });
    const bool held = client.service.wait_for_held("full", 1, kLong);
    if (held) {
        empty_the_log(client);
        EXPECT_TRUE(filler.fill());
    }
    client.service.release("full");
    comment.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(answered.value("state", ""), "pending") << answered;
    EXPECT_EQ(answered["operation_id"], id);
    EXPECT_EQ(answered["error"], sentences::cache_disk_full);
    ASSERT_EQ(client.journal().size(), 2u);
    EXPECT_EQ(client.journal().back()["state"], "pending");
    EXPECT_EQ(client.workspace.effects(id), 1u);

    filler.empty();
    const json confirmed = client.retry(id);
    EXPECT_EQ(confirmed.value("state", ""), "confirmed") << confirmed;
    EXPECT_EQ(client.workspace.effects(id), 1u);
}

}  // namespace
}  // namespace torvi_client::full_disk_test
