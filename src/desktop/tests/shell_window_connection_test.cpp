// Connecting through the real window's folder picker, and a termination during the next
// connect that leaves the saved connection as it was.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_connection_test {
namespace {

using namespace shell_window_fixture;

// Walks the connect command through five scripted picker answers, one for each call: no picker, a
// cancel, a file that is not local, the first credential and the second. The first four calls are
// checked by their replies; the fifth is cut off by SIGTERM. What it may have left behind is then
// looked for in the saved file, the keyring and a restarted window.
TEST(ShellWindowConnection, ConnectThroughThePickerSurvivesATerminationDuringTheNextConnect) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    JoinedWorkspace joined;
    auto& [service, workspace, scratch, first, profile, options] = joined;
    workspace.add_task({{"title", "Window task"}});
    const std::string other_device = "d1e2f3a4-0b1c-4d2e-8f30-415263748596";
    const auto second = credential_file(scratch.path(), workspace, other_device, "second");
    // Overwrites the script JoinedWorkspace wrote at the same path. The order must match the
    // connect calls below, as each one uses up the next answer.
    joined.answer_picker({json{{"none", true}}, json{{"cancelled", true}},
                          json{{"not_local", true}}, json{{"paths", {first.string()}}},
                          json{{"paths", {second.string()}}}});
    const auto connection_json = *options.home / ".local/share/dev.torvi.desktop/connection.json";
    std::string saved;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        // The trailing slash is deliberate: the saved server_url is compared with the bare origin
        // further down, so the connect has to drop it.
        const json url = {{"serverUrl", service.origin() + "/"}};
        EXPECT_EQ(session.invoke("connect_workspace", url),
                  error("The file picker could not be opened."));
        const json cancelled = session.invoke("connect_workspace", url);
        EXPECT_EQ(cancelled["value"]["connection"], "disconnected");
        EXPECT_EQ(session.invoke("connect_workspace", url),
                  error("Choose a local device credential file."));
        const json connected = session.invoke("connect_workspace", url);
        ASSERT_TRUE(connected.contains("value")) << connected.dump();
        saved = text_of(connection_json);
        EXPECT_EQ(json::parse(saved)["server_url"], service.origin());
        json states;
        // The connect reply does not wait to be online, so the state events are polled: 400 rounds
        // of 50 ms, about 20 seconds.
        for (int i = 0; i < 400; ++i) {
            states = session.events("torvi://state");
            if (!states.empty() && states.back()["connection"] == "online") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back()["connection"], "online");

        // The next connect waits for its identity reply when the window is told to end.
        workspace.hold_before("GET", "identity", "identity");
        // The first connect has already asked for the identity. Counting from here keeps that
        // earlier request from passing as the second connect's.
        const std::size_t seen = service.requests().size();
        // The invoke blocks while the identity reply is held, so it needs its own thread. It
        // borrows the session, which must outlive the join.
        std::thread connecting([&session, url] { (void)session.invoke("connect_workspace", url); });
        bool asked = false;
        for (int i = 0; i < 400 && !asked; ++i) {
            const auto requests = service.requests();
            for (std::size_t r = seen; r < requests.size(); ++r)
                asked = asked || requests[r].target.ends_with("/identity");
            if (!asked) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(asked);
        // The order matters: the signal goes out while the reply is still held, and the hold is
        // released only after the join. Released sooner, the second connect could finish and
        // overwrite the saved connection.
        EXPECT_TRUE(session.signal(SIGTERM));
        connecting.join();
        service.release("identity");
    }
    EXPECT_EQ(text_of(connection_json), saved);
    // Same server, workspace and user as the saved profile, but the second device: a token found
    // under it would come from the interrupted connect.
    const torvi::profiles::StoredProfile never_saved{service.origin(), workspace.workspace_id(),
                                                     workspace.user_id(), other_device};
    EXPECT_FALSE(never_saved.load_token(*torvi::platform::system_keyring()).has_value());
    {
        // A restart restores the first connection.
        options.picker_script.reset();
        // With no picker script and the same home, the connection can only come from what the
        // first window saved.
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        json state;
        // A reply without tasks yet reads as null, whose size is 0, so the loop simply asks again.
        for (int i = 0; i < 400; ++i) {
            state = (*opened)->invoke("get_state", json::object());
            if (state["value"]["tasks"].size() == 1) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(state["value"]["tasks"][0]["title"], "Window task");
        EXPECT_EQ((*opened)->invoke("disconnect_workspace", json::object())["value"]["connection"],
                  "disconnected");
    }
}

// A `torvi` of its own (not driven), to see how it ends.

}  // namespace
}  // namespace shell_window_connection_test
