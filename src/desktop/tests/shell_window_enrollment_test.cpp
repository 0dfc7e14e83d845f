// Enrollment through the real window: killed at each of its steps and completed after the
// restart with the service applying the redeem once; an opened link previewed and joined.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_enrollment_test {
namespace {

using namespace shell_window_fixture;

// The fake's test authority in a file, as TORVI_TEST_CA_FILE names it.
std::filesystem::path authority_file(const std::filesystem::path& directory) {
    const auto file = directory / "authority.pem";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before a window is started with its path.
    std::ofstream(file) << torvi::testing::test_pki().ca_pem;
    return file;
}

// Collects the redeems in the order the service recorded them. The service outlives both windows,
// so the bodies sent before the kill and after the restart end up in one list.
std::vector<json> redeem_bodies(const torvi::testing::FakeService& service) {
    std::vector<json> bodies;
    for (const auto& request : service.requests())
        if (request.target == "/v1/enrollment/redeem") bodies.push_back(json::parse(request.body));
    return bodies;
}

// The window killed at `kill_at` (empty: while the fake holds the applied redeem's reply) in
// the middle of an enrollment; after the restart the same origin and code complete it, and
// the service applied the device's redeem once.
void enrollment_survives_a_kill(const std::string& kill_at) {
    torvi::testing::FakeService service(torvi::testing::FakeService::Transport::tls);
    torvi::testing::FakeWorkspace workspace(service);
    const std::string code = workspace.enrollment().add_invitations(1).front();
    torvi::testing::TempDirectory scratch;
    const auto home = scratch.path() / "home";
    // Sent unchanged by both windows, so the second attempt repeats the same origin, code and
    // device name.
    const json enroll = {{"serverUrl", service.origin()},
                         {"code", code},
                         {"deviceName", "Laptop"},
                         {"workspaceName", nullptr}};
    torvi::testing::ShellSessionOptions options;
    // Both windows share this home; the pending enrollment written before the kill is found again
    // through it.
    options.home = home;
    options.environment["TORVI_TEST_CA_FILE"] = authority_file(scratch.path()).string();
    {
        // A copy, so that the kill point stays out of the options used for the restart. Otherwise
        // the second window would be started with it too.
        torvi::testing::ShellSessionOptions killed = options;
        if (!kill_at.empty())
            killed.environment["TORVI_KILL_AT"] = kill_at;
        else
            workspace.enrollment().shape_redeem(
                [](torvi::testing::Reply& reply) { reply.hold = "redeem"; });
        auto opened = ShellSession::open(TORVI_EXECUTABLE, killed);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        // Read before the enrollment starts, because the window may already be gone once the
        // thread is running.
        const pid_t window = session.window_pid();
        std::thread enrolling(
            [&session, enroll] { (void)session.invoke("enroll_workspace", enroll); });
        // With a kill point the window ends by itself and the test only waits for its process to
        // go. Without one, the test waits until the service holds one redeem reply and then sends
        // SIGKILL, which the window cannot catch or clean up after.
        if (!kill_at.empty()) {
            EXPECT_TRUE(gone_within_twenty_seconds(window));
        } else {
            EXPECT_TRUE(service.wait_for_held("redeem", 1, 20s));
            EXPECT_TRUE(session.signal(SIGKILL));
        }
        // The thread borrows the session, so it is joined before the session's scope closes. The
        // reply shaping is cleared before the restart, or the second window's redeem would be held
        // as well.
        enrolling.join();
        workspace.enrollment().shape_redeem({});
        service.release("redeem");
    }
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    // The whole object is compared, so the invitation code or the device token showing up among
    // these fields would fail the test.
    EXPECT_EQ(session.invoke("get_pending_enrollment", json::object()),
              value({{"server_url", service.origin()},
                     {"device_name", "Laptop"},
                     {"workspace_name", nullptr}}));
    const json connected = session.invoke("enroll_workspace", enroll);
    ASSERT_TRUE(connected.contains("value")) << connected.dump();
    EXPECT_EQ(connected["value"]["workspace_id"], workspace.workspace_id());
    // One body or several are accepted, since the kill may come before or after a redeem is sent.
    // What counts is that they all carry the same device token: the restarted window must reuse
    // the saved one, not make a new one.
    const auto bodies = redeem_bodies(service);
    ASSERT_FALSE(bodies.empty());
    const std::string token = bodies.back()["device_token"];
    for (const auto& body : bodies) EXPECT_EQ(body["device_token"], token);
    // Effects are counted under the token's SHA-256, so a redeem sent twice with one token must
    // still give 1.
    EXPECT_EQ(workspace.enrollment().effects("redeem:" + torvi::crypto::sha256_hex(token)), 1u);
    // Completing the enrollment must also clear the pending record, or the window would go on
    // offering it.
    EXPECT_EQ(session.invoke("get_pending_enrollment", json::object()), value(nullptr));
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

// The helper's ASSERT failures return only from the helper, so nothing that relies on its success
// may follow the call.
TEST(ShellWindowEnrollment, KilledOnceThePendingEnrollmentIsWritten) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    enrollment_survives_a_kill("enrollment.pending");
}

TEST(ShellWindowEnrollment, KilledOnceTheRedeemReplied) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    enrollment_survives_a_kill("enrollment.replied");
}

TEST(ShellWindowEnrollment, KilledWhileTheAppliedRedeemsReplyIsHeld) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    enrollment_survives_a_kill("");
}

// The window receives the link as a start argument, and the test then acts as the page: it reads
// the inbox, previews and joins, naming the invitation by its request id alone. The code is never
// passed to a command, so finding it in a reply or event would mean the shell gave it away.
TEST(ShellWindowEnrollment, AnOpenedLinkIsPreviewedAndJoinedWithoutItsCodeReachingThePage) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service(torvi::testing::FakeService::Transport::tls);
    torvi::testing::FakeWorkspace workspace(service);
    workspace.set("workspace_name", "Studio");
    const std::string code = workspace.enrollment().add_invitations(1).front();
    torvi::testing::TempDirectory scratch;
    torvi::testing::ShellSessionOptions options;
    options.environment["TORVI_TEST_CA_FILE"] = authority_file(scratch.path()).string();
    // The server travels in the query and the code in the fragment, after the "#".
    options.arguments = {"torvi://join?server=" + service.origin() + "#invite=" + code};
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    // Start-up has to mark the inbox ready before the invitation can be relied on, so this polls
    // for up to about 20 seconds.
    const json inbox = ready_inbox(session);
    ASSERT_EQ(inbox["value"]["invitation"]["server_url"], service.origin()) << inbox.dump();
    const json request = {{"requestId", inbox["value"]["invitation"]["request_id"]}};

    const json previewed = session.invoke("preview_invitation", request);
    ASSERT_TRUE(previewed.contains("value")) << previewed.dump();
    EXPECT_EQ(previewed["value"]["preview"]["workspace_name"], "Studio");
    EXPECT_TRUE(previewed["value"]["error"].is_null());

    json join = request;
    join["deviceName"] = "Laptop";
    const json joined = session.invoke("join_invitation", join);
    ASSERT_TRUE(joined.contains("value")) << joined.dump();
    EXPECT_EQ(joined["value"]["workspace_id"], workspace.workspace_id());
    // The join emits the inbox without the invitation.
    json events;
    // The event may arrive after the join's reply. The last event decides, as earlier ones can
    // still carry the invitation.
    for (int i = 0; i < 400; ++i) {
        events = session.events("torvi://invitation");
        if (!events.empty() && events.back()["invitation"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()["invitation"].is_null());

    // Searches the serialized JSON, so the code is caught in whatever field or nesting it might
    // appear.
    for (const json& seen : {previewed, joined, events, session.events("torvi://state")})
        EXPECT_EQ(seen.dump().find(code), std::string::npos);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace
}  // namespace shell_window_enrollment_test
