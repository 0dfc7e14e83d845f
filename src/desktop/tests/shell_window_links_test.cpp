// Invitation links through the real window: one opened beside the running window reaches its
// inbox, and those of the first launch are staged in order; the code never reaches the page.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_links_test {
namespace {

using namespace shell_window_fixture;

// Only the part after the tvi_inv_ prefix: expect_no_code searches for these digits alone, so they
// are found even where the prefix has been cut off.
const std::string kDigits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The server goes into the query as given, without percent-encoding, and the code goes after the
// #, in the fragment.
std::string invitation_link(const std::string& server) {
    return "torvi://join?server=" + server + "#invite=tvi_inv_" + kDigits;
}

// Searches the whole serialized value, so the digits are found at any depth, in keys as well as
// values.
void expect_no_code(const json& seen) {
    EXPECT_EQ(seen.dump().find(kDigits), std::string::npos) << seen.dump();
}

TEST_F(ShellWindow, ALinkOpenedWithTheRunningWindowReachesItsInboxWithoutItsCode) {
    ASSERT_EQ(ready_inbox(*session)["value"]["ready"], true);
    const auto opened = session->launch({invitation_link("https://team.example")});
    EXPECT_EQ(opened.status, 0) << opened.standard_error;
    // The counts given to wait_for are running totals: later calls ask for 2 and 3 and read the
    // newest event at the end of the list.
    const json first = session->wait_for("torvi://invitation", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["invitation"]["server_url"], "https://team.example");
    EXPECT_EQ(first[0]["ready"], true);
    EXPECT_EQ(first[0]["queued"], 0);

    // Plain HTTP on loopback is refused here; the front stays.
    const auto refused = session->launch({invitation_link("http://127.0.0.1:8080")});
    // A refused link still ends its process with 0; the refusal shows only as the notice in the
    // next event.
    EXPECT_EQ(refused.status, 0) << refused.standard_error;
    const json second = session->wait_for("torvi://invitation", 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1]["invitation"], first[0]["invitation"]);
    EXPECT_EQ(second[1]["notice"],
              "This invitation link is incomplete or unsupported. Ask the workspace owner for a "
              "new link.");

    const json pending = session->invoke("pending_invitation", json::object());
    // The command has to answer with the same state as the latest event, notice included.
    EXPECT_EQ(pending, value(second[1]));
    const json dismissed = session->invoke(
        "dismiss_invitation", {{"requestId", first[0]["invitation"]["request_id"]}});
    EXPECT_EQ(dismissed, value(nullptr));
    const json third = session->wait_for("torvi://invitation", 3);
    ASSERT_EQ(third.size(), 3u);
    // The refused link was never queued behind the first, so one dismissal leaves no invitation,
    // and the notice goes with it.
    EXPECT_TRUE(third[2]["invitation"].is_null());
    EXPECT_TRUE(third[2]["notice"].is_null());

    expect_no_code(third);
    expect_no_code(pending);
    // Wrapped in a JSON string to share the check; escaping leaves hex digits unchanged.
    expect_no_code(json(opened.standard_error + refused.standard_error));
}

TEST(ShellWindowLaunch, LinksOfTheFirstLaunchAreStagedInOrderAndShownReadyAfterRestore) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::ShellSessionOptions options;
    options.arguments = {invitation_link("https://first.example"),
                         invitation_link("https://second.example")};
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json shown = ready_inbox(session);
    ASSERT_TRUE(shown.contains("value")) << shown.dump();
    EXPECT_EQ(shown["value"]["invitation"]["server_url"], "https://first.example");
    // Counts only the invitations behind the front one: two links give 1 here, and 0 once the
    // first is dismissed.
    EXPECT_EQ(shown["value"]["queued"], 1);
    EXPECT_EQ(shown["value"]["ready"], true);

    EXPECT_EQ(session.invoke("dismiss_invitation",
                             {{"requestId", shown["value"]["invitation"]["request_id"]}}),
              value(nullptr));
    const json next = session.invoke("pending_invitation", json::object());
    EXPECT_EQ(next["value"]["invitation"]["server_url"], "https://second.example");
    EXPECT_EQ(next["value"]["queued"], 0);

    expect_no_code(shown);
    expect_no_code(next);
    // The checks above cover command answers; this one covers the events sent to the page.
    expect_no_code(session.events("torvi://invitation"));
}

}  // namespace
}  // namespace shell_window_links_test
