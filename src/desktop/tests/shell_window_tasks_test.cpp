// Task commands through the real window: one at a time, and a saved edit that survives a
// termination.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_tasks_test {
namespace {

using namespace shell_window_fixture;

// The keys of a command's value in the order the page received them.
json value_keys(ShellSession& session, const std::string& name, const json& arguments) {
    // WebDriver passes its completion callback as the last script argument. The keys travel as an
    // array because nlohmann's default object sorts its members, which would hide the order the
    // page saw. Dumping the name and arguments as JSON also quotes and escapes them for the
    // script.
    auto keys = session.driver().execute_async(
        "const done = arguments[arguments.length - 1];\n"
        "window.__TORVI__.invoke(" + json(name).dump() + ", " + arguments.dump() +
        ").then((v) => done(Object.keys(v)), (e) => done({ error: String(e) }));");
    // A rejected command yields an object with "error" and a driver failure one with
    // "driver_error". Neither can equal an expected array of keys, so both show up as a mismatch
    // that carries the reason.
    return keys ? *keys : json{{"driver_error", keys.error()}};
}

TEST(ShellWindowTasks, TaskCommandsRunOneAtATimeAndASavedEditSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    JoinedWorkspace joined(task_seed());
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    const json edit = {{"expected_version", 3},
                       {"title", "Held edit"},
                       {"description", "New words"},
                       {"acceptance_criteria", ""},
                       {"assignee_user_id", workspace.user_id()},
                       {"status", "in_progress"},
                       {"blocked_reason", nullptr}};
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        // This must come before connect_workspace, as the refusal exists only while no workspace
        // is connected.
        EXPECT_EQ(session.invoke("create_task_with_receipt", {{"title", "Too early"}}),
                  error("Connect a workspace first."));
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        const json state = state_with(session, "online");
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        // Only a title: the connected user's task, without brief or group.
        EXPECT_EQ(value_keys(session, "create_task_with_receipt", {{"title", "Only a title"}}),
                  json({"view", "task_id"}));
        // An explicit null description has to be accepted just like the missing one above.
        const json described =
            session.invoke("create_task_with_receipt", {{"title", "Null brief"}, {"description", nullptr}});
        ASSERT_TRUE(described.contains("value")) << described.dump();
        // Neither creation above named an assignee, yet each body the service received must carry
        // the connected user's id.
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target == workspace.path("tasks")) {
                EXPECT_EQ(json::parse(request.body)["assignee_user_id"], workspace.user_id());
            }

        // Two creations sent together: the second reaches the service only after the first
        // answered, and the view is answered meanwhile.
        const std::string tasks = workspace.path("tasks");
        // The creations above posted to the same path, so the checks below count from this
        // baseline: one more while the first is held, two more at the end.
        const std::size_t before = posts_to(service, tasks);
        // The hold is set before the thread starts; otherwise the first creation could be answered
        // before it applied.
        workspace.hold_before("POST", "tasks", "create", 1);
        // Each creation gets its own thread because invoke returns only with the reply, and this
        // thread must stay free to release it.
        std::thread first([&session] { (void)session.invoke("create_task_with_receipt", {{"title", "First"}}); });
        // Waiting until the first request is at the service settles which of the two creations
        // comes first.
        ASSERT_TRUE(service.wait_for_held("create", 1, 20s));
        std::thread second([&session] { (void)session.invoke("create_task_with_receipt", {{"title", "Second"}}); });
        EXPECT_TRUE(session.invoke("get_state", json::object()).contains("value"));
        // A request that must not arrive gives nothing to wait for, so the second creation is
        // given 300 ms in which it could wrongly reach the service.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(posts_to(service, tasks), before + 1);
        // The release has to precede the joins, since the first thread waits for the held reply
        // and the second creation waits behind it.
        service.release("create");
        first.join();
        second.join();
        EXPECT_EQ(posts_to(service, tasks), before + 2);
        std::string last_title;
        // Each matching request overwrites the title, so the loop ends with that of the latest
        // creation in the recorded order.
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target == tasks)
                last_title = json::parse(request.body)["title"];
        EXPECT_EQ(last_title, "Second");

        // The history cursor: below 1 is the coordinator's sentence, a fraction no integer.
        for (const json& bad : {json(0), json(-1)})
            EXPECT_EQ(session.invoke("task_edit_operations", {{"profile", profile}, {"before", bad}}),
                      error("Invalid task edit history cursor."));
        EXPECT_EQ(session.invoke("task_edit_operations", {{"profile", profile}, {"before", 2.5}}),
                  error("Command task_edit_operations: argument before must be an integer."));

        // Out of reach, a query asked before answers its stored reply, one never asked null.
        const json members = {{"profile", profile}, {"query", {{"kind", "members"}}}};
        // This revision is not queried while the service is reachable, so no reply to it is stored
        // when the fault begins.
        const json revision = {{"profile", profile},
                               {"query", {{"kind", "revision"}, {"task_id", kSeededTask}, {"version", 3}}}};
        const json online = session.invoke("task_query", members);
        ASSERT_EQ(online["value"]["stale"], false) << online.dump();
        torvi::testing::Reply dropped;
        dropped.drop = true;
        // The two queries use different targets, so each needs its own fault; the wildcards stand
        // for the task id and the version.
        workspace.fault("GET", "members", dropped);
        workspace.fault("GET", "tasks/*/revisions/*", dropped);
        const json stored = session.invoke("task_query", members);
        EXPECT_EQ(stored["value"]["stale"], true) << stored.dump();
        // The stale answer must carry exactly the data received online, with the reason for its
        // staleness beside it in error.
        EXPECT_EQ(stored["value"]["data"], online["value"]["data"]);
        EXPECT_EQ(stored["value"]["error"],
                  "Cannot reach the workspace service. Changes remain on this device.");
        const json never = session.invoke("task_query", revision);
        EXPECT_EQ(never["value"]["stale"], true) << never.dump();
        EXPECT_TRUE(never["value"]["data"].is_null());
        workspace.clear_faults();

        // An edit waits for its held reply when the window is told to end.
        operation_id = terminate_while_held(
            session, service, workspace, "tasks/*/edit", "update_task",
            {{"profile", profile}, {"taskId", kSeededTask}, {"request", edit}});
    }
    ASSERT_FALSE(operation_id.empty());
    // The rest of the options is reused, so the new shell opens on what the terminated one saved.
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json page = first_value(session, "task_edit_operations", {{"profile", profile}});
    // The held edit is the only edit made here, and the creations do not appear in this history,
    // so exactly one entry is expected. The size is asserted first because the lines below index
    // entry 0.
    ASSERT_EQ(page["value"]["operations"].size(), 1u) << page.dump();
    EXPECT_EQ(page["value"]["operations"][0]["operation_id"], operation_id);
    EXPECT_EQ(page["value"]["operations"][0]["state"], "pending");
    // The retry passes only the identity; the edit itself has to come from what was saved before
    // the termination.
    const json retried =
        session.invoke("retry_task_edit", {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    // The count covers the sending before the termination as well as the retry, so 1 means the
    // edit was not applied twice.
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace
}  // namespace shell_window_tasks_test
