// The workspace's invitations through the coordinator: listing, creating and
// revoking, with the reply checks that keep a share link and a revocation
// honest, against the fake workspace.
#include <gtest/gtest.h>

#include <string>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/enrollment.h"
#include "torvi_client/sentences.h"

namespace torvi_client::invites_test {
namespace {

using nlohmann::json;
using testing::numbered_uuid;
using torvi::testing::Reply;

// Both create and revoke use this key by default, and no test passes another, so a repeated call
// is a true repeat with the same key.
const std::string kKey = "3b0c2c1e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// Builds a well-formed code from one repeated character, so tests get distinct codes that are easy
// to recognise.
std::string code(char digit) {
    return std::string(enrollment::kInvitationCodePrefix) + std::string(64, digit);
}

// Runs each coordinator operation to its end and folds the result into one string: the JSON text
// or "ok" on success, the error's sentence on failure. Tests can then compare either outcome
// directly, but must parse only when they expect success.
class Invites : public ::testing::Test {
  protected:
    std::string create(const std::string& invitation, const std::string& key = kKey) {
        auto done = client.runtime.block_on(client.coordinator().create_invite(invitation, key));
        return done ? torvi::json::to_text(*done) : done.error().sentence();
    }
    std::string list() {
        auto done = client.runtime.block_on(client.coordinator().list_invites());
        return done ? torvi::json::to_text(*done) : done.error().sentence();
    }
    std::string revoke(const std::string& id, const std::string& key = kKey) {
        auto done = client.runtime.block_on(client.coordinator().revoke_invite(id, key));
        return done ? "ok" : done.error().sentence();
    }

    testing::WorkspaceClient client;
    // Refers into client, so it has to be declared after it; members are initialised in the order
    // of their declaration.
    torvi::testing::FakeEnrollment& fake = client.workspace.enrollment();
};

TEST_F(Invites, CreateSendsTheCodeUnderItsKeyAndOneInvitationResults) {
    const std::size_t before = client.service.requests().size();
    // The four codes are an incomplete prefix, a code one character short, one a character too
    // long, and a full-length code with the setup prefix.
    for (const std::string& malformed :
         {std::string("tvi_inv"), code('a').substr(0, 71), code('a') + "0",
          std::string(enrollment::kSetupCodePrefix) + std::string(64, 'a')})
        EXPECT_EQ(create(malformed), sentences::invitation_code_invalid) << malformed;
    // Malformed codes are refused locally, so the service receives no request for them.
    EXPECT_EQ(client.service.requests().size(), before);

    const json first = json::parse(create(code('a')));
    // The repeat uses the same code and key and must return the very same invitation, leaving a
    // single one at the service.
    EXPECT_EQ(json::parse(create(code('a'))), first);
    EXPECT_EQ(fake.invitations(), 1u);
    EXPECT_EQ(first["public_origin"], nullptr);
    EXPECT_EQ(fake.invite_id(code('a')), first["invite_id"].get<std::string>());

    const auto sent = client.service.requests().back();
    EXPECT_EQ(sent.target, client.workspace.path("invites"));
    EXPECT_EQ(sent.header("Idempotency-Key"), kKey);
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + client.workspace.token());
    EXPECT_EQ(json::parse(sent.body), json({{"code", code('a')}}));
}

TEST_F(Invites, APublicOriginMustBeTheNormalisedHttpsOrigin) {
    // An accepted origin is https with a lower-case host, no path or trailing slash, and no
    // default port. That is why 8443 may stay but 443 is refused. Nothing is corrected on the
    // client's side: an origin in another form fails the whole reply.
    const struct {
        json origin;
        bool accepted;
    } cases[] = {
        {"https://join.example.com", true},
        {"https://join.example.com:8443", true},
        {"http://127.0.0.1:8080", false},
        {"https://join.example.com/", false},
        {"https://Join.example.com", false},
        {"https://join.example.com:443", false},
        {"https://join.example.com/path", false},
        {"not an origin", false},
        {7, false},
    };
    char digit = '0';
    for (const auto& c : cases) {
        client.workspace.set("public_origin", c.origin);
        // Each case takes the next digit, from 0 to 8, so it creates a new invitation and cannot
        // be answered with an earlier one.
        const std::string outcome = create(code(digit++));
        // A refused outcome is a plain sentence, and json::parse would throw on it, so it is
        // parsed only for accepted origins.
        if (c.accepted)
            EXPECT_EQ(json::parse(outcome)["public_origin"], c.origin) << c.origin;
        else
            EXPECT_EQ(outcome, sentences::unsupported_data) << c.origin;
    }
}

TEST_F(Invites, ServiceRefusalsMapToTheirSentences) {
    // The last two digits run from 00 to 19, so i = 13 ends in "13". This makes twenty different
    // codes, and the next one exceeds the limit.
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(create(std::string(enrollment::kInvitationCodePrefix) +
                             std::string(62, 'a') + (i < 10 ? "0" : "1") + char('0' + i % 10)),
                  sentences::invite_limit_reached);
    EXPECT_EQ(create(code('f')), sentences::invite_limit_reached);

    // Rebuilds the loop's first code, the one ending in 00. The cut at 70 keeps the prefix and 62
    // letters, which assumes a prefix of eight characters.
    fake.set_state(code('a').substr(0, 70) + "00", "used");
    const std::string used = *fake.invite_id(code('a').substr(0, 70) + "00");
    EXPECT_EQ(revoke(used), sentences::invite_already_used);
    // The id is well formed but unknown, so the service, not the client, refuses it, and the
    // general sentence applies.
    EXPECT_EQ(revoke(numbered_uuid(404)), sentences::request_not_accepted);
}

TEST_F(Invites, RevokeChecksTheIdAndTheReply) {
    const std::string id = json::parse(create(code('a')))["invite_id"];
    const std::size_t before = client.service.requests().size();
    // An id must be a UUID before it becomes part of the request path. The one-character cut and
    // the relative path are both stopped before anything is sent.
    EXPECT_EQ(revoke(id.substr(1)), sentences::choose_invitation);
    EXPECT_EQ(revoke("../snapshot"), sentences::choose_invitation);
    EXPECT_EQ(client.service.requests().size(), before);

    // A braced id is a UUID too, and stays one encoded path segment.
    EXPECT_EQ(revoke("{" + id + "}"), "ok");
    const auto sent = client.service.requests().back();
    EXPECT_EQ(sent.target, client.workspace.path("invites/%7B" + id + "%7D/revoke"));
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("Idempotency-Key"), kKey);
    EXPECT_EQ(json::parse(list())["invites"][0]["state"], "revoked");

    const std::string other = json::parse(create(code('b')))["invite_id"];
    const std::string revoke_path = "invites/" + other + "/revoke";
    // All of these arrive with status 200, so only the check of the body can refuse them. The
    // reply must repeat the requested id exactly and state that it is revoked.
    const struct {
        const char* name;
        json body;
    } refused[] = {
        {"state used", {{"invite_id", other}, {"state", "used"}}},
        {"another id", {{"invite_id", id}, {"state", "revoked"}}},
        {"the id in another case", {{"invite_id", other}, {"state", "revoked"}}},
        {"no state", {{"invite_id", other}}},
    };
    for (const auto& r : refused) {
        json body = r.body;
        // This row's table entry holds the id unchanged. The upper-case form is derived here
        // because the id is known only at run time.
        if (std::string(r.name) == "the id in another case") {
            std::string upper = other;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            body["invite_id"] = upper;
        }
        client.workspace.fault("POST", revoke_path, Reply::json(200, body.dump()), 1);
        EXPECT_EQ(revoke(other), sentences::unsupported_data) << r.name;
    }
    // Written as text because a json object cannot hold the same key twice.
    client.workspace.fault(
        "POST", revoke_path,
        Reply::json(200, R"({"invite_id":")" + other + R"(","state":"revoked","state":"used"})"), 1);
    EXPECT_EQ(revoke(other), sentences::unsupported_data);
    // Each fault served one reply, so the same call now reaches the normal handling and succeeds.
    EXPECT_EQ(revoke(other), "ok");
}

TEST_F(Invites, TheListIsBoundedAndEveryRecordChecked) {
    create(code('a'));
    create(code('b'));
    const json listed = json::parse(list());
    ASSERT_EQ(listed["invites"].size(), 2u);
    EXPECT_EQ(listed["invites"][0]["state"], "active");
    const auto sent = client.service.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + client.workspace.token());

    // Every record carries an additional field, which lets the test below show that unknown fields
    // are accepted but not passed on.
    const auto record = [](int n, const char* state) {
        return json{{"invite_id", numbered_uuid(n)}, {"created_at", "c"}, {"expires_at", "e"},
                    {"state", state}, {"extra", n}};
    };
    json hundred = json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back(record(i, i % 2 ? "used" : "expired"));
    fake.override_list(hundred);
    // Exactly 100 records are still accepted; the list with 101 below is refused.
    EXPECT_EQ(json::parse(list())["invites"].size(), 100u);
    EXPECT_EQ(json::parse(list())["invites"][1].contains("extra"), false);

    json too_many = hundred;
    too_many.push_back(record(100, "active"));
    json pending = json::array({record(1, "active"), record(2, "pending")});
    json bad_id = json::array({record(1, "active")});
    bad_id[0]["invite_id"] = "invite-1";
    // In the second list the first record is valid and only the other has an unknown state, so one
    // bad record refuses the complete list instead of being left out.
    for (const json& invites : {too_many, pending, bad_id}) {
        fake.override_list(invites);
        EXPECT_EQ(list(), sentences::unsupported_data) << invites.dump().substr(0, 120);
    }

    // None of the three touches the connection status.
    const std::string status = client.coordinator().view()->connection;
    // The 401 yields the sentence for revoked access, yet the status read beforehand must stay the
    // same and nothing may be published.
    client.workspace.fault("GET", "invites", Reply::json(401, "{}"), 1);
    EXPECT_EQ(list(), sentences::access_revoked);
    EXPECT_EQ(client.coordinator().view()->connection, status);
    EXPECT_FALSE(client.published().has_value());
}

}  // namespace
}  // namespace torvi_client::invites_test
