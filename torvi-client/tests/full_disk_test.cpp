// A disk that fills while the coordinator works, on a real small tmpfs: sync stops with a
// sentence that names the full disk, what reached the service stays saved but unconfirmed
// (never failed), and once space returns the next retry resumes from the stored cursor and
// confirms each change without making it twice; a cache found on a full disk at opening still
// gives its saved view, unchanged. Each test runs again in a process of its own,
// whose temporary directory is a tmpfs in a mount namespace of its own (root, as CI runs).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/group_client.h"
#include "support/image_comment_client.h"
#include "support/import_client.h"
#include "support/release_client.h"
#include "support/review_command_client.h"
#include "support/task_edit_client.h"
#include "support/workspace_client.h"
#include "torvi/testing/children.h"
#include "torvi/testing/small_disk.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"
#include "torvi_tasks/groups/group_feedback.h"
#include "torvi_tasks/lifecycle/task_create.h"

namespace torvi_client::full_disk_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLong = 20s;
const std::string kTask = "00000000-0000-4000-8000-0000000000d1";
const std::string kComment = "00000000-0000-4000-8000-0000000000d2";
const std::string kBody = "Written while the disk filled";

// Puts the test's temporary directory on a 16 MiB tmpfs that only this process sees; call
// first, before any thread starts. The error text, or empty.
std::string small_disk_of_its_own() {
    if (auto own = torvi::testing::own_mount_namespace(); !own.empty()) return own;
    return torvi::testing::small_disk_at(::testing::TempDir(), 16);
}

// Runs the test again in a process of its own, on a small disk of its own: true in that
// process once the disk is in place, false in the first one, which takes the rerun's result.
// Call first, before any thread starts.
bool on_a_small_disk_of_its_own() {
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return false;
    }
    const std::string mounted = small_disk_of_its_own();
    EXPECT_EQ(mounted, "");
    return mounted.empty();
}

void fast(OpenOptions& options) {
    options.stream.connect_timeout = 5s;
    options.reconnect_delay = 100ms;
}

json seed() {
    const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
    return {{"tasks",
             {{{"id", kTask}, {"workspace_id", workspace}, {"title", "Seven"}, {"version", 7}}}}};
}

// The same with every feature version the service offers, so that the cached state is
// complete and a new worker resumes the stream rather than taking a snapshot.
json complete_seed() {
    json given = seed();
    given["workspace"] = {{"task_lifecycle_version", 1},
                          {"task_planning_version", 1},
                          {"review_decision_version", 1},
                          {"group_connection_version", 1},
                          {"feedback_chronology_version", 1}};
    return given;
}

// The requests sent to one workspace route so far.
std::size_t sent(testing::WorkspaceClient& client, const std::string& relative) {
    std::size_t count = 0;
    for (const torvi::testing::RecordedRequest& request : client.service.requests())
        if (request.target == client.workspace.path(relative)) ++count;
    return count;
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
    if (!on_a_small_disk_of_its_own()) return;
    testing::WorkspaceClient client(complete_seed(), fast);
    torvi::testing::DiskFiller filler(client.file.path().parent_path() / "filler");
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
    const std::size_t posts = sent(client, "tasks/" + kTask + "/feedback");
    const std::size_t snapshots = sent(client, "snapshot");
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
    // Sent once more, under its key, and the stream resumed from the stored cursor.
    EXPECT_EQ(sent(client, "tasks/" + kTask + "/feedback"), posts + 1);
    EXPECT_EQ(sent(client, "snapshot"), snapshots);
    const json served = client.workspace.state();
    EXPECT_EQ(count_body(served["feedback"], kBody), 1u);
    EXPECT_EQ(client.rows("SELECT count(*) FROM seen GROUP BY event_id HAVING count(*)>1"), "");
    client.runtime.block_on(client.coordinator().stop());
}

// A restart on a full disk: the coordinator cannot open its cache, yet the saved view, with the
// comment queued before, is read without a byte of the file changing; once space returns the
// next opening sends that comment, once.
TEST(FullDisk, AtOpeningTheSavedViewIsReadUnchangedAndAQueuedCommentIsSentOnceSpaceReturns) {
    if (!on_a_small_disk_of_its_own()) return;
    testing::WorkspaceClient client(complete_seed(), fast);
    const std::filesystem::path path = client.file.path();
    torvi::testing::DiskFiller filler(path.parent_path() / "filler");
    ASSERT_EQ(client.snapshot(), "ok");
    ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, kComment));
    client.close();
    // A copy under a name that an SQLite address would have to escape.
    const std::filesystem::path copy = path.parent_path() / "saved ?#%41 here" / path.filename();
    std::filesystem::create_directory(copy.parent_path());
    std::filesystem::copy_file(path, copy);

    ASSERT_TRUE(filler.fill());
    const std::string saved = torvi::testing::read_file(path);
    EXPECT_NE(client.reopened(fast), "ok");
    for (const std::filesystem::path& file : {path, copy}) {
        SCOPED_TRACE(file);
        const std::optional<ClientView> cached = Coordinator::cached_view(file, client.profile());
        ASSERT_TRUE(cached.has_value());
        ASSERT_EQ(cached->tasks.size(), 1u);
        EXPECT_EQ(cached->tasks[0]["title"], "Seven");
        ASSERT_EQ(cached->pending.size(), 1u);
        EXPECT_EQ(cached->pending[0].body, kBody);
        EXPECT_EQ(cached->pending[0].state, "pending");
        EXPECT_EQ(torvi::testing::read_file(file), saved);
    }
    EXPECT_TRUE(testing::kept_damaged_caches(path.parent_path()).empty());
    EXPECT_EQ(client.workspace.effects(kComment), 0u);

    filler.empty();
    client.reopen(fast);
    client.start();
    const auto sent_once = client.wait_view(
        [](const ClientView& v) { return v.connection == "online" && v.pending.empty(); }, kLong);
    ASSERT_TRUE(sent_once.has_value());
    EXPECT_EQ(count_body(sent_once->feedback, kBody), 1u);
    EXPECT_EQ(count_body(client.workspace.state()["feedback"], kBody), 1u);
    EXPECT_EQ(client.workspace.effects(kComment), 1u);
    client.runtime.block_on(client.coordinator().stop());
}

// One kind of operation that the service accepts while the disk fills: made while the service
// holds its request, answered once the disk is full, then made again once space returned.
class Subject {
  public:
    virtual ~Subject() = default;
    virtual testing::WorkspaceClient& client() = 0;
    // The route whose request the service holds, below the workspace's path.
    virtual std::string route() const = 0;
    // The operation's answer: its value form, or {"failure": sentence}.
    virtual json make() = 0;
    virtual json retry() = 0;
    // The idempotency key its request went under, and the state its journal row holds.
    virtual std::string key() = 0;
    virtual std::string journaled() = 0;
};

// The state of the journal row of that id among rows of {"operation_id"/"import_id", "state"}.
std::string state_of(const std::vector<json>& journal, const std::string& name,
                     const std::string& id) {
    for (const json& row : journal)
        if (row.value(name, "") == id) return row.value("state", "");
    return "absent";
}

class EditedTask : public Subject {
  public:
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "tasks/" + client_.task_id + "/edit"; }
    json make() override { return client_.update(client_.edit("Written as the disk filled"), id_); }
    json retry() override { return client_.retry(id_); }
    std::string key() override { return id_; }
    std::string journaled() override { return state_of(client_.journal(), "operation_id", id_); }

  private:
    testing::TaskEditClient client_;
    std::string id_ = testing::numbered_uuid(3101);
};

class ReleaseComment : public Subject {
  public:
    ReleaseComment() {
        const json imported = client_.mutate(testing::ReleaseClient::import_plan("spring"));
        release_ = imported["receipt"].value("release_id", "");
    }
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "releases/commands"; }
    json make() override {
        return client_.mutate(testing::ReleaseClient::comment(release_, 1, std::nullopt, kBody), id_);
    }
    json retry() override { return client_.retry(id_); }
    std::string key() override { return id_; }
    std::string journaled() override { return state_of(client_.journal(), "operation_id", id_); }

  private:
    testing::ReleaseClient client_;
    std::string release_;
    std::string id_ = testing::numbered_uuid(3102);
};

class ReviewCommand : public Subject {
  public:
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "reviews/commands"; }
    json make() override { return client_.mutate(testing::ReviewCommandClient::register_repository(), id_); }
    json retry() override { return client_.run_again(id_); }
    std::string key() override { return id_; }
    std::string journaled() override { return state_of(client_.journal(), "operation_id", id_); }

  private:
    testing::ReviewCommandClient client_;
    std::string id_ = testing::numbered_uuid(3103);
};

class ImportedBatch : public Subject {
  public:
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "tasks/import"; }
    json make() override {
        return client_.import(testing::ImportClient::batch({testing::ImportClient::task("T-1")}),
                              {testing::ImportClient::bind("web", 1)});
    }
    json retry() override { return client_.retry(key()); }
    std::string key() override {
        const std::vector<json> journal = client_.journal();
        return journal.empty() ? "" : journal.front().value("import_id", "");
    }
    std::string journaled() override { return state_of(client_.journal(), "import_id", key()); }

  private:
    testing::ImportClient client_;
};

class CommentWithImage : public Subject {
  public:
    CommentWithImage() : stage_(client_.stage()) {}
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override {
        return "tasks/" + testing::ImageCommentClient::task_id + "/image-feedback";
    }
    json make() override { return client_.publish({stage_}, kBody, id_); }
    json retry() override { return client_.retry(id_); }
    std::string key() override { return id_; }
    std::string journaled() override {
        const json listed = client_.operations();
        return listed.is_array() ? state_of(listed.get<std::vector<json>>(), "operation_id", id_)
                                 : "unlisted";
    }

  private:
    testing::ImageCommentClient client_;
    std::string stage_;
    std::string id_ = testing::numbered_uuid(3104);
};

// A group message answers its one refusal sentence, which already says it is unconfirmed.
class GroupMessage : public Subject {
  public:
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "groups/feedback"; }
    json make() override {
        const torvi_tasks::groups::GroupFeedback request{testing::kGroupId, 1, testing::kGroupBindingId,
                                                         2, kBody};
        return answer(client_.runtime.block_on(client_.coordinator().publish_group_feedback(id_, request)));
    }
    json retry() override {
        return answer(client_.runtime.block_on(client_.coordinator().retry_group_feedback(id_)));
    }
    std::string key() override { return id_; }
    std::string journaled() override {
        auto listed = client_.coordinator().group_feedback_operations();
        return listed ? state_of(listed->get<std::vector<json>>(), "operation_id", id_) : "unlisted";
    }

  private:
    template <class Result>
    static json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
    testing::GroupClient client_;
    std::string id_ = testing::numbered_uuid(3105);
};

// A task creation answers a sentence; its journal is the single row of `task_creation`.
class NewTask : public Subject {
  public:
    NewTask() {
        if (client_.snapshot() != "ok") std::abort();
        client_.coordinator().status("online", std::nullopt);
    }
    testing::WorkspaceClient& client() override { return client_; }
    std::string route() const override { return "tasks"; }
    json make() override {
        const torvi_tasks::lifecycle::TaskCreate request{
            "Created as the disk filled", std::string(torvi::testing::FakeWorkspace::kUserId), "",
            std::nullopt};
        auto created = client_.runtime.block_on(client_.coordinator().create_task_from_request(request));
        if (!created) return {{"failure", created.error().sentence()}};
        return {{"state", "confirmed"}, {"task_id", created->task_id}};
    }
    json retry() override { return make(); }
    std::string key() override {
        const std::string row = client_.rows("SELECT request_id FROM task_creation WHERE id=1");
        return row.empty() ? "" : row.substr(0, row.size() - 1);
    }
    std::string journaled() override { return key().empty() ? "absent" : "pending"; }

  private:
    testing::WorkspaceClient client_{seed()};
};

struct OperationCase {
    std::string name;
    std::function<std::unique_ptr<Subject>()> make;
    // The members of the answer while the disk is full.
    json unconfirmed;
};

void PrintTo(const OperationCase& given, std::ostream* out) { *out << given.name; }

json pending_on_full_disk() {
    return {{"state", "pending"}, {"error", sentences::cache_disk_full}};
}

template <class Kind>
OperationCase made(std::string name, json unconfirmed = pending_on_full_disk()) {
    return {std::move(name), [] { return std::make_unique<Kind>(); }, std::move(unconfirmed)};
}

class FullDiskOperation : public ::testing::TestWithParam<OperationCase> {};

TEST_P(FullDiskOperation, ThatReachedTheServiceIsSavedButUnconfirmedAndSentOnce) {
    if (!on_a_small_disk_of_its_own()) return;
    const std::unique_ptr<Subject> subject = GetParam().make();
    testing::WorkspaceClient& client = subject->client();
    torvi::testing::DiskFiller filler(client.file.path().parent_path() / "filler");

    // The service takes the request and answers once the disk is full.
    client.workspace.hold_before("POST", subject->route(), "full", 1);
    json answered;
    std::thread made([&] { answered = subject->make(); });
    const bool held = client.service.wait_for_held("full", 1, kLong);
    if (held) {
        empty_the_log(client);
        EXPECT_TRUE(filler.fill());
    }
    client.service.release("full");
    made.join();
    ASSERT_TRUE(held);
    for (const auto& [member, value] : GetParam().unconfirmed.items())
        EXPECT_EQ(answered[member], value) << member << " of " << answered;
    const std::string key = subject->key();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(subject->journaled(), "pending");
    EXPECT_EQ(client.workspace.effects(key), 1u);

    // Space returns: the retry confirms what the service already holds, sending nothing twice.
    filler.empty();
    const json confirmed = subject->retry();
    EXPECT_EQ(confirmed.value("state", ""), "confirmed") << confirmed;
    EXPECT_EQ(client.workspace.effects(key), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FullDiskOperation,
    ::testing::Values(made<EditedTask>("TaskEdit"), made<ReleaseComment>("ReleaseComment"),
                      made<ReviewCommand>("ReviewCommand"), made<ImportedBatch>("TaskImport"),
                      made<CommentWithImage>("ImageComment"),
                      made<GroupMessage>("GroupMessage",
                                         {{"failure", sentences::group_message_unconfirmed}}),
                      made<NewTask>("TaskCreation",
                                         {{"failure", sentences::task_creation_unconfirmed}})),
    [](const ::testing::TestParamInfo<OperationCase>& given) { return given.param.name; });

}  // namespace
}  // namespace torvi_client::full_disk_test
