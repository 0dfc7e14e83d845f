// The agents' image operations on a real engine against the fake client:
// real PNG files in a real worktree and around it, the one-operation limit,
// the payload limits, the grant taken again after each wait, publication and
// its retry, the transfer files, and the drafts of ended connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sync_fixture.h"
#include "torvi/json/record.h"
#include "torvi/testing/png_builder.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/attachments/store.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/private_storage.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors::testing::image_operations_test {
namespace {

namespace rows = torvi::testing::rows;
using torvi::testing::ViewBuilder;
using torvi_tasks::attachments::ImageMetadata;
using torvi_tasks::attachments::ImageOrigin;

// Written as UUID text because a publication refuses any other form of operation id.
const std::string kOperation = "0a0b0c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
const std::string kImage = "e0000000-0000-4000-8000-000000000001";
const std::string kOtherUser = "4f4f4f4f-0000-4000-8000-000000000009";
const std::string kStaged =
    "This image is staged locally. Call post_image_comment with its stage_id and a stable "
    "operation_id only when you intend to share it.";
// Anchors the feedback on the whole task rather than on a place in a file.
const json kTaskAnchor = {{"kind", "task"}, {"task_id", kTask}};

// A 2 × 1 RGB image.
std::string small_png(std::uint16_t red = 200) {
    // Width 2, height 1, 8 bits a sample and the PNG colour type for RGB, so six samples make two
    // pixels. Changing the first red value gives a different valid image, which lets tests tell
    // files apart.
    return png_builder::png(2, 1, 8, 2, {red, 10, 20, 30, 40, 50});
}

// The stream closes when the function returns, so the bytes are on disk before an engine reads the
// path.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Extends the sync fixture with an image inside the worktree, one outside it, and helpers that
// send each image operation as an agent would. Replies come back as parsed JSON, so tests compare
// whole answers.
class ImageTest : public SyncTest {
  protected:
    // The base runs first because it provides root_ and tree_. The outside image has another red
    // value, so its bytes differ from those of the one inside.
    void SetUp() override {
        SyncTest::SetUp();
        outside_ = root_ / "outside";
        fs::create_directories(outside_);
        write_bytes(tree_ / "shot.png", small_png());
        write_bytes(outside_ / "shot.png", small_png(90));
    }

    // The linked view with a version-2 task feedback item anchored on the task.
    ViewBuilder image_view(std::int64_t task_version = 1,
                           const std::string& assignee = torvi::testing::kUserId) const {
        // The rows have to agree with each other: the delivery names this session, generation 3 of
        // this binding and version 2 of the feedback. The parameters change just the task's
        // version and assignee, the two things tests use to withdraw the grant.
        ViewBuilder view;
        view.task(rows::task(kTask, assignee, task_version))
            .session(rows::session(kSession, torvi::testing::kDeviceId, "claude_code",
                                   {torvi::testing::kWorktreeId}))
            .binding(rows::binding(kBinding, kTask, kSession, 3, {torvi::testing::kWorktreeId}))
            .delivery(rows::delivery(kDelivery, kSession, kBinding, 3, torvi::testing::kDeviceId,
                                     "provided", kFeedback, 2))
            .feedback(feedback_row());
        return view;
    }
    // Digest and size are computed from the same bytes that tests register for download, so the
    // metadata describes the image truthfully.
    static ImageMetadata feedback_metadata() {
        const std::string png = small_png();
        return {kImage,
                1,
                torvi_client::attachments::digest(png),
                "image/png",
                png.size(),
                2,
                1,
                "The failing screen"};
    }
    // The attachment can be replaced by the caller, while anchor and version stay fixed.
    static json feedback_row(json attachment = torvi::json::to_value(feedback_metadata())) {
        auto row = rows::feedback(kFeedback, kTask, 2);
        row["anchor"] = kTaskAnchor;
        row["attachments"] = json::array({std::move(attachment)});
        return row;
    }
    // `bound_record` offered the view's delivery and told it was provided.
    Record offered_record() const {
        // Delivery and feedback are copied from the same view the client serves, so the stored
        // attempt matches it until a test changes the view.
        Record record = bound_record();
        const auto view = image_view().build();
        Attempt attempt;
        attempt.id = kAttempt;
        attempt.delivery = view.deliveries.at(0);
        attempt.feedback = view.feedback.at(0);
        attempt.provided = true;
        record.attempts.push_back(attempt);
        return record;
    }
    void open_linked() { open_with({offered_record()}, image_view().build()); }

    // Writes a request line and parses it back, so operations get a request as it is read from
    // text, not one filled in by hand. A line that does not read fails the test and yields an
    // empty request.
    Request request(std::string_view operation, const json& payload, char capability = 'a') const {
        auto read =
            read_request_line(request_line(capability_of(capability), operation, payload.dump()));
        EXPECT_TRUE(read);
        return read.value_or(Request{});
    }
    // Blocks the test until the operation has answered. Tests that must act while an operation
    // waits use spawn() instead.
    json run(std::string_view operation, const json& payload, char capability = 'a') {
        return answer(
            runtime_.block_on(engine_->image_request(request(operation, payload, capability))));
    }
    json stage(const fs::path& path, const std::string& caption = "") {
        return run("stage_image", {{"path", path.string()}, {"caption", caption}});
    }
    json post(const std::string& body, const std::vector<std::string>& ids,
              const std::string& operation = kOperation) {
        return run("post_image_comment",
                   {{"body", body}, {"stage_ids", ids}, {"operation_id", operation}});
    }
    json get_image(const std::string& image_id = kImage) {
        return run("get_feedback_image", {{"delivery_id", kDelivery},
                                          {"feedback_id", kFeedback},
                                          {"feedback_version", 2},
                                          {"image_id", image_id}});
    }
    // The staged id of a successful "stage_image".
    std::string staged(const fs::path& path) {
        // Fails the calling test when staging is refused, so later steps are not blamed for a
        // missing id.
        const json reply = stage(path);
        EXPECT_EQ(reply["ok"], true) << reply;
        return reply["result"].value("stage_id", "");
    }

    // Starts an image operation on the runtime; its answer lands in the result.
    struct Running {
        // The result is shared between the coroutine and the test and stays empty until the answer
        // arrives. Read it after joining the task.
        torvi::platform::TaskHandle task;
        std::shared_ptr<std::optional<json>> result;
    };
    Running spawn(std::string_view operation, const json& payload) {
        auto result = std::make_shared<std::optional<json>>();
        // The lambda captures nothing and takes everything by value on purpose. A coroutine copies
        // its parameters into its own frame, but captures live in the lambda object, which is a
        // temporary here and is gone once this statement ends.
        auto task = runtime_.spawn(
            [](Engine engine, Request request,
               std::shared_ptr<std::optional<json>> out) -> torvi::platform::Task<void> {
                auto running = engine.image_request(std::move(request));
                auto answered = co_await std::move(running);
                *out = answer(answered);
            }(*engine_, request(operation, payload), result));
        return {std::move(task), result};
    }

    // Names in the order the calls were made, so a test can check the sequence as well as the
    // presence of a call.
    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const auto& call : fake().calls()) names.push_back(call.name);
        return names;
    }
    bool called(const std::string& name) {
        const auto names = call_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // Generation 3 is the one the view's binding carries. Any other number stands for an earlier
    // or later binding that does not own this connection's stages.
    static ImageOrigin origin(std::int64_t generation = 3) {
        return ImageOrigin::agent(kBinding, generation);
    }
    // A stage of another owner, seeded straight into the fake.
    torvi::testing::FakeWorkspaceClient::Stage foreign_stage(const std::string& id,
                                                             ImageOrigin owner) const {
        // The id is set on both the stage and its image. Passing origin() as owner makes a stage
        // that does belong to this connection.
        torvi_client::attachments::ImageStage stage;
        stage.id = id;
        stage.task_id = kTask;
        stage.image = feedback_metadata();
        stage.image.id = id;
        return {stage, std::move(owner), small_png()};
    }

    // Turns the result into its reply text and parses that, so comparisons cover what an agent
    // would receive, including how errors are written.
    static json answer(const ConnectorResult<json>& result) {
        return json::parse(reply_text(result));
    }
    static json refused(std::string_view sentence) { return {{"error", sentence}, {"ok", false}}; }
    static json given(const json& result) { return {{"ok", true}, {"result", result}}; }

    fs::path outside_;
};

// Follows one image through its life: staged from the worktree, handed back as a private file,
// listed, and discarded. Stages of other owners are added midway to show that they stay out of
// reach.
TEST_F(ImageTest, AnImageStagedFromAWorktreeIsHandedBackAsAPrivateFileListedAndDiscarded) {
    open_linked();
    // 512 bytes is the longest caption accepted; the payload test below has 513 refused.
    const std::string caption(512, 'c');
    const json reply = stage(tree_ / "shot.png", caption);
    ASSERT_EQ(reply["ok"], true) << reply;
    const json& result = reply["result"];

    const auto stages = fake().stages();
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].origin, origin());
    EXPECT_EQ(stages[0].stage.image.caption, caption);
    EXPECT_EQ(result["stage_id"], stages[0].stage.id);
    EXPECT_EQ(result["state"], "local_preview");
    EXPECT_EQ(result["message"], kStaged);
    EXPECT_EQ(result["image_transfer"]["image"], torvi::json::to_value(stages[0].stage.image));
    const fs::path file = result["image_transfer"]["path"].get<std::string>();
    // The file given to the agent is a new one in the engine's own directory under a UUID name,
    // not the worktree file it came from.
    EXPECT_EQ(file.parent_path(), directory_ / "images");
    EXPECT_EQ(file.extension(), ".png");
    EXPECT_TRUE(torvi::uuid::is_uuid_text(file.stem().string()));
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(directory_ / "images"), 0700);
    EXPECT_EQ(read_file(file), stages[0].png);
    // The order matters: the image is prepared, then stored, and the bytes for the transfer file
    // are read back from the stored stage.
    EXPECT_EQ(call_names(),
              (std::vector<std::string>{"prepare_image_stage", "store_prepared_image_stage",
                                        "stage_image_bytes"}));

    // Only this binding's stages are listed and may be discarded.
    fake().add_stage(foreign_stage("11111111-0000-4000-8000-000000000001", ImageOrigin::manual()));
    // Generation 2 of the same binding is an earlier one, so its stages are as foreign to this
    // connection as those staged by hand.
    fake().add_stage(foreign_stage("11111111-0000-4000-8000-000000000002", origin(2)));
    const json listing = {
        {"stages", json::array({{{"stage_id", stages[0].stage.id},
                                 {"image", torvi::json::to_value(stages[0].stage.image)}}})}};
    EXPECT_EQ(run("list_staged_images", json::object()), given(listing));
    EXPECT_EQ(run("discard_staged_image", {{"stage_id", "11111111-0000-4000-8000-000000000001"}}),
              refused(sentences::not_authorized));
    EXPECT_EQ(run("discard_staged_image", {{"stage_id", stages[0].stage.id}}),
              given({{"removed", true}, {"stage_id", stages[0].stage.id}}));
    EXPECT_EQ(run("list_staged_images", json::object()), given({{"stages", json::array()}}));
    // The two foreign stages remain, so the discard took just the one named.
    EXPECT_EQ(fake().stages().size(), 2u);
    // An id already discarded gets the same answer as one that belongs to someone else.
    EXPECT_EQ(run("discard_staged_image", {{"stage_id", stages[0].stage.id}}),
              refused(sentences::not_authorized));
}

// Each refused path breaks one condition, and every file behind a link or in the nested repository
// is a valid image. A refusal therefore comes from how the file is reached, not from its content.
TEST_F(ImageTest, OnlyAFileReachedInsideAWorktreeWithoutALinkIsStaged) {
    fs::create_symlink(outside_ / "shot.png", tree_ / "link.png");
    fs::create_symlink(outside_, tree_ / "linked");
    // The .git folder makes "nested" a repository of its own, so its files do not count as part of
    // the outer worktree.
    fs::create_directories(tree_ / "nested" / ".git");
    write_bytes(tree_ / "nested" / "shot.png", small_png());
    write_bytes(tree_ / "notes.png", "not an image at all");
    // One slash and 4095 letters make 4096 bytes, the longest path let through. It fails merely
    // for naming no permitted file, while one more byte makes the request itself invalid.
    const std::string long_path = "/" + std::string(4095, 'p');
    struct Case {
        std::string label;
        std::string path;
        json expected;
        bool read;  // whether the file got as far as preparation
    };
    const Case cases[] = {
        {"a file outside every worktree", (outside_ / "shot.png").string(),
         refused(sentences::not_authorized), false},
        {"a link inside pointing out", (tree_ / "link.png").string(),
         refused(sentences::not_authorized), false},
        {"a parent folder that is a link", (tree_ / "linked" / "shot.png").string(),
         refused(sentences::not_authorized), false},
        {"a folder of a nested repository", (tree_ / "nested" / "shot.png").string(),
         refused(sentences::not_authorized), false},
        {"a missing file", (tree_ / "missing.png").string(), refused(sentences::not_authorized),
         false},
        {"a path without a folder", "shot.png", refused(sentences::not_authorized), false},
        {"a path of 4096 bytes", long_path, refused(sentences::not_authorized), false},
        {"a path of 4097 bytes", long_path + "p", refused(sentences::invalid_request), false},
        {"bytes that are no image", (tree_ / "notes.png").string(),
         refused(sentences::image_unavailable), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A newly opened engine and client for each case, so the calls checked below belong to
        // this case alone.
        reopen_fresh({offered_record()}, image_view().build());
        EXPECT_EQ(stage(c.path), c.expected);
        // Content is judged during preparation, so bytes that are no image get that far, while
        // every refused path stops before the client is asked.
        EXPECT_EQ(called("prepare_image_stage"), c.read);
        EXPECT_FALSE(called("store_prepared_image_stage"));
        EXPECT_TRUE(fake().stages().empty());
    }
    EXPECT_FALSE(fs::exists(directory_ / "images"));
}

// The engine is opened once for all cases, because a refused payload must leave nothing behind: no
// client call, and the permit for image operations free.
TEST_F(ImageTest, PayloadsBeyondTheirLimitsAreInvalidBeforeAnythingIsStoredOrSent) {
    open_linked();
    const std::string id1 = "21111111-0000-4000-8000-000000000001";
    const std::string id2 = "21111111-0000-4000-8000-000000000002";
    const std::vector<std::string> five = {id1, id2, "21111111-0000-4000-8000-000000000003",
                                           "21111111-0000-4000-8000-000000000004",
                                           "21111111-0000-4000-8000-000000000005"};
    const std::string path = (tree_ / "shot.png").string();
    struct Case {
        std::string label;
        std::string operation;
        json payload;
    };
    // Each payload has one thing wrong with it. A single id is wrapped in json::array because a
    // brace list with one element can be taken for the element itself. The listing cases show that
    // only an empty object will do: null and an empty array are refused too.
    const Case cases[] = {
        {"a caption of 513 bytes",
         "stage_image",
         {{"path", path}, {"caption", std::string(513, 'c')}}},
        {"a stage payload with another member",
         "stage_image",
         {{"path", path}, {"caption", ""}, {"alt", ""}}},
        {"a stage payload without its caption", "stage_image", {{"path", path}}},
        {"a body of 4097 bytes",
         "post_image_comment",
         {{"body", std::string(4097, 'b')}, {"stage_ids", json::array({id1})}, {"operation_id", kOperation}}},
        {"an empty body",
         "post_image_comment",
         {{"body", ""}, {"stage_ids", json::array({id1})}, {"operation_id", kOperation}}},
        {"a blank body",
         "post_image_comment",
         {{"body", " \t\n "}, {"stage_ids", json::array({id1})}, {"operation_id", kOperation}}},
        {"no stage id",
         "post_image_comment",
         {{"body", "Look"}, {"stage_ids", json::array()}, {"operation_id", kOperation}}},
        {"five stage ids",
         "post_image_comment",
         {{"body", "Look"}, {"stage_ids", five}, {"operation_id", kOperation}}},
        {"a repeated stage id",
         "post_image_comment",
         {{"body", "Look"}, {"stage_ids", {id1, id2, id1}}, {"operation_id", kOperation}}},
        {"an operation id that is no UUID",
         "post_image_comment",
         {{"body", "Look"}, {"stage_ids", json::array({id1})}, {"operation_id", "retry-1"}}},
        {"a listing with the payload null", "list_staged_images", nullptr},
        {"a listing with a member", "list_staged_images", {{"stage_id", id1}}},
        {"a listing with the empty array", "list_staged_images", json::array()},
        {"a discard without its stage id", "discard_staged_image", json::object()},
        {"an image request of another shape", "get_feedback_image", {{"image_id", kImage}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The stage ids name nothing that exists, yet the answer is "invalid request", so the
        // shape is checked before anything is looked up.
        EXPECT_EQ(run(c.operation, c.payload), refused(sentences::invalid_request));
    }
    for (const char* effect :
         {"prepare_image_stage", "store_prepared_image_stage", "remove_image_stage_with_origin",
          "publish_image_comment", "feedback_image"}) {
        EXPECT_FALSE(called(effect)) << effect;
    }
    // The limiter has one permit. Finding it free shows that no refusal kept hold of it.
    EXPECT_EQ(engine_->inner().image_limiter.available(), 1u);
}

// An agent that lost the reply can send the same request again under the same operation id and get
// the same answer. The id is tied to body, stages and origin, so it cannot be reused for anything
// else.
TEST_F(ImageTest, APublicationIsRetriedUnderItsOperationIdOnlyForTheSameRequest) {
    open_linked();
    // Another red value makes this a different image from the first.
    write_bytes(tree_ / "second.png", small_png(30));
    const std::string first = staged(tree_ / "shot.png");
    const std::string second = staged(tree_ / "second.png");

    const json published = post("See the two screens.", {first, second});
    ASSERT_EQ(published["ok"], true) << published;
    // The saved operation is what a retry is compared with and answered from. It keeps the origin,
    // the task version and the body.
    const json saved = fake().saved_operations();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(published["result"], saved[0]);
    EXPECT_EQ(saved[0]["request"]["origin"], torvi::json::to_value(origin()));
    EXPECT_EQ(saved[0]["request"]["task_version"], 1);
    EXPECT_EQ(saved[0]["request"]["body"], "See the two screens.");
    EXPECT_TRUE(fake().stages().empty()) << "the stages went with the publication";

    // The stages are already gone by now, so the matching reply can come only from the saved
    // operation, not from publishing a second time.
    EXPECT_EQ(post("See the two screens.", {first, second}), published);
    EXPECT_TRUE(called("retry_image_operation"));
    // One change at a time: the body, the order of the stages, and their number. Order counts, so
    // the same two ids swapped make a different request.
    for (const auto& [label, body, ids] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"another body", "See the screens.", {first, second}},
             {"the stages in another order", "See the two screens.", {second, first}},
             {"one stage left out", "See the two screens.", {first}}}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(post(body, ids), refused(sentences::invalid_request));
    }
    std::size_t publications = 0;
    std::size_t retries = 0;
    for (const auto& name : call_names()) {
        publications += name == "publish_image_comment";
        retries += name == "retry_image_operation";
    }
    // Five posts were sent under this id: the first publishes, the repeat retries, and the three
    // altered ones reach neither call.
    EXPECT_EQ(publications, 1u);
    EXPECT_EQ(retries, 1u);

    // Saved by another binding of the task: never this connection's to retry.
    fake().add_stage(foreign_stage("31111111-0000-4000-8000-000000000001", origin(2)));
    const std::string other_operation = "0a0b0c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0e";
    // Publishes directly through the fake as generation 2, which leaves a saved operation that
    // this connection did not make.
    auto publishing = fake().publish_image_comment(
        kTask, 1, "Mine.", {"31111111-0000-4000-8000-000000000001"}, other_operation, origin(2));
    ASSERT_TRUE(runtime_.block_on(std::move(publishing)));
    // Body, stage and operation id all match the saved operation. The origin alone differs, and
    // that is enough to refuse.
    EXPECT_EQ(post("Mine.", {"31111111-0000-4000-8000-000000000001"}, other_operation),
              refused(sentences::invalid_request));

    // A publication of stages that are not this binding's fails as the client does.
    EXPECT_EQ(post("Theirs.", {"31111111-0000-4000-8000-000000000009"},
                   "0a0b0c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0f"),
              refused(sentences::image_unavailable));
}

TEST_F(ImageTest, ASecondImageOperationIsRefusedAtOnceWhileOneRuns) {
    open_linked();
    // Holding the first operation inside the client keeps the single permit taken for as long as
    // the test needs.
    fake().hold("prepare_image_stage");
    auto first = spawn("stage_image", {{"path", (tree_ / "shot.png").string()}, {"caption", ""}});
    ASSERT_TRUE(fake().wait_until_held("prepare_image_stage"));
    // These calls come before the release, so an operation that queued instead of refusing would
    // block the test here for good.
    EXPECT_EQ(stage(tree_ / "shot.png"), refused(sentences::image_unavailable));
    // Listing reads no file, but it shares the same limit with staging.
    EXPECT_EQ(run("list_staged_images", json::object()), refused(sentences::image_unavailable));
    fake().release("prepare_image_stage");
    first.task.join_blocking();
    ASSERT_TRUE(*first.result);
    EXPECT_EQ((**first.result)["ok"], true) << **first.result;
    EXPECT_EQ(fake().stages().size(), 1u);
    // The permit came back once the first operation finished.
    EXPECT_EQ(engine_->inner().image_limiter.available(), 1u);
}

// The grant is checked again after each wait. Every round starts an operation, stops it inside one
// client call, changes the view and lets it go on, so the first check sees the old view and the
// next one the new.
TEST_F(ImageTest, ABindingChangedWhileAnImageIsStagedGivesNothingAndTakesItsDraftsAlong) {
    const std::string path = (tree_ / "shot.png").string();
    // One stage was made by hand and must survive. The other was staged earlier by this same
    // binding and goes with the new one.
    const auto kept = foreign_stage("41111111-0000-4000-8000-000000000001", ImageOrigin::manual());
    const auto earlier = foreign_stage("41111111-0000-4000-8000-000000000002", origin());

    // Changed while the file was prepared: nothing is stored.
    open_linked();
    fake().hold("prepare_image_stage");
    auto preparing = spawn("stage_image", {{"path", path}, {"caption", ""}});
    ASSERT_TRUE(fake().wait_until_held("prepare_image_stage"));
    // The argument is the task's version, which moves from 1 to 2 while the binding itself stays
    // at generation 3. That is enough to make the grant stale.
    fake().set_view(image_view(2).build());
    fake().release("prepare_image_stage");
    preparing.task.join_blocking();
    EXPECT_EQ(**preparing.result, refused(sentences::stale));
    EXPECT_FALSE(called("store_prepared_image_stage"));

    // Changed while the stage was stored: every draft of the binding goes.
    struct Case {
        std::string label;
        // When set, the client fails to discard, and the agent is told of the storage failure
        // instead of the stale grant.
        std::optional<torvi_client::ClientError> discard_failure;
        json expected;
    };
    const Case cases[] = {
        {"the drafts discarded", std::nullopt, refused(sentences::stale)},
        {"the discard failing",
         torvi_client::ClientError("Local cache could not be read or saved."),
         refused(sentences::storage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reopen_fresh({offered_record()}, image_view().build());
        fake().add_stage(kept);
        fake().add_stage(earlier);
        if (c.discard_failure)
            fake().script("discard_agent_image_drafts", std::unexpected(*c.discard_failure));
        fake().hold("store_prepared_image_stage");
        auto storing = spawn("stage_image", {{"path", path}, {"caption", ""}});
        // Waiting until the call is held makes sure the earlier check has passed; changing the
        // view sooner would stop the operation at the step tested above.
        ASSERT_TRUE(fake().wait_until_held("store_prepared_image_stage"));
        fake().set_view(image_view(2).build());
        fake().release("store_prepared_image_stage");
        storing.task.join_blocking();
        EXPECT_EQ(**storing.result, c.expected);
        const auto calls = fake().calls();
        ASSERT_FALSE(calls.empty());
        // The discard names generation 3, the one the stage was made under, and is the last call
        // the operation makes.
        EXPECT_EQ(calls.back(), (torvi::testing::FakeWorkspaceClient::Call{
                                    "discard_agent_image_drafts", {kTask, kBinding, "3"}}));
        std::vector<std::string> left;
        for (const auto& s : fake().stages()) left.push_back(s.stage.id);
        if (c.discard_failure) {
            // Nothing was removed: the stage made by hand, the earlier one and the new one are all
            // still there.
            EXPECT_EQ(left.size(), 3u);
        } else {
            EXPECT_EQ(left, std::vector<std::string>{kept.stage.id});
        }
        EXPECT_FALSE(fs::exists(directory_ / "images"));
    }
}

// The first part downloads an image that is granted. The cases after it each stop at a different
// check, and the last part changes the feedback while the download is running.
TEST_F(ImageTest, AFeedbackImageIsDownloadedForAProvidedDeliveryAndHandedBackAsAFile) {
    open_linked();
    fake().feedback_image_bytes(kImage, small_png());
    const json reply = get_image();
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["image_transfer"]["image"],
              torvi::json::to_value(feedback_metadata()));
    const fs::path file = reply["result"]["image_transfer"]["path"].get<std::string>();
    EXPECT_EQ(read_file(file), small_png());
    // A feedback image is handed over as a file and nothing else; it gets no stage id, because
    // nothing was staged.
    EXPECT_EQ(reply["result"].size(), 1u);
    EXPECT_EQ(fake().calls().back(), (torvi::testing::FakeWorkspaceClient::Call{
                                         "feedback_image", {kTask, kFeedback, "2", kImage}}));

    auto unreadable = image_view().build();
    // The width becomes a text instead of a number, so the attachment no longer reads as image
    // metadata and is refused before any download.
    unreadable.feedback[0]["attachments"][0]["width"] = "2";
    struct Case {
        std::string label;
        torvi_client::ClientView view;
        std::string image_id;
        bool bytes;
        json expected;
        bool downloaded;
    };
    // The last column tells the refusals apart: only the failed download gets as far as the
    // client, while the other three are settled from the view.
    const Case cases[] = {
        {"an image not in the feedback", image_view().build(),
         "e0000000-0000-4000-8000-000000000002", true, refused(sentences::not_authorized), false},
        {"an attachment that does not read", unreadable, kImage, true,
         refused(sentences::invalid_request), false},
        {"a failed download", image_view().build(), kImage, false,
         refused(sentences::image_unavailable), true},
        {"a task reassigned", image_view(1, kOtherUser).build(), kImage, true,
         refused(sentences::not_authorized), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reopen_fresh({offered_record()}, c.view);
        if (c.bytes) fake().feedback_image_bytes(kImage, small_png());
        EXPECT_EQ(get_image(c.image_id), c.expected);
        EXPECT_EQ(called("feedback_image"), c.downloaded);
    }

    SCOPED_TRACE("a feedback version replaced during the download");
    reopen_fresh({offered_record()}, image_view().build());
    fake().feedback_image_bytes(kImage, small_png());
    fake().hold("feedback_image");
    auto downloading = spawn("get_feedback_image", {{"delivery_id", kDelivery},
                                                    {"feedback_id", kFeedback},
                                                    {"feedback_version", 2},
                                                    {"image_id", kImage}});
    ASSERT_TRUE(fake().wait_until_held("feedback_image"));
    auto replaced = image_view().build();
    // The agent asked for version 2. By the time the bytes arrive the feedback is at version 3, so
    // they are dropped and no file is written.
    replaced.feedback[0]["version"] = 3;
    fake().set_view(replaced);
    fake().release("feedback_image");
    downloading.task.join_blocking();
    EXPECT_EQ(**downloading.result, refused(sentences::stale));
    EXPECT_FALSE(fs::exists(directory_ / "images"));
}

// Each case takes away one thing an image operation depends on and runs four operations against
// it. All four must give the same sentence and must not reach the client.
TEST_F(ImageTest, AConnectionThatMayNotActForItsTaskGetsNoImageOperation) {
    Record group = bound_record();
    // With the task cleared and a group set, the connection has no single task that an image could
    // belong to.
    group.view.task_id.clear();
    group.view.group_id = kGroup;
    auto unversioned = image_view().build();
    // The version is the text "1" rather than the number, so there is no task version to act on,
    // and the answer is that the grant is stale.
    unversioned.tasks[0]["version"] = "1";
    struct Case {
        std::string label;
        Record record;
        torvi_client::ClientView view;
        char capability;
        std::string sentence;
    };
    // The capability 'b' belongs to no stored record. The view without a binding keeps the task
    // and its assignee, so the missing binding is what refuses it. Being offline gives the
    // sentence for an unavailable image, not one about authority.
    const Case cases[] = {
        {"a task reassigned to another user", offered_record(), image_view(1, kOtherUser).build(),
         'a', std::string(sentences::not_authorized)},
        {"an unknown capability", offered_record(), image_view().build(), 'b',
         std::string(sentences::not_authorized)},
        {"a group connection", group, image_view().build(), 'a',
         std::string(sentences::not_authorized)},
        {"a binding no longer on the service", offered_record(),
         ViewBuilder().task(rows::task(kTask, torvi::testing::kUserId)).build(), 'a',
         std::string(sentences::not_authorized)},
        {"a task version that is no integer", offered_record(), unversioned, 'a',
         std::string(sentences::stale)},
        {"the coordinator offline", offered_record(), image_view().connection("offline").build(),
         'a', std::string(sentences::image_unavailable)},
    };
    const std::string stage_id = "51111111-0000-4000-8000-000000000001";
    const std::vector<std::pair<std::string, json>> words = {
        {"stage_image", {{"path", (tree_ / "shot.png").string()}, {"caption", ""}}},
        {"list_staged_images", json::object()},
        {"discard_staged_image", {{"stage_id", stage_id}}},
        {"post_image_comment",
         {{"body", "Look"}, {"stage_ids", json::array({stage_id})}, {"operation_id", kOperation}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reopen_fresh({c.record}, c.view);
        // This stage has the connection's own origin, so the discard and the post are not refused
        // for naming someone else's stage.
        fake().add_stage(foreign_stage(stage_id, origin()));
        const std::size_t before = fake().calls().size();
        for (const auto& [word, payload] : words) {
            SCOPED_TRACE(word);
            EXPECT_EQ(run(word, payload, c.capability), refused(c.sentence));
        }
        // The count was taken after the setup, so even a single client call from any of the four
        // operations would show.
        EXPECT_EQ(fake().calls().size(), before);
        EXPECT_EQ(fake().stages().size(), 1u);
    }
}

// Calls image_transfer directly to test the file side alone: how many files are kept, how large
// one may be, and that an existing name is not overwritten.
TEST_F(ImageTest, TransferFilesAreNewPrivateFilesAndOnlySixteenOfARunAreKept) {
    open_linked();
    std::vector<fs::path> files;
    // Seventeen files are one more than the sixteen kept, so writing the last pushes out the
    // first. Each has its own red value, so the check below also shows that no file was swapped or
    // reused.
    for (int i = 0; i < 17; ++i) {
        auto transfer =
            engine_->image_transfer(feedback_metadata(), small_png(static_cast<std::uint16_t>(i)));
        ASSERT_TRUE(transfer) << transfer.error();
        files.emplace_back((*transfer)["image_transfer"]["path"].get<std::string>());
    }
    EXPECT_FALSE(fs::exists(files[0]));
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(mode_of(files[i]), 0600);
        EXPECT_EQ(read_file(files[i]), small_png(static_cast<std::uint16_t>(i)));
    }
    std::size_t present = 0;
    for (const auto& entry : fs::directory_iterator(directory_ / "images")) {
        (void)entry;
        ++present;
    }
    EXPECT_EQ(present, 16u);

    // 5 × 1,048,576 = 5,242,880 bytes is the largest content accepted, and one more byte is
    // refused. The content is not a PNG and does not match the metadata's size, so the length is
    // the deciding check here.
    const std::string largest(5'242'880, 'x');
    EXPECT_TRUE(engine_->image_transfer(feedback_metadata(), largest));
    auto over = engine_->image_transfer(feedback_metadata(), largest + "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().sentence(), sentences::invalid_request);

    // A name already taken, even by a link, is never written through.
    const fs::path taken = root_ / "taken.png";
    write_bytes(taken, "earlier");
    EXPECT_FALSE(create_private_file(taken, "later"));
    EXPECT_EQ(read_file(taken), "earlier");
    const fs::path link = root_ / "link.png";
    // The link's target does not exist. A creation that followed the link would succeed and make
    // target.png, so its absence shows that the link was not followed.
    fs::create_symlink(root_ / "target.png", link);
    EXPECT_FALSE(create_private_file(link, "later"));
    EXPECT_FALSE(fs::exists(root_ / "target.png"));
}

TEST_F(ImageTest, TransferFilesNeedAPrivateImagesDirectory) {
    open_linked();
    fs::create_directories(directory_ / "images");
    // Set explicitly, because the process mask would affect the mode given at creation.
    fs::permissions(directory_ / "images", fs::perms(0755));
    auto refused_transfer = engine_->image_transfer(feedback_metadata(), small_png());
    ASSERT_FALSE(refused_transfer);
    EXPECT_EQ(refused_transfer.error().sentence(), sentences::storage);
    // The directory is refused as it is found; its mode is not tightened to 0700.
    EXPECT_EQ(mode_of(directory_ / "images"), 0755);
}

// Two connections are ended and then cleaned up repeatedly. The task connection must cause one
// deletion in all, and the group connection none, though both end up marked.
TEST_F(ImageTest, ARevokedConnectionsDraftsAreDiscardedOnceAndAGroupConnectionIsOnlyMarked) {
    Record group = torvi::testing::group_record("c0ffee00-0000-4000-8000-000000000002", kGroup,
                                                kNow - 10, tree_.string());
    group.capability = capability_of('g');
    // The group connection has a binding and a generation as well, so being a group is what spares
    // it the client call, not a lack of anything to name.
    group.binding_id = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e70";
    group.view.binding_generation = 1;
    open_with({offered_record(), group}, image_view().build());
    const std::string kept = "61111111-0000-4000-8000-000000000001";
    fake().add_stage(foreign_stage(kept, ImageOrigin::manual()));
    const std::string mine = staged(tree_ / "shot.png");
    ASSERT_FALSE(mine.empty());

    ASSERT_TRUE(engine_->disconnect(kConnection));
    ASSERT_TRUE(engine_->disconnect(group.view.id));
    // Disconnecting, this direct cleanup and the sync pass after it may each look for drafts. The
    // count below shows that the mark held across all of them.
    ASSERT_TRUE(engine_->cleanup_terminal_image_drafts());
    ASSERT_TRUE(pass());
    std::size_t discards = 0;
    for (const auto& call : fake().calls()) {
        if (call.name != "discard_agent_image_drafts") continue;
        ++discards;
        EXPECT_EQ(call.arguments, (std::vector<std::string>{kTask, kBinding, "3"}));
    }
    EXPECT_EQ(discards, 1u);
    // The stage made by hand survives, because the deletion covers just the stages of the ended
    // binding.
    ASSERT_EQ(fake().stages().size(), 1u);
    EXPECT_EQ(fake().stages()[0].stage.id, kept);
    for (const auto& record : stored()) {
        SCOPED_TRACE(record.view.id);
        EXPECT_EQ(record.view.state, "revoked");
        EXPECT_TRUE(record.image_drafts_discarded);
    }
    // The capability worked for staging above and stops working once its connection is revoked.
    EXPECT_EQ(run("list_staged_images", json::object()), refused(sentences::not_authorized));
}

// The other tests call the engine directly. This one sends the same operations through the
// server's socket, to show that they are routed there and that the answers come back as lines.
TEST_F(ImageTest, TheServerAnswersTheImageWordsOverItsSocket) {
    open_linked();
    ASSERT_TRUE(start());
    const std::string line = exchange(
        request_line(capability_of('a'), "stage_image",
                     json{{"path", (tree_ / "shot.png").string()}, {"caption", "x"}}.dump()));
    const json reply = json::parse(line);
    ASSERT_EQ(reply["ok"], true) << line;
    const std::string stage_id = reply["result"]["stage_id"].get<std::string>();
    const json listed =
        json::parse(exchange(request_line(capability_of('a'), "list_staged_images", "{}")));
    ASSERT_EQ(listed["result"]["stages"].size(), 1u);
    EXPECT_EQ(listed["result"]["stages"][0]["stage_id"], stage_id);
    // Compared as exact text: members in alphabetical order, no spaces, and one newline to end the
    // reply.
    EXPECT_EQ(exchange(request_line(capability_of('a'), "discard_staged_image",
                                    json{{"stage_id", stage_id}}.dump())),
              R"({"ok":true,"result":{"removed":true,"stage_id":")" + stage_id + "\"}}\n");
}

}  // namespace
}  // namespace torvi_connectors::testing::image_operations_test
