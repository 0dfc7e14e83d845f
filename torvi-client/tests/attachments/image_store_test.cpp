// The local image store on a real cache file: a coordinator opened on the
// fake workspace, its view filled with saves, images staged, listed,
// changed and removed under the limits, the access flag and the budget.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi/crypto/base64.h"
#include "torvi/testing/noise_png.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/sentences.h"
#include "torvi_media/encode.h"

namespace torvi_client::image_store_test {
namespace {

namespace s = sentences;
using attachments::ImageOrigin;
using attachments::ImageStage;
using attachments::PreparedImageStage;
using nlohmann::json;
using testing::numbered_uuid;

// A small PNG: its first bytes hold NUL, so a text binding would count 8.
std::string png_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    // The samples follow i * seed + seed modulo 256, so the same arguments give the same picture
    // on each run. With seed 7 the first samples are 7, 14, 21.
    torvi_media::DecodedImage image{width, height, torvi_media::SampleLayout::rgb8, {}};
    for (std::uint32_t i = 0; i < width * height * 3; ++i)
        image.samples.push_back(static_cast<std::uint8_t>(i * seed + seed));
    auto png = torvi_media::encode(image, 1 << 20);
    // gtest's ASSERT_ macros return without a value and so cannot be used in a function returning
    // a string. A failed encoding therefore stops the whole run instead of handing a test an empty
    // image.
    if (!png) std::abort();
    return *png;
}

// The tests build other agent origins from the same binding with generation 4 or 0, so a
// difference from this one lies in the generation alone.
const ImageOrigin kAgent = ImageOrigin::agent(numbered_uuid(900), 3);

// Turns success and refusal into one string, so one EXPECT_EQ can tell "staged" from a particular
// sentence, and a mismatch prints the sentence that came instead.
std::string outcome(const std::expected<ImageStage, ClientError>& staged) {
    return staged ? "staged" : staged.error().sentence();
}
// The overload for operations that return nothing on success. It answers "ok" where the other
// answers "staged", so the two kinds of success stay apart in expectations.
std::string outcome(const std::expected<void, ClientError>& done) {
    return done ? "ok" : done.error().sentence();
}

// gtest builds a new fixture object for each test, so each one starts with its own client and no
// stages from the test before.
class ImageStore : public ::testing::Test {
  protected:
    // The image is prepared once here and stored many times afterwards, which spares the limit
    // tests a decoding per stage. The closing show() is needed because staging looks the task up
    // in the saved view.
    void SetUp() override {
        auto ready = attachments::prepare_image_stage(png_bytes(12, 9, 7));
        ASSERT_TRUE(ready) << ready.error();
        prepared = *ready;
        show({});
    }

    // Saves a view holding the tasks numbered 1 to 8 (and `extra` rows) in
    // this workspace, online with a role unless told otherwise.
    void show(const std::vector<json>& feedback, std::optional<std::string> role = "owner",
              std::string connection = "online") {
        // The handle lives until the function returns, so the copy of the view, its changes and
        // the save happen under one hold of the cache.
        auto cache = client.coordinator().lock_cache();
        // Works on a copy: the current view stays as it is until save() has taken the new one, and
        // fields not set below carry over from it.
        ClientView view = *cache->view;
        view.connection = std::move(connection);
        view.role = std::move(role);
        view.workspace_id = client.workspace.workspace_id();
        view.tasks.clear();
        // Eight tasks are what the device limit test needs: tasks 1 to 7 take the 32 stages
        // between them, and task 8 still has an empty draft to be refused for.
        for (int n = 1; n <= 8; ++n)
            view.tasks.push_back(json{{"id", numbered_uuid(n)},
                                      {"workspace_id", *view.workspace_id},
                                      {"title", "Task " + std::to_string(n)}});
        // A task of another workspace.
        view.tasks.push_back(json{{"id", numbered_uuid(99)},
                                  {"workspace_id", numbered_uuid(98)},
                                  {"title", "Elsewhere"}});
        view.feedback = feedback;
        // A failed ASSERT_ leaves show() but not its caller. The test goes on with the old view,
        // though it is already marked as failed.
        ASSERT_TRUE(client.coordinator().save(cache, std::move(view)));
    }

    // Stages the fixture's image without preparing it again. Repeated calls pass identical bytes,
    // and each still makes a stage of its own, which the limit tests rely on to fill a draft.
    std::expected<ImageStage, ClientError> store(int task, std::string_view caption = "",
                                                 const ImageOrigin& origin = ImageOrigin::manual()) {
        return client.coordinator().store_prepared_image_stage(numbered_uuid(task), prepared,
                                                               caption, origin);
    }

    Coordinator& coordinator() { return client.coordinator(); }

    testing::WorkspaceClient client;
    PreparedImageStage prepared;
};

TEST_F(ImageStore, StagesListAndServeTheNormalisedImage) {
    const std::string input = png_bytes(30, 20, 3);
    auto staged = coordinator().stage_image(numbered_uuid(1), input, "A caption\twith a tab");
    ASSERT_TRUE(staged) << staged.error();
    // The stage's id and its image's id are one value, so either can be used to find the row.
    EXPECT_EQ(staged->id, staged->image.id);
    EXPECT_TRUE(torvi_tasks::attachments::uuid(staged->id));
    // The high four bits of byte 6 hold a UUID's version: a byte of 0x4a shifted right by 4 gives
    // 4, the random kind.
    EXPECT_EQ(torvi::uuid::parse(staged->id)->bytes[6] >> 4, 4);
    EXPECT_EQ(staged->task_id, numbered_uuid(1));
    EXPECT_EQ(staged->image.width, 30u);
    EXPECT_EQ(staged->image.caption, "A caption\twith a tab");
    EXPECT_TRUE(staged->image.validate());

    // The data URL: the exact prefix and padded Base64 of the stored thumbnail.
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(staged->preview_data_url.starts_with(prefix));
    const std::string base64 = staged->preview_data_url.substr(prefix.size());
    // Padded Base64 comes in groups of four characters. A remainder would mean that the padding
    // had been left off.
    EXPECT_EQ(base64.size() % 4, 0u);
    // The handle from lock_cache() is a temporary that ends with this statement, so the
    // coordinator calls further down are not made while the test still holds it. The query needs
    // no WHERE, as the table has a single row here.
    auto stored = coordinator().lock_cache()->database.prepare("SELECT thumbnail FROM image_stages");
    ASSERT_TRUE(stored && stored->step().value_or(false));
    EXPECT_EQ(base64, torvi::crypto::base64_encode(*stored->blob(0)));

    auto listed = coordinator().image_stages(numbered_uuid(1));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Compares the whole record, so the list has to rebuild from the table what staging returned,
    // preview and caption included.
    EXPECT_EQ(listed->front(), *staged);
    auto bytes = coordinator().stage_image_bytes(numbered_uuid(1), staged->id);
    ASSERT_TRUE(bytes);
    // The size and the digest in the record describe the normalised PNG that is served, not the
    // input handed to stage_image.
    EXPECT_EQ(bytes->size(), staged->image.byte_length);
    EXPECT_EQ(attachments::digest(*bytes), staged->image.sha256);
    // Bytes, not text: length() counts every byte of the PNG.
    EXPECT_EQ(client.rows("SELECT length(bytes) FROM image_stages"),
              std::to_string(bytes->size()) + ";");

    // A bare GIF signature with no picture after it is refused as an invalid image before there is
    // anything to store.
    EXPECT_EQ(outcome(coordinator().stage_image(numbered_uuid(1), "GIF89a", "")), s::image_invalid);
}

TEST_F(ImageStore, DraftAndDeviceLimits) {
    // A draft takes four stages. The setup uses ASSERT_EQ because a missing stage here would make
    // the fifth one fit and the refusal below meaningless.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(outcome(store(1)), "staged");
    EXPECT_EQ(outcome(store(1)), s::draft_stages_full);
    // The same task's agent draft is a draft of its own.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(outcome(store(1, "", kAgent)), "staged");
    EXPECT_EQ(outcome(store(1, "", kAgent)), s::draft_stages_full);
    // Task 1 already holds 4 manual and 4 agent stages. Six more tasks with 4 each add 24, which
    // brings the device to 32.
    for (int task = 2; task <= 7; ++task)
        for (int i = 0; i < 4; ++i) ASSERT_EQ(outcome(store(task)), "staged");
    ASSERT_EQ(client.rows("SELECT count(*) FROM image_stages"), "32;");
    // Task 8's draft is empty, the device full.
    EXPECT_EQ(outcome(store(8)), s::device_stages_full);
}

TEST_F(ImageStore, RacingStagingsIntoOneDraftLeaveFour) {
    // Sized before the threads start, so each thread writes its own element, the vector never
    // reallocates and the results need no lock of their own.
    std::vector<std::string> outcomes(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. The vector is captured
    // by reference and is read only after the joins.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = outcome(coordinator().stage_image(numbered_uuid(2), png_bytes(8, 8, 5), ""));
        });
    for (auto& thread : threads) thread.join();
    // Counting the draft and inserting into it must be one step. If two threads could both count
    // three and then insert, five would be stored. The other four outcomes must be the draft limit
    // and nothing else, so contention may not surface as a different error.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "staged"), 4);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::string(s::draft_stages_full)), 4);
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "4;");
}

TEST_F(ImageStore, CaptionOriginAndTaskChecks) {
    // The rows sit on both sides of each rule: 512 bytes pass and 513 do not, tab and line feed
    // pass and carriage return does not. Task ids are spread out so that no draft comes near its
    // limit of four and hides the check being tested.
    const struct {
        const char* name;
        std::string task;
        std::string caption;
        ImageOrigin origin;
        std::string_view expected;
    } cases[] = {
        {"512 bytes", numbered_uuid(1), std::string(512, 'a'), ImageOrigin::manual(), "staged"},
        {"513 bytes", numbered_uuid(1), std::string(513, 'a'), ImageOrigin::manual(),
         s::image_caption_invalid},
        {"tab", numbered_uuid(2), "a\tb", ImageOrigin::manual(), "staged"},
        {"line feed", numbered_uuid(2), "a\nb", ImageOrigin::manual(), "staged"},
        {"carriage return", numbered_uuid(2), "a\rb", ImageOrigin::manual(),
         s::image_caption_invalid},
        {"empty", numbered_uuid(3), "", ImageOrigin::manual(), "staged"},
        {"generation 0", numbered_uuid(3), "", ImageOrigin::agent(numbered_uuid(900), 0),
         s::assignment_changed},
        {"malformed binding", numbered_uuid(3), "", ImageOrigin::agent("binding-1", 2),
         s::image_unavailable},
        {"upper-case task", "00000000-0000-4000-8000-00000000000A", "", ImageOrigin::manual(),
         s::image_unavailable},
        {"not a UUID", "task-1", "", ImageOrigin::manual(), s::image_unavailable},
        {"another workspace's task", numbered_uuid(99), "", ImageOrigin::manual(),
         s::image_unavailable},
        {"not in the view", numbered_uuid(50), "", ImageOrigin::manual(), s::image_unavailable},
    };
    // validate_uuid takes this upper-case form, so its row in the table expects a refusal that
    // this check alone would not give.
    ASSERT_TRUE(attachments::validate_uuid("00000000-0000-4000-8000-00000000000A"));
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(coordinator().store_prepared_image_stage(c.task, prepared, c.caption,
                                                                   c.origin)),
                  c.expected)
            << c.name;
    }
    // Four rows expect "staged": 512 bytes, tab, line feed and empty. The same number in the table
    // shows that the refused ones left nothing behind.
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "4;");
}

TEST_F(ImageStore, DraftsAreSeparateByOrigin) {
    // One task with two drafts: a manual stage and an agent's. Calls that name no origin work on
    // the manual draft, so the agent's id serves below as an id that exists but lies in another
    // draft.
    auto mine = store(1);
    auto agents = store(1, "agent's", kAgent);
    ASSERT_TRUE(mine && agents);
    const std::string task = numbered_uuid(1);

    auto listed = coordinator().image_stages_with_origin(task, kAgent);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, agents->id);

    // Removing a missing stage or another origin's: success, nothing deleted.
    EXPECT_EQ(outcome(coordinator().remove_image_stage(task, numbered_uuid(777))), "ok");
    EXPECT_EQ(outcome(coordinator().remove_image_stage(task, agents->id)), "ok");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "2;");
    // Unlike removal, a caption change reports a stage it cannot find in the draft. A missing id
    // and another origin's id get the same sentence.
    EXPECT_EQ(outcome(coordinator().update_image_stage_caption(task, agents->id, "mine now")),
              s::stage_other_draft);
    EXPECT_EQ(outcome(coordinator().update_image_stage_caption(task, numbered_uuid(777), "x")),
              s::stage_other_draft);

    // Only the words change: the digest and the preview must come back as they were, and the list
    // must show the same record that the update returned.
    auto changed = coordinator().update_image_stage_caption(task, mine->id, "new words");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->image.caption, "new words");
    EXPECT_EQ(changed->image.sha256, mine->image.sha256);
    EXPECT_EQ(changed->preview_data_url, mine->preview_data_url);
    EXPECT_EQ(coordinator().image_stages(task)->front(), *changed);

    // The agent's stage bytes are served whatever the origin.
    EXPECT_TRUE(coordinator().stage_image_bytes(task, agents->id));
    EXPECT_EQ(coordinator().stage_image_bytes(task, numbered_uuid(777)).error().sentence(),
              s::image_unavailable);

    // Naming the agent's origin makes the removal take effect, where the same id without it left
    // both rows in place.
    EXPECT_EQ(outcome(coordinator().remove_image_stage_with_origin(task, agents->id, kAgent)), "ok");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "1;");
    EXPECT_EQ(outcome(coordinator().remove_image_stage(task, mine->id)), "ok");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "0;");
}

TEST_F(ImageStore, AlteredBytesAreRefusedWhileListingStillWorks) {
    auto staged = store(1);
    ASSERT_TRUE(staged);
    // A PNG ends with the checksum of its IEND chunk, whose last byte is 0x82, so writing 00 there
    // is a real change. The length stays the same, and only a check of the content can notice it.
    client.execute("UPDATE image_stages SET bytes=substr(bytes,1,length(bytes)-1)||x'00'");
    EXPECT_EQ(coordinator().stage_image_bytes(numbered_uuid(1), staged->id).error().sentence(),
              s::unsupported_data);
    // The list still returns the stage, so a user can see it, and one damaged image does not take
    // the rest of the draft out of view.
    auto listed = coordinator().image_stages(numbered_uuid(1));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

TEST_F(ImageStore, DiscardingAnAgentDraftLeavesTheOthers) {
    // Three drafts of one task: the same binding at generations 3 and 4, and the manual one.
    // Discarding has to match the task, the binding and the generation together to take the first
    // and leave the others.
    ASSERT_TRUE(store(1, "", kAgent));
    ASSERT_TRUE(store(1, "", ImageOrigin::agent(numbered_uuid(900), 4)));
    ASSERT_TRUE(store(1));
    const struct {
        std::string task, binding;
        std::int64_t generation;
        std::string_view expected;
    } refused[] = {
        {"task-1", numbered_uuid(900), 3, s::image_unavailable},
        {numbered_uuid(1), "binding", 3, s::image_unavailable},
        {numbered_uuid(1), numbered_uuid(900), 0, s::assignment_changed},
    };
    // These run before the real discard, so the row check at the end also covers them: had a
    // refused call deleted the generation 4 or the manual stage, it would be absent there.
    for (const auto& c : refused)
        EXPECT_EQ(outcome(coordinator().discard_agent_image_drafts(c.task, c.binding, c.generation)),
                  c.expected);
    EXPECT_EQ(outcome(coordinator().discard_agent_image_drafts(numbered_uuid(1), numbered_uuid(900), 3)),
              "ok");
    // Ordering by rowid gives the order of staging, so generation 4 comes before the manual stage.
    // The comparison also fixes the stored JSON, including the order of its keys.
    EXPECT_EQ(client.rows("SELECT origin FROM image_stages ORDER BY rowid"),
              R"({"kind":"agent","binding_id":")" + numbered_uuid(900) +
                  R"(","binding_generation":4};{"kind":"manual"};)");
}

TEST_F(ImageStore, RevokedAccessLocksImagesAwayUntilARoleReturns) {
    // Staged while access still holds, so the refused calls below have a real id to ask for.
    auto staged = store(1, "", kAgent);
    ASSERT_TRUE(staged);
    client.execute("INSERT INTO image_cache VALUES('t','f',1,'i','{}',x'0102')");
    // Reporting the lost access sets the stored flag and drops the cached images at once, while
    // the stage stays in its table for a later discard.
    coordinator().status("unauthorized", s::access_revoked);
    EXPECT_EQ(client.rows("SELECT revoked FROM image_access"), "1;");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_cache"), "0;");

    const std::string task = numbered_uuid(1);
    // Collects one string from each gated operation. The arguments are chosen so that a late
    // access check would show: a manual caption change of the agent's stage would say it is in
    // another draft, its removal would say "ok", and feedback 20 does not exist and would be
    // unavailable.
    const auto every_gated = [&]() {
        std::vector<std::string> out;
        out.push_back(outcome(coordinator().image_task_access(task)));
        out.push_back(outcome(store(1)));
        out.push_back(outcome(coordinator().stage_image(task, png_bytes(4, 4, 1), "")));
        auto listed = coordinator().image_stages_with_origin(task, kAgent);
        out.push_back(listed ? "listed" : listed.error().sentence());
        out.push_back(outcome(coordinator().update_image_stage_caption(task, staged->id, "x")));
        out.push_back(outcome(coordinator().remove_image_stage(task, staged->id)));
        auto bytes = coordinator().stage_image_bytes(task, staged->id);
        out.push_back(bytes ? "bytes" : bytes.error().sentence());
        auto metadata =
            coordinator().feedback_image_metadata(task, numbered_uuid(20), 1, numbered_uuid(21));
        out.push_back(metadata ? "metadata" : metadata.error().sentence());
        return out;
    };
    // The 8 is the number of push_back calls in every_gated. An operation added there needs this
    // count raised, or the comparison fails on length.
    const std::vector<std::string> all_revoked(8, std::string(s::access_revoked));
    EXPECT_EQ(every_gated(), all_revoked);

    // Reopened without a role yet: still refused, the flag kept.
    client.close();
    // The flag has to come from the cache file, since the coordinator that set it is gone. The
    // view shown next has no role, so there is no sign yet that access is back.
    client.reopen();
    show({}, std::nullopt, "connecting");
    EXPECT_EQ(every_gated(), all_revoked);
    EXPECT_EQ(client.rows("SELECT revoked FROM image_access"), "1;");

    // An agent's draft goes all the same.
    EXPECT_EQ(outcome(coordinator().discard_agent_image_drafts(task, numbered_uuid(900), 3)), "ok");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "0;");

    // The first gated operation that finds a role clears the flag.
    show({}, "member");
    // Saving a view with a role is not what is tested here: the flag is read after this call,
    // which finds the role and resets it. Staging then works again.
    EXPECT_EQ(outcome(coordinator().image_task_access(task)), "ok");
    EXPECT_EQ(client.rows("SELECT revoked FROM image_access"), "0;");
    EXPECT_EQ(outcome(store(1)), "staged");
}

TEST_F(ImageStore, TheBudgetCountsBytesAndEvictsOnlyTheCacheAndFailedFrames) {
    ASSERT_TRUE(store(1));
    ASSERT_TRUE(store(2));
    client.execute(
        "INSERT INTO image_operations VALUES('o1','t','{}','h',zeroblob(1000),'pending',NULL,NULL);"
        "INSERT INTO image_operations VALUES('o2','t','{}','h',NULL,'failed',NULL,NULL);"
        "INSERT INTO image_cache VALUES('t','f',1,'i','{}',x'000102');");
    // A stage is charged for both of its blobs, the normalised PNG and the thumbnail.
    const std::uint64_t stage = prepared.normalized.png.size() + prepared.thumbnail.size();
    auto used = attachments::used_bytes(coordinator().lock_cache()->database);
    ASSERT_TRUE(used);
    // The pending frame adds 1000 and the cached image 3. Its bytes x'000102' begin with NUL, so
    // counting them as text would add 0. The failed operation has a NULL frame and adds nothing,
    // and it must not turn the sum into NULL.
    EXPECT_EQ(*used, 2 * stage + 1000 + 3);

    // Nearly full of cached images: staging empties the cache and succeeds.
    client.execute("INSERT INTO image_cache VALUES('t','f',2,'i','{}',zeroblob(134216000))");
    // Before this call the cached images hold 134216003 bytes, besides a pending frame of 1000 and
    // two stages. Both cached rows go, the small one as well as the large one.
    EXPECT_EQ(outcome(store(3)), "staged");
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_cache"), "0;");

    // Stages and a pending frame alone pass the budget: refused, nothing
    // evicted — the cache rows and the failed frame are all still there.
    client.execute(
        "UPDATE image_operations SET frame=zeroblob(134217728) WHERE operation_id='o1';"
        "UPDATE image_operations SET frame=x'0a0b' WHERE operation_id='o2';"
        "INSERT INTO image_cache VALUES('t','f',3,'i','{}',x'0c');");
    // The snapshot covers the tables as a whole, so the comparison after the refusal also catches
    // an eviction made before it was clear that it would not suffice.
    const std::string before = client.tables();
    EXPECT_EQ(outcome(store(4)), s::image_budget_full);
    EXPECT_EQ(client.tables(), before);

    // A failed frame goes when that is enough.
    client.execute("UPDATE image_operations SET frame=zeroblob(100) WHERE operation_id='o1';"
                   "UPDATE image_operations SET frame=zeroblob(134217000) WHERE operation_id='o2';");
    EXPECT_EQ(outcome(store(4)), "staged");
    // Eviction clears the failed operation's frame and keeps its row. The pending operation's 100
    // bytes are untouched, as the next check shows.
    EXPECT_EQ(client.rows("SELECT operation_id FROM image_operations WHERE frame IS NULL"), "o2;");
    EXPECT_EQ(client.rows("SELECT length(frame) FROM image_operations WHERE operation_id='o1'"),
              "100;");
    // The cached image of one byte is gone too: freeing it could not make enough room, so the
    // failed frame had to follow.
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_cache"), "0;");
}

TEST_F(ImageStore, AFailedInsertUndoesTheEviction) {
    client.execute("INSERT INTO image_cache VALUES('t','f',2,'i','{}',zeroblob(134217000));"
                   "CREATE TRIGGER refuse BEFORE INSERT ON image_stages "
                   "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    // Taken once the trigger exists. RAISE(ABORT) undoes just the failing INSERT and leaves the
    // transaction open, so the evicted row returns only if the store rolls the whole transaction
    // back.
    const std::string before = client.tables();
    EXPECT_EQ(outcome(store(1)), s::cache_failed);
    EXPECT_EQ(client.tables(), before);
    EXPECT_EQ(client.rows("SELECT count(*) FROM image_cache"), "1;");
}

// A staging's commit leaves the PNG's pages in the write-ahead log, however low the automatic
// checkpoint's threshold: the cache file grows only at checkpoint_cache. The threshold holds
// again afterwards, for the next ordinary commit, after a failed staging too.
TEST_F(ImageStore, StagingLeavesItsPagesInTheLogUntilTheCheckpoint) {
    // Noise hardly compresses, so this PNG is much larger than the fixture's small one and its
    // pages show clearly in the file's size.
    auto large = attachments::prepare_image_stage(torvi::testing::noise_png(96, 96));
    ASSERT_TRUE(large) << large.error();
    // No free pages: every new page lengthens the file once it is copied there.
    client.execute("VACUUM; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=2;");
    // Measures the main database file alone. Pages still in the write-ahead log are in a separate
    // file, so growth here means that a checkpoint has copied them.
    const auto file_size = [this] { return std::filesystem::file_size(client.file.path()); };
    const auto stage_large = [&](int task) {
        return coordinator().store_prepared_image_stage(numbered_uuid(task), *large, "",
                                                        ImageOrigin::manual());
    };

    const std::uintmax_t empty = file_size();
    auto first = stage_large(1);
    ASSERT_TRUE(first) << first.error();
    // The commit passed the threshold of 2 pages, and an ordinary one would have been
    // checkpointed. The unchanged size shows that the staging held this back, and the next line
    // that it put the setting back.
    EXPECT_EQ(file_size(), empty);
    EXPECT_EQ(client.rows("PRAGMA wal_autocheckpoint"), "2;");
    ASSERT_TRUE(coordinator().checkpoint_cache());
    const std::uintmax_t checkpointed = file_size();
    // With no free pages to reuse, the file must grow by at least the PNG itself. Thumbnail, row
    // and page overhead may add more, hence the lower bound.
    EXPECT_GE(checkpointed, empty + large->normalized.png.size());

    auto second = stage_large(2);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(file_size(), checkpointed);
    // A caption change is an ordinary commit. The log already holds the second PNG's pages, well
    // over the threshold, so this small write sets off the automatic checkpoint that copies them.
    ASSERT_TRUE(coordinator().update_image_stage_caption(numbered_uuid(2), second->id, "Later"));
    EXPECT_GT(file_size(), checkpointed);

    client.execute("CREATE TRIGGER refuse BEFORE INSERT ON image_stages "
                   "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    // The insert fails after the threshold was changed for the staging, so the setting has to be
    // restored on the error path too.
    EXPECT_EQ(outcome(stage_large(3)), s::cache_failed);
    EXPECT_EQ(client.rows("PRAGMA wal_autocheckpoint"), "2;");
}

TEST_F(ImageStore, FeedbackImageMetadata) {
    const std::string task = numbered_uuid(1);
    // Builds a readable attachment. The same JSON is compared with the result at the end, so a
    // field lost or altered in reading would show.
    const auto entry = [](int id) {
        return json{{"id", numbered_uuid(id)}, {"media_version", 1},
                    {"sha256", std::string(64, 'a')}, {"mime_type", "image/png"},
                    {"byte_length", 10}, {"width", 2}, {"height", 3}, {"caption", "c"}};
    };
    const auto row = [&](int id, json version, json attachments) {
        return json{{"id", numbered_uuid(id)}, {"task_id", task}, {"version", version},
                    {"attachments", attachments}};
    };
    // The id is still right, so the search finds this attachment, and it is reading its width that
    // fails.
    json unreadable = entry(31);
    unreadable["width"] = "wide";
    // The first two rows share id 20. If 2.0 counted as version 2, the search would stop at the
    // first, which lacks image 22, and the first case below would fail.
    show({row(20, 2.0, json::array({entry(21)})),  // a float version is no version
          row(20, 2, json::array({entry(21), entry(22)})),
          row(23, 1, json::array({entry(24), entry(25), entry(26), entry(27), entry(28)})),
          row(30, 1, json::array({unreadable})),
          row(32, 1, json::object())});
    // An image that cannot be found is unavailable: a wrong version, an unknown id, or attachments
    // that are no array. One that is found in data the client cannot accept is unsupported, as
    // with the row of five attachments.
    const struct {
        int feedback, version, image;
        std::string expected;
    } cases[] = {
        {20, 2, 22, "metadata"},
        {20, 3, 21, std::string(s::image_unavailable)},
        {20, 2, 29, std::string(s::image_unavailable)},
        {23, 1, 24, std::string(s::unsupported_data)},  // five attachments, the first sought
        {30, 1, 31, std::string(s::unsupported_data)},
        {32, 1, 33, std::string(s::image_unavailable)},
    };
    for (const auto& c : cases) {
        auto metadata = coordinator().feedback_image_metadata(task, numbered_uuid(c.feedback),
                                                              c.version, numbered_uuid(c.image));
        EXPECT_EQ(metadata ? "metadata" : metadata.error().sentence(), c.expected)
            << c.feedback << " " << c.image;
        if (metadata) {
            EXPECT_EQ(torvi::json::to_value(*metadata), entry(c.image));
        }
    }
}

TEST(ImageStageRecord, BothJsonForms) {
    const ImageStage stage{numbered_uuid(5), numbered_uuid(1),
                           {numbered_uuid(5), 1, std::string(64, 'b'), "image/png", 7, 2, 1, "c"},
                           "data:image/png;base64,AA=="};
    // The text form writes the fields in a fixed order, id and task_id first and the preview last,
    // which the two checks below look for at both ends.
    const std::string text = torvi::json::to_text(stage);
    EXPECT_TRUE(text.starts_with(R"({"id":")" + numbered_uuid(5) + R"(","task_id":)")) << text;
    EXPECT_NE(text.find(R"(,"preview_data_url":"data:image/png;base64,AA=="})"), text.npos);
    EXPECT_EQ(torvi::json::read_text<ImageStage>(text).value(), stage);
    const json value = torvi::json::to_value(stage);
    // nlohmann::json sorts its keys by default, and id comes before image, preview_data_url and
    // task_id. The order here is therefore not that of the text form, yet both read back to the
    // same record.
    EXPECT_EQ(value.begin().key(), "id");
    EXPECT_EQ(value["image"]["caption"], "c");
    EXPECT_EQ(torvi::json::read_value<ImageStage>(value).value(), stage);
    // The bytes 89 50 4e split into the six-bit values 34, 21, 1 and 14, which are i, V, B and O.
    // Three bytes fill a group, so no padding follows. The two bytes of "ab" below need one "=".
    EXPECT_EQ(attachments::image_data_url("\x89PN"), "data:image/png;base64,iVBO");
    EXPECT_EQ(attachments::image_data_url("ab"), "data:image/png;base64,YWI=");
}

TEST(MediaWork, APreparationThatThrowsReleasesIt) {
    // The preparation is passed in as a function, so a test can make it throw. The exception must
    // not leave prepare_with: it becomes the ordinary error for an invalid image.
    auto thrown = attachments::prepare_with(
        "bytes", [](std::string_view) -> std::expected<PreparedImageStage, ClientError> {
            throw std::runtime_error("decoder exploded");
        });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().sentence(), s::image_invalid);
    // Getting the lock shows that the throwing preparation gave it back. ASSERT_TRUE leaves the
    // test on failure, so unlock() runs only when the lock is held, and it must run before the
    // next preparation.
    ASSERT_TRUE(attachments::MEDIA_WORK.try_lock());
    attachments::MEDIA_WORK.unlock();
    EXPECT_TRUE(attachments::prepare_image_stage(png_bytes(3, 3, 9)));
}

}  // namespace
}  // namespace torvi_client::image_store_test
