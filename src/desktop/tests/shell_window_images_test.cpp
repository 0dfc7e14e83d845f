// Feedback images through the real window: picked images staged all or nothing, a saved
// publication that survives a termination, and the staging refusals and waits.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_images_test {
namespace {

using namespace shell_window_fixture;

TEST(ShellWindowImages, PickedImagesAreStagedAllOrNothingAndASavedPublicationSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    JoinedWorkspace joined(task_seed());
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = scratch.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    const std::string png = write("chart.png", noise_png(6, 4, 1));
    const std::string other = write("other.png", noise_png(5, 3, 2));
    const std::string text = write("notes.png", "not an image at all");
    const std::string large = write("large.png", noise_png(1400, 1000, 3));
    const std::string missing = (scratch.path() / "missing.png").string();
    joined.answer_picker({json{{"paths", {credential.string()}}}, json{{"cancelled", true}},
                          json{{"paths", {missing, missing, missing, missing, missing}}},
                          json{{"paths", {png, other, text, png}}},
                          json{{"paths", {png, other, png}}}, json{{"paths", {png, other}}},
                          json{{"paths", {large}}}});
    const json task = {{"profile", profile}, {"taskId", kSeededTask}};
    std::string held_key;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));

        EXPECT_EQ(session.invoke("choose_feedback_images", task), value(json::array()));
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("Choose at most four images for one comment."));
        // The third is no image: the two staged before it go again.
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 million "
                        "pixels. Its normalized PNG must also fit within 5 MiB."));
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
        const json staged = session.invoke("choose_feedback_images", task);
        ASSERT_EQ(staged["value"].size(), 3u) << staged.dump();
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("A comment can contain at most four images. Remove a draft image first."));
        EXPECT_EQ(session.invoke("image_stages", task), staged);

        // A publication waits for its held upload when the window is told to end.
        json stage_ids = json::array();
        for (const json& stage : staged["value"]) stage_ids.push_back(stage["id"]);
        json publish = task;
        publish["taskVersion"] = 3;
        publish["body"] = "See the charts";
        publish["stageIds"] = stage_ids;
        held_key = terminate_while_held(session, service, workspace, "tasks/*/image-feedback",
                                        "publish_image_comment", publish);
    }
    options.picker_script.reset();
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const json listed = first_value(session, "image_operations", task);
        ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
        EXPECT_EQ(listed["value"][0]["state"], "pending");
        const std::string operation_id = listed["value"][0]["operation_id"];
        json retry = task;
        retry["operationId"] = operation_id;
        const json retried = session.invoke("retry_image_operation", retry);
        EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
        EXPECT_EQ(workspace.effects(operation_id), 1u);
        // The retry sent the saved frame again, byte for byte, under the same key.
        std::vector<torvi::testing::RecordedRequest> uploads;
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target.ends_with("/image-feedback"))
                uploads.push_back(request);
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0].header("Idempotency-Key"), held_key);
        EXPECT_EQ(uploads[1].header("Idempotency-Key"), held_key);
        EXPECT_TRUE(uploads[0].body == uploads[1].body);
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
    }
    // Ended while a large image is prepared: afterwards the draft holds it whole or not at all.
    options.picker_script = scratch.path() / "large-picker";
    std::ofstream(*options.picker_script) << json{{"paths", {large}}}.dump() << "\n";
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));
        std::thread choosing([&session, &task] { (void)session.invoke("choose_feedback_images", task); });
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(session.signal(SIGTERM));
        choosing.join();
    }
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json left = first_value(session, "image_stages", task);
    ASSERT_TRUE(left["value"].is_array()) << left.dump();
    ASSERT_LE(left["value"].size(), 1u);
    if (!left["value"].empty()) {
        EXPECT_EQ(left["value"][0]["image"]["width"], 1400);
        EXPECT_EQ(left["value"][0]["image"]["height"], 1000);
    }
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

const std::string kOtherTask = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// The task seed with a second task of the same member.
json two_task_seed() {
    json seed = task_seed();
    json other = seed["tasks"][0];
    other["id"] = kOtherTask;
    other["title"] = "Other";
    seed["tasks"].push_back(other);
    return seed;
}

// Base64 of `bytes` zero bytes, built in the page: the arguments of a staging of that size.
std::string zero_bytes_arguments(const json& task, std::size_t bytes) {
    const std::size_t whole = bytes / 3;
    const std::size_t rest = bytes % 3;
    const std::string tail = rest == 0 ? "" : rest == 1 ? "AA==" : "AAA=";
    return "Object.assign(" + task.dump() + ", {caption: \"\", bytes: \"AAAA\".repeat(" +
           std::to_string(whole) + ") + " + json(tail).dump() + "})";
}

// The interface's staging commands through the real window: the size check and the argument
// refusals, a refusal answered while a held upload keeps the operation lock, a stage removed
// twice, retries refused with nothing sent, and stagings waiting for the image work that a
// held download keeps, answered by the guard once the workspace was disconnected or replaced.
TEST(ShellWindowImages, StagingRefusalsAndWaitsAnswerThroughTheWindow) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    JoinedWorkspace joined(two_task_seed());
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    json other_device = workspace.add_device(workspace.user_id());
    other_device["expires_at"] = "2099-01-01T00:00:00Z";
    const auto other_credential = scratch.path() / "other.json";
    std::ofstream(other_credential) << other_device.dump();
    std::vector<json> answers;
    for (const auto& file : {credential, credential, other_credential, credential})
        answers.push_back({{"paths", {file.string()}}});
    joined.answer_picker(answers);
    const json task = {{"profile", profile}, {"taskId", kSeededTask}};
    const auto with = [&task](json more) {
        json arguments = task;
        arguments.update(more);
        return arguments;
    };
    const auto stage = [&](ShellSession& session, std::uint32_t seed) {
        return session.invoke("stage_feedback_image",
                              with({{"bytes", torvi::crypto::base64_encode(noise_png(6, 4, seed))},
                                    {"caption", ""}}));
    };
    // The same staging with the image as the command's body, as the page pastes or drops it.
    const std::string caption_only = with({{"caption", ""}}).dump();
    const auto stage_body = [&](ShellSession& session, std::uint32_t seed) {
        const std::string png = noise_png(6, 4, seed);
        return session.invoke_with_body("stage_feedback_image", caption_only,
                                        "new Uint8Array(" +
                                            json(std::vector<std::uint8_t>(png.begin(), png.end())).dump() +
                                            ")");
    };
    const auto zero_body = [&](ShellSession& session, std::size_t bytes) {
        return session.invoke_with_body("stage_feedback_image", caption_only,
                                        "new Blob([new Uint8Array(" + std::to_string(bytes) + ")])");
    };
    const std::string too_large = "Images must fit within 5 MiB before normalization.";
    const std::string not_an_image =
        "Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 million pixels. Its "
        "normalized PNG must also fit within 5 MiB.";
    const std::string uploads_route = workspace.path("tasks/" + kSeededTask + "/image-feedback");
    const std::string images_route = "tasks/*/feedback/*/versions/*/images/*";
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                    .contains("value"));
    ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));

    // Arguments that are no Base64 text.
    EXPECT_EQ(session.invoke("stage_feedback_image",
                             with({{"bytes", json::array({137, 80, 78, 71})}, {"caption", ""}})),
              error("Command stage_feedback_image: argument bytes must be a string."));
    for (const char* text : {"iVBORw0KGgo", "iVBO Rw0K", "iVBORw0KGgo=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(session.invoke("stage_feedback_image", with({{"bytes", text}, {"caption", ""}})),
                  error("Command stage_feedback_image: argument bytes must be Base64 text."));
    }

    // A publication of three images whose upload the service holds keeps the operation lock;
    // a staging over the limit is refused meanwhile.
    json stage_ids = json::array();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const json staged = stage(session, seed);
        ASSERT_TRUE(staged.contains("value")) << staged.dump();
        stage_ids.push_back(staged["value"]["id"]);
    }
    workspace.hold_before("POST", "tasks/*/image-feedback", "upload", 1);
    json published;
    std::thread publishing([&] {
        published = session.invoke(
            "publish_image_comment",
            with({{"taskVersion", 3}, {"body", "Three views"}, {"stageIds", stage_ids}}));
    });
    ASSERT_TRUE(service.wait_for_held("upload", 1, 20s));
    EXPECT_EQ(session.invoke_js("stage_feedback_image", zero_bytes_arguments(task, 5'242'881)),
              error(too_large));
    EXPECT_EQ(session.invoke_js("stage_feedback_image",
                                "Object.assign(" + task.dump() +
                                    R"(, {caption: "", bytes: "A".repeat(6990509)}))"),
              error(too_large));
    EXPECT_EQ(zero_body(session, 5'242'881), error(too_large));
    EXPECT_EQ(service.held("upload"), 1u);
    service.release("upload");
    publishing.join();
    ASSERT_EQ(published["value"]["state"], "confirmed") << published.dump();
    // Exactly the limit passes the size check and reaches the decoder, which finds no image.
    EXPECT_EQ(session.invoke_js("stage_feedback_image", zero_bytes_arguments(task, 5'242'880)),
              error(not_an_image));
    EXPECT_EQ(zero_body(session, 5'242'880), error(not_an_image));

    // A stage removed twice, staged from a body.
    const json removed = stage_body(session, 4);
    ASSERT_TRUE(removed.contains("value")) << removed.dump();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(session.invoke("remove_image_stage", with({{"stageId", removed["value"]["id"]}})),
                  value(nullptr));
    EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));

    // Another task's retry: refused, nothing sent.
    const std::string operation_id = published["value"]["operation_id"];
    json elsewhere = with({{"operationId", operation_id}});
    elsewhere["taskId"] = kOtherTask;
    EXPECT_EQ(session.invoke("retry_image_operation", elsewhere),
              error("This image publication is unavailable for this task."));
    EXPECT_EQ(posts_to(service, uploads_route), 1u);

    // Each image is read once, its download held so that the reading keeps the image work.
    const auto reading = [&](std::size_t image) {
        return with({{"feedbackId", published["value"]["receipt"]["feedback_id"]},
                     {"feedbackVersion", 1},
                     {"imageId", stage_ids[image]}});
    };
    // (A released hold lets later requests under its name go too: each reading has its own.)
    const auto hold_a_reading = [&](std::size_t image, json& answer) {
        const std::string hold = "download" + std::to_string(image);
        workspace.hold_before("GET", images_route, hold, 1);
        std::thread reader([&session, &answer, arguments = reading(image)] {
            answer = session.invoke("feedback_image", arguments);
        });
        EXPECT_TRUE(service.wait_for_held(hold, 1, 20s));
        return reader;
    };

    // A second preparation waits for the image work; the draft answers meanwhile.
    {
        json read;
        std::thread reader = hold_a_reading(0, read);
        std::atomic<bool> answered = false;
        json staged;
        std::thread staging([&] {
            staged = stage(session, 5);
            answered = true;
        });
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(answered);
        service.release("download0");
        reader.join();
        staging.join();
        EXPECT_TRUE(read["value"].is_string() &&
                    read["value"].get<std::string>().starts_with("data:image/png;base64,"))
            << read.dump();
        ASSERT_TRUE(staged.contains("value")) << staged.dump();
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array({staged["value"]})));
        EXPECT_EQ(session.invoke("remove_image_stage", with({{"stageId", staged["value"]["id"]}})),
                  value(nullptr));
    }

    // The workspace disconnected, then replaced by another device, while a staging waits: the
    // guard's sentence answers it and no stage is left.
    struct Change {
        const char* name;
        std::string command;
        json arguments;
        std::string connection;
    };
    const Change changes[] = {
        {"disconnected", "disconnect_workspace", json::object(), "disconnected"},
        {"replaced", "connect_workspace", {{"serverUrl", service.origin()}}, "online"},
    };
    std::size_t image = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        json read;
        const std::size_t held = image++;
        std::thread reader = hold_a_reading(held, read);
        json staged;
        std::thread staging([&] { staged = stage(session, 6); });
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(session.invoke(change.command, change.arguments).contains("value"));
        EXPECT_EQ(state_with(session, change.connection)["value"]["connection"], change.connection);
        service.release("download" + std::to_string(held));
        reader.join();
        staging.join();
        ASSERT_TRUE(staged.contains("error")) << staged.dump();
        if (change.connection == "disconnected") {
            EXPECT_EQ(staged, error("Connect a workspace first."));
        }
        // Back under the first device: its draft holds no stage of the refused preparation.
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        EXPECT_EQ(first_value(session, "image_stages", task), value(json::array()));
    }
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace
}  // namespace shell_window_images_test
