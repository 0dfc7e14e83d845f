// Enrollment, the pending enrollment and the workspace invitation commands on the recording
// handle against the fake workspace on loopback, with the session's system keyring and real
// files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/crypto/sha256.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::enrollment_test {
namespace {

using nlohmann::json;
using testing::Shell;
using torvi::testing::Reply;

// Expected when a redeem went out but no answer came back. It leaves the pending enrollment in
// place, so entering the same code again can finish the job.
const json kConfirmFailed = {
    {"failure", "The connection could not be confirmed. Retry with the same code to recover this "
                "device."}};
const json kUnsupported = {{"failure", "The workspace service returned unsupported data."}};
// Expected when a code other than the pending one is entered. The refusal happens on the device
// and no redeem is sent for the new code.
const json kPendingElsewhere = {
    {"failure", "A connection is pending. Retry its original server and code, or discard the "
                "pending connection before using a different invitation."}};
const json kConnectFirst = {{"failure", "Connect a workspace first."}};
// A plain string and not a failure object, because it is compared with the "error" member of a
// view that otherwise succeeded.
const std::string kNotCleared =
    "Connected. The pending connection could not be cleared from the system keyring; clear it in "
    "connection settings.";

// Each test gets its own fake service, workspace and directory, and builds its Shell over that
// directory itself, after any codes it needs have been added to the fake.
class Enrollment : public ::testing::Test {
  protected:
    // The tests store real items in the session's keyring, which is reached over D-Bus. GTEST_SKIP
    // in SetUp also keeps the test body from running.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    }

    // Keyring items are not files, so deleting the temporary directory would leave them behind.
    // GoogleTest calls TearDown after a skip as well, hence the check: without a session bus there
    // is no keyring to clean.
    void TearDown() override {
        if (!IsSkipped()) testing::forget_keyring_items(directory.path());
    }

    // A nullptr workspace name is sent as a JSON null member, not left out, so the command sees
    // all four arguments on each call.
    json enroll(Shell& shell, const std::string& code, const std::string& device = "Laptop",
                const json& workspace_name = nullptr) {
        return shell.call("enroll_workspace", {{"serverUrl", service.origin()},
                                               {"code", code},
                                               {"deviceName", device},
                                               {"workspaceName", workspace_name}});
    }

    // The tests compare this for equality with the answer of get_pending_enrollment, so an
    // additional member there, such as the code or the device token, would fail them.
    json pending_view(const std::string& device = "Laptop") const {
        return {{"server_url", service.origin()}, {"device_name", device}, {"workspace_name", nullptr}};
    }

    // The bodies of the redeems the fake received, in order.
    std::vector<json> redeems() const {
        // A redeem whose answer was dropped is in the fake's request log too, so this counts
        // attempts and not successes.
        std::vector<json> bodies;
        for (const auto& request : service.requests())
            if (request.target == "/v1/enrollment/redeem") bodies.push_back(json::parse(request.body));
        return bodies;
    }

    // The pending item as the keyring holds it.
    std::optional<std::string> pending_item() const {
        // Goes through a handle of its own and not through shell.keyring, so calling it neither
        // changes the shell's find counter nor gets an answer from the shell's cache. A failed
        // read and an absent item both give nullopt.
        auto vault = enrollment::KeychainEnrollment::create(directory.path().native(),
                                                            platform::system_keyring());
        auto read = vault->read();
        return read ? *read : std::nullopt;
    }

    // The workspace is built on the service, so the service has to be declared first; it is then
    // also destroyed after the workspace.
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace{service};
    torvi::testing::TempDirectory directory;
};

// Follows one enrollment through a lost answer, a refused attempt with a different code and a
// successful retry, then checks what was saved and what was cleaned up.
TEST_F(Enrollment, ALostRedeemIsCompletedLaterUnderTheSameDeviceToken) {
    const auto codes = workspace.enrollment().add_invitations(2);
    Shell shell(directory.path());
    EXPECT_EQ(shell.call("get_pending_enrollment"), json(nullptr));

    // The service applies the redeem, then the connection fails before its answer.
    workspace.enrollment().shape_redeem([](Reply& reply) { reply.drop = true; });
    EXPECT_EQ(enroll(shell, codes[0]), kConfirmFailed);
    EXPECT_EQ(shell.call("get_pending_enrollment"), pending_view());
    // The connection file must not exist before a redeem is confirmed, otherwise the next start
    // would find a workspace that was never joined.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "connection.json"));

    // Another code is refused in prepare and the pending one stays as it was.
    const auto item = pending_item();
    // Two empty optionals compare equal, so the comparison below proves something only if an item
    // is really there.
    ASSERT_TRUE(item);
    EXPECT_EQ(enroll(shell, codes[1]), kPendingElsewhere);
    EXPECT_EQ(pending_item(), item);
    EXPECT_EQ(shell.call("get_pending_enrollment"), pending_view());
    // Still the one redeem from the first attempt: the second code never reached the service.
    EXPECT_EQ(redeems().size(), 1u);

    // The same origin and code, under another name, send the same token and the pending name.
    workspace.enrollment().shape_redeem({});
    // The blanks around the code show that it is matched to the pending one without regard to
    // surrounding spaces. The new device name must lose against the stored one, as the body
    // checked below shows.
    const json view = enroll(shell, "  " + codes[0] + " ", "Another name");
    ASSERT_FALSE(view.contains("failure")) << view.dump();
    EXPECT_TRUE(view["error"].is_null());
    const auto bodies = redeems();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["device_token"], bodies[0]["device_token"]);
    EXPECT_EQ(bodies[1]["device_name"], "Laptop");
    // A null workspace name is omitted from the request body instead of being sent as null.
    EXPECT_FALSE(bodies[1].contains("workspace_name"));
    const std::string token = bodies[0]["device_token"];
    // Two redeems arrived but only one took effect. The fake counts the effect under the hash of
    // the device token, so a retry with a newly made token would not be recognised as the same
    // redeem.
    EXPECT_EQ(workspace.enrollment().effects("redeem:" + crypto::sha256_hex(token)), 1u);
    // Enrollment requests must not carry credentials in a header; the device token travels in the
    // redeem body.
    for (const auto& request : service.requests())
        if (request.target.starts_with("/v1/enrollment/")) {
            EXPECT_FALSE(request.header("Authorization")) << request.target;
        }

    // The connection, its file and its token are saved; the pending item is gone, and the
    // cache answers without asking the keyring.
    auto saved = profiles::load_profile(directory.path());
    // The result has two layers: the first test is for a load that worked, the second for a
    // profile being present.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->server_url, service.origin());
    EXPECT_EQ((*saved)->load_token(*platform::system_keyring()), token);
    EXPECT_EQ(shell.active_profile(), **saved);
    EXPECT_FALSE(pending_item());
    // Taken right before the command, so that an unchanged counter afterwards can only mean the
    // answer came from the cache.
    const int finds = shell.keyring->finds;
    EXPECT_EQ(shell.call("get_pending_enrollment"), json(nullptr));
    EXPECT_EQ(shell.keyring->finds, finds);
    EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    // The token belongs in the keyring alone, so no event the app emitted during the whole test
    // may contain it, whatever the event's name.
    for (const auto& event : shell.app->events())
        EXPECT_EQ(event.json.find(token), std::string::npos) << event.name;
}

// Alters one member of an otherwise good redeem reply at a time. A reply that fails validation
// must not connect, and must not cost the user the pending enrollment either, since the service
// has already applied the redeem.
TEST_F(Enrollment, AResultOfUnsupportedFormKeepsThePendingEnrollment) {
    const std::string code = workspace.enrollment().add_invitations(1).front();
    Shell shell(directory.path());
    struct Case {
        const char* member;
        json value;
    };
    // The name cases sit just outside the accepted lengths of 1 to 120: an empty string has 0
    // characters and the last one 121. The same name with 120 characters passes at the end of the
    // test.
    const Case cases[] = {
        {"role", "admin"},
        {"workspace_name", ""},
        {"workspace_name", std::string(121, 'w')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member + (" " + c.value.dump()));
        workspace.enrollment().override_reply("redeem", c.member, c.value);
        EXPECT_EQ(enroll(shell, code), kUnsupported);
        // Lifts the override before the next case. If the role stayed "admin", the name cases
        // would be refused because of the role and would prove nothing about names.
        workspace.enrollment().override_reply("redeem", c.member, std::nullopt);
        EXPECT_EQ(shell.call("get_pending_enrollment"), pending_view());
        EXPECT_TRUE(pending_item());
        EXPECT_FALSE(shell.active_profile());
    }
    // The longest name the reply may carry is accepted.
    workspace.enrollment().override_reply("redeem", "workspace_name", std::string(120, 'w'));
    const json view = enroll(shell, code);
    ASSERT_FALSE(view.contains("failure")) << view.dump();
    // Three refused attempts and the accepted one make four redeems, so each retry really asked
    // the service again.
    EXPECT_EQ(redeems().size(), 4u);
}

// Clearing the pending item is the last step of a successful enrollment. When only that step
// fails, the connection stands and the leftover item has to remain visible and removable.
TEST_F(Enrollment, AFailedFinalRemovalStillConnectsAndALaterDiscardRemovesTheItem) {
    const std::string code = workspace.enrollment().add_invitations(1).front();
    Shell shell(directory.path());
    // Nothing pending: the discard still answers null.
    EXPECT_EQ(shell.call("discard_pending_enrollment"), json(nullptr));

    // The refusal is limited to the keyring service name of pending enrollments. Saving that item
    // and the connection's token must keep working, or the enrollment would fail earlier than
    // intended.
    shell.keyring->refuse_removals(std::string(enrollment::kEnrollmentService));
    const json view = enroll(shell, code);
    ASSERT_FALSE(view.contains("failure")) << view.dump();
    EXPECT_EQ(view["error"], kNotCleared);
    EXPECT_TRUE(shell.active_profile());
    // The cache was left unread: the keyring is asked again and still holds the item.
    const int finds = shell.keyring->finds;
    EXPECT_EQ(shell.call("get_pending_enrollment"), pending_view());
    // The opposite of the lost redeem test, where the counter stays the same: after a failed
    // removal the cache may not claim that nothing is pending.
    EXPECT_GT(shell.keyring->finds, finds);

    EXPECT_EQ(shell.call("discard_pending_enrollment"),
              json({{"failure", "The pending connection could not be removed from the system "
                                "keyring."}}));
    // A discard that reports failure must leave the item in place, so that it can be repeated once
    // the keyring accepts removals again.
    EXPECT_TRUE(pending_item());
    shell.keyring->refuse_removals(std::nullopt);
    EXPECT_EQ(shell.call("discard_pending_enrollment"), json(nullptr));
    EXPECT_FALSE(pending_item());
    EXPECT_EQ(shell.call("get_pending_enrollment"), json(nullptr));
}

// Input is checked before anything is stored or sent, so a typing error leaves neither a pending
// item nor a request behind.
TEST_F(Enrollment, EntriesThatFailTheirChecksWriteNothingPending) {
    const std::string setup = workspace.enrollment().add_setup_codes(1).front();
    const std::string invitation = workspace.enrollment().add_invitations(1).front();
    Shell shell(directory.path());
    struct Case {
        const char* name;
        std::string code;
        std::string device;
        json workspace_name;
        std::string sentence;
    };
    // Only the setup code needs a workspace name: the invitation also comes with null here, yet is
    // refused for its device name. Three spaces count as an empty name, which shows that blanks
    // are trimmed before the length is checked.
    const Case cases[] = {
        {"a setup code without a workspace name", setup, "Laptop", nullptr,
         "Enter a workspace name between 1 and 120 characters."},
        {"an empty device name", invitation, "   ", nullptr,
         "Use a device name between 1 and 120 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enroll(shell, c.code, c.device, c.workspace_name), json({{"failure", c.sentence}}));
        EXPECT_FALSE(pending_item());
        EXPECT_EQ(shell.call("get_pending_enrollment"), json(nullptr));
    }
    EXPECT_TRUE(redeems().empty());
}

// The invitation commands of a connected owner, with the requests each create sent.
class Invitations : public Enrollment {
  protected:
    // Connects with a written credential file instead of enrolling, so no pending enrollment is
    // involved. Calling it a second time on the same shell replaces the connection.
    json connect(Shell& shell) {
        const auto file = testing::write_credential(directory.path() / "credential.json", workspace);
        return shell.connect(file, service.origin());
    }

    struct Sent {
        std::string code;
        std::string key;
        // Compares code and key together, so a resend counts as equal only if neither of them
        // changed.
        bool operator==(const Sent&) const = default;
    };
    // Returns the creates in the order they arrived, including those whose answer was lost. A
    // create without the header would show up with an empty key.
    std::vector<Sent> creates() const {
        std::vector<Sent> sent;
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target == workspace.path("invites"))
                sent.push_back({json::parse(request.body)["code"],
                                request.header("Idempotency-Key").value_or("")});
        return sent;
    }
};

TEST_F(Invitations, WithoutAConnectionOnlyTheShareCanBeCleared) {
    Shell shell(directory.path());
    EXPECT_EQ(shell.call("list_workspace_invites"), kConnectFirst);
    EXPECT_EQ(shell.call("create_workspace_invite"), kConnectFirst);
    EXPECT_EQ(shell.call("revoke_workspace_invite", {{"inviteId", "x"}}), kConnectFirst);
    // Clearing concerns only the draft held on the device, so it needs no connection and answers
    // null even when there is nothing to clear.
    EXPECT_EQ(shell.call("clear_invite_share", {{"inviteId", "x"}}), json(nullptr));
    EXPECT_TRUE(service.requests().empty());
}

// A draft is the code and idempotency key of one invitation. Reusing both makes a repeated create
// harmless, and the test walks through the two events that end this reuse.
TEST_F(Invitations, ADraftIsResentUntilItsShareIsClearedOrTheConnectionReplaced) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(connect(shell)));

    // The service applies the create and the answer is lost: the retry sends the same code
    // under the same key and gets the same invitation.
    workspace.fault_after("POST", "invites", [](Reply reply) {
        reply.drop = true;
        return reply;
    }, 1);
    EXPECT_EQ(shell.call("create_workspace_invite"),
              json({{"failure",
                     "Cannot reach the workspace service. Changes remain on this device."}}));
    // A draft without its invite id is kept whatever id is cleared.
    EXPECT_EQ(shell.call("clear_invite_share", {{"inviteId", "anything"}}), json(nullptr));
    const json shared = shell.call("create_workspace_invite");
    ASSERT_FALSE(shared.contains("failure")) << shared.dump();
    auto sent = creates();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_TRUE(sent[0].code.starts_with("tvi_inv_"));
    // Eight characters for the prefix and 64 for the rest, 72 in all.
    EXPECT_EQ(sent[0].code.size(), 8u + 64u);
    EXPECT_EQ(workspace.enrollment().invitations(), 1u);
    // Looks at the raw text because a parsed json object sorts its members and would hide their
    // order. This is a further create, answered from the same draft.
    const std::string text = shell.raw("create_workspace_invite").text();
    EXPECT_TRUE(text.starts_with(R"({"share_url":null,"code":")" + sent[0].code + R"(","invite_id":")"))
        << text;
    EXPECT_TRUE(shared["share_url"].is_null());
    EXPECT_EQ(shared["code"], sent[0].code);
    const std::string invite_id = shared["invite_id"];
    EXPECT_EQ(workspace.enrollment().invite_id(sent[0].code), invite_id);

    // Another id keeps the draft: the same code again, now with the share link.
    workspace.set("public_origin", "https://team.example");
    EXPECT_EQ(shell.call("clear_invite_share", {{"inviteId", invite_id + "0"}}), json(nullptr));
    const json again = shell.call("create_workspace_invite");
    EXPECT_EQ(again["invite_id"], invite_id);
    // The code stands behind the '#', in the fragment, which a browser does not send to the server
    // when it opens the link.
    EXPECT_EQ(again["share_url"], "https://team.example/#invite=" + sent[0].code);
    EXPECT_EQ(creates().back(), sent[0]);
    EXPECT_EQ(workspace.enrollment().invitations(), 1u);

    // The matching id empties it: a new code under a new key.
    EXPECT_EQ(shell.call("clear_invite_share", {{"inviteId", invite_id}}), json(nullptr));
    const json fresh = shell.call("create_workspace_invite");
    ASSERT_FALSE(fresh.contains("failure")) << fresh.dump();
    sent = creates();
    EXPECT_NE(sent.back().code, sent[0].code);
    EXPECT_NE(sent.back().key, sent[0].key);

    // A replacement drops the draft.
    ASSERT_TRUE(testing::succeeded(connect(shell)));
    ASSERT_TRUE(testing::succeeded(shell.call("create_workspace_invite")));
    const auto after = creates();
    // The list in sent was taken before the reconnect, so its last entry is the draft that the
    // replacement had to drop.
    EXPECT_NE(after.back().code, sent.back().code);
    EXPECT_NE(after.back().key, sent.back().key);

    const json listed = shell.call("list_workspace_invites");
    // Six creates were sent but only three drafts existed: the first, sent four times, the one
    // after the clear and the one after the reconnect. Resends add no invitation.
    ASSERT_EQ(listed["invites"].size(), 3u);
    EXPECT_EQ(listed["invites"][0]["state"], "active");
}

// Unlike a create, a revocation keeps no draft: revoking the same invitation twice sends two
// requests with different keys.
TEST_F(Invitations, ARevocationUsesANewKeyEachTimeAndAnswersTheList) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(connect(shell)));
    const json shared = shell.call("create_workspace_invite");
    const std::string invite_id = shared["invite_id"];
    const json revoked = shell.call("revoke_workspace_invite", {{"inviteId", invite_id}});
    // The revoke command answers with the updated list, so the caller can show the new state
    // without a second command.
    ASSERT_EQ(revoked["invites"].size(), 1u) << revoked.dump();
    EXPECT_EQ(revoked["invites"][0]["invite_id"], invite_id);
    EXPECT_EQ(revoked["invites"][0]["state"], "revoked");
    (void)shell.call("revoke_workspace_invite", {{"inviteId", invite_id}});
    std::vector<std::string> keys;
    for (const auto& request : service.requests())
        if (request.target.ends_with("/revoke")) keys.push_back(request.header("Idempotency-Key").value_or(""));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(shell.call("revoke_workspace_invite", {{"inviteId", "not-an-id"}}),
              json({{"failure", "Choose a valid invitation."}}));
}

}  // namespace
}  // namespace torvi::shell::enrollment_test
