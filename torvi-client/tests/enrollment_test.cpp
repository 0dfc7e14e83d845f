// The enrollment checks, the reading of enrollment replies, and the preview
// and redeem exchanges against the fake workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "torvi/crypto/sha256.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/enrollment.h"
#include "torvi_client/sentences.h"

namespace torvi_client::enrollment::enrollment_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::platform::HttpClient;
using torvi::platform::HttpRequest;
using torvi::platform::Task;
using torvi::testing::FakeService;
using torvi::testing::FakeWorkspace;
using torvi::testing::Reply;

// Sixty-four lower-case hex digits, the form is_secret accepts. The tests below shorten, lengthen
// or alter this value one character at a time to reach each refusal.
const std::string kSecret(64, 'a');
const std::string kInvitation = std::string(kInvitationCodePrefix) + kSecret;
const std::string kSetup = std::string(kSetupCodePrefix) + kSecret;
// Uses both the first and the last hex digit, at the full length of 64. Because it starts with a
// digit, kToken.substr(1) is still made of good characters and fails for its length of 63 alone.
const std::string kToken = std::string(32, '0') + std::string(32, 'f');

// Folds success and failure into one string, so that a table row can hold either "ok" or the exact
// sentence it expects.
std::string sentence(const std::expected<void, ClientError>& outcome) {
    return outcome ? "ok" : outcome.error().sentence();
}

TEST(EnrollmentCodes, PrefixesShareTheirStemAndDifferAfterIt) {
    for (std::string_view prefix : {kInvitationCodePrefix, kSetupCodePrefix}) {
        EXPECT_TRUE(prefix.ends_with('_')) << prefix;
        EXPECT_EQ(prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    }
    // If the setup prefix began with the invitation prefix, a test for the shorter one would also
    // match every setup code, and the two kinds could not be told apart by their start.
    EXPECT_FALSE(kSetupCodePrefix.starts_with(kInvitationCodePrefix));
    EXPECT_TRUE(is_secret(kSecret));
    // One digit short, one digit over, an upper-case digit, and the first letter past the hex
    // range. The last two keep the length at 64, so only the character can be the cause.
    EXPECT_FALSE(is_secret(std::string(63, 'a')));
    EXPECT_FALSE(is_secret(std::string(65, 'a')));
    EXPECT_FALSE(is_secret(std::string(63, 'a') + "A"));
    EXPECT_FALSE(is_secret(std::string(63, 'a') + "g"));
}

TEST(ValidateEnrollment, EachCheckInOrderWithItsSentence) {
    // The length and the prefix are right and only the last digit is upper-case, so the refusal
    // can come from nothing but the case of that digit.
    const std::string upper = std::string(kInvitationCodePrefix) + std::string(63, 'a') + "B";
    // 120 characters of two bytes each make 240 bytes. The table refuses this name but accepts 120
    // ASCII letters, which shows that the limit on a device name counts bytes and not characters.
    const std::string two_byte_name = [] {
        std::string name;
        for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // é
        return name;
    }();
    // The length has to fit the prefix: a setup code is 10 + 64 = 74 characters, so 73 and 75 are
    // refused, and so is the setup prefix with 62 digits, 72 in all. The row with code "x", an
    // empty name and token "y" is wrong in several members and gets the sentence for the code,
    // since that is checked first. An invitation refuses a workspace name by its presence, so even
    // an empty one counts.
    const struct {
        const char* name;
        EnrollmentRequest request;
        std::string_view expected;
    } cases[] = {
        {"an invitation", {kInvitation, "Laptop", kToken, std::nullopt}, "ok"},
        {"a setup code", {kSetup, "Laptop", kToken, "Team"}, "ok"},
        {"one upper-case digit", {upper, "Laptop", kToken, std::nullopt}, sentences::enter_code},
        {"setup of 73", {kSetup.substr(0, 73), "Laptop", kToken, "Team"}, sentences::enter_code},
        {"setup of 75", {kSetup + "a", "Laptop", kToken, "Team"}, sentences::enter_code},
        {"9 characters", {"tvi_inv_a", "Laptop", kToken, std::nullopt}, sentences::enter_code},
        {"setup prefix at 72", {std::string(kSetupCodePrefix) + std::string(62, 'a'), "Laptop",
                                kToken, "Team"}, sentences::enter_code},
        {"no prefix", {std::string(72, 'a'), "Laptop", kToken, std::nullopt},
         sentences::enter_code},
        {"a bad code before a bad token", {"x", "", "y", "Team"}, sentences::enter_code},
        {"a token of 63", {kInvitation, "Laptop", kToken.substr(1), std::nullopt},
         sentences::pending_token_invalid},
        {"a token in upper case", {kInvitation, "Laptop", std::string(64, 'F'), std::nullopt},
         sentences::pending_token_invalid},
        {"120 two-byte characters", {kInvitation, two_byte_name, kToken, std::nullopt},
         sentences::device_name_invalid},
        {"120 ASCII letters", {kInvitation, std::string(120, 'x'), kToken, std::nullopt}, "ok"},
        {"121 ASCII letters", {kInvitation, std::string(121, 'x'), kToken, std::nullopt},
         sentences::device_name_invalid},
        {"three spaces", {kInvitation, "   ", kToken, std::nullopt},
         sentences::device_name_invalid},
        {"only a no-break space", {kInvitation, "\xC2\xA0", kToken, std::nullopt},
         sentences::device_name_invalid},
        {"a tab", {kInvitation, "Lap\ttop", kToken, std::nullopt},
         sentences::device_name_invalid},
        {"U+0085", {kInvitation, "Lap\xC2\x85top", kToken, std::nullopt},
         sentences::device_name_invalid},
        {"an invitation with a name", {kInvitation, "Laptop", kToken, "Team"},
         sentences::invitation_selects_workspace},
        {"an invitation with an empty name", {kInvitation, "Laptop", kToken, ""},
         sentences::invitation_selects_workspace},
        {"a setup code without a name", {kSetup, "Laptop", kToken, std::nullopt},
         sentences::workspace_name_invalid},
        {"a setup code with a blank name", {kSetup, "Laptop", kToken, " \t "},
         sentences::workspace_name_invalid},
        {"a setup code with a long name", {kSetup, "Laptop", kToken, std::string(121, 'w')},
         sentences::workspace_name_invalid},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the row's name says
    // which failed.
    for (const auto& c : cases)
        EXPECT_EQ(sentence(validate_enrollment(c.request)), c.expected) << c.name;
}

TEST(EnrollmentRecords, RequestsAreStrictAndRepliesSkipUndeclaredMembers) {
    // A workspace name that is not set is left out of the request altogether. The reply record
    // further down differs: it writes its unset member as null.
    EXPECT_EQ(torvi::json::to_text(EnrollmentRequest{kInvitation, "Laptop", kToken, std::nullopt}),
              R"({"code":")" + kInvitation + R"(","device_name":"Laptop","device_token":")" +
                  kToken + R"("})");
    // The three members are all readable, so the undeclared fourth one is what makes the request
    // fail to read.
    EXPECT_FALSE(torvi::json::read_text<EnrollmentRequest>(
                     R"({"code":"c","device_name":"d","device_token":"t","extra":1})")
                     .has_value());

    // Parsing is expected to succeed for each text, the unreadable ones included. A refusal below
    // therefore comes from read_reply and not from broken JSON.
    const auto reply = [](std::string_view text) {
        auto value = torvi::json::parse(text);
        EXPECT_TRUE(value.has_value()) << text;
        return read_reply<InviteMetadata>(*value);
    };
    // Covers two rules at once: the undeclared object is skipped, and the absent public_origin
    // reads as nullopt without an error.
    const auto metadata = reply(R"({"invite_id":"i","expires_at":"e","extra":{"x":1}})");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(*metadata, (InviteMetadata{"i", "e", std::nullopt}));
    EXPECT_EQ(torvi::json::to_text(*metadata), R"({"invite_id":"i","expires_at":"e","public_origin":null})");
    // An explicit null means the same as leaving the member out.
    EXPECT_EQ(reply(R"({"invite_id":"i","expires_at":"e","public_origin":null})")->public_origin,
              std::nullopt);
    // A repeated name is refused even when it is the undeclared "extra", which would be skipped if
    // it came once. The other texts lack a required member, hold a number where text belongs, or
    // are not an object at all.
    for (const char* unreadable : {
             R"({"invite_id":"i","expires_at":"e","invite_id":"i"})",
             R"({"invite_id":"i","expires_at":"e","extra":1,"extra":2})",
             R"({"invite_id":"i"})",
             R"({"invite_id":7,"expires_at":"e"})",
             R"(["i","e",null])",
             R"("text")",
         })
        EXPECT_EQ(reply(unreadable), std::unexpected(ClientError(sentences::unsupported_data)))
            << unreadable;
}

class Exchanges : public ::testing::Test {
  protected:
    // The reply of POST path read by `enrollment_response`: "value TEXT" or the sentence.
    std::string read(const std::string& path) {
        // The client and the URL are passed as parameters because a coroutine keeps its parameters
        // in its own frame. Captures would stay in the closure object, and the coroutine would
        // depend on that object outliving it.
        return runtime.block_on([](HttpClient c, std::string url) -> Task<std::string> {
            HttpRequest request;
            request.method = "POST";
            request.url = std::move(url);
            auto reply = co_await c.send(std::move(request));
            // A send that fails gets its own text, which no row of the table expects, so it cannot
            // pass for a sentence chosen by enrollment_response.
            if (!reply) co_return "no reply";
            auto value = co_await enrollment_response(std::move(*reply));
            // The "value " prefix keeps a body that was read apart from an error sentence, even if
            // the body were itself a piece of text.
            co_return value ? "value " + torvi::json::dump(*value) : value.error().sentence();
        }(client(), service.origin() + path));
    }

    // Starts from the settings of http_client() and changes only the total timeout. It aborts on
    // failure because gtest's ASSERT macros need a function that returns void.
    static HttpClient client(std::chrono::milliseconds total = 15s) {
        auto settings = http_client();
        settings.total_timeout = total;
        auto made = HttpClient::create(settings);
        if (!made) std::abort();
        return std::move(*made);
    }

    // Each call makes a new client, so nothing is carried from one exchange to the next on this
    // side. The slash added to the origin has to be accepted by create.
    EnrollmentClient enrollment(std::chrono::milliseconds total = 15s) {
        auto settings = http_client();
        settings.total_timeout = total;
        auto made = EnrollmentClient::create(service.origin() + "/", settings);
        if (!made) std::abort();
        return std::move(*made);
    }

    // Gives the metadata as JSON text or the error sentence. Callers that parse the result rely on
    // success: json::parse throws on a plain sentence, which fails the test.
    std::string preview(const std::string& code) {
        auto done = runtime.block_on(enrollment().preview(code));
        return done ? torvi::json::to_text(*done) : done.error().sentence();
    }

    // The timeout is a parameter so that the test of a reply that never comes can give up after
    // one second and not fifteen.
    std::string redeem(const EnrollmentRequest& request,
                       std::chrono::milliseconds total = 15s) {
        auto done = runtime.block_on(enrollment(total).redeem(request));
        return done ? torvi::json::to_text(*done) : done.error().sentence();
    }

    // The requests the fake received that were not its own test routes.
    std::vector<json> requests() {
        HttpRequest request;
        request.url = service.origin() + "/_fake/state";
        // The fake is asked over HTTP for what it received. If the send fails, "null" is parsed,
        // and turning its missing list into a vector throws, so a failure cannot look like an
        // empty list of requests.
        const std::string body = runtime.block_on([](HttpClient c, HttpRequest r) -> Task<std::string> {
            auto reply = co_await c.send(std::move(r));
            if (!reply) co_return "null";
            co_return (co_await reply->read_body(1 << 20)).bytes;
        }(client(), std::move(request)));
        return json::parse(body)["requests"].get<std::vector<json>>();
    }

    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    FakeService service;
    // Built from service, so it must stay declared after it: members are constructed in the order
    // of declaration and destroyed in the reverse order.
    FakeWorkspace workspace{service};
};

TEST_F(Exchanges, StatusAndErrorCodeDecideTheSentence) {
    // A JSON 0 followed by spaces, 65,536 bytes in all. Trailing spaces are valid JSON, so when
    // one more is added the text still parses, and only its size can be the reason for refusing
    // it.
    const std::string at_limit = "0" + std::string(kEnrollmentResponseLimit - 1, ' ');
    // The body is two bytes but announces 70,000. The expected sentence is the one for unsupported
    // data; a client that waited for the rest would meet the closed connection and report the
    // service unreachable, as the row cut short does.
    Reply declared = Reply::json(200, "{}");
    declared.declared_length = 70'000;  // a client that read on would find the connection gone
    declared.close_connection = true;
    Reply html = Reply::json(502, "<html><body>Bad gateway</body></html>");
    html.headers = {{"Content-Type", "text/html"}};
    Reply broken = Reply::json(200, R"({"workspace_id":"x"})");
    // The client gets only the first four bytes of the body. Although the status is 200, this
    // counts as a lost connection and not as bad data.
    broken.close_after_body_bytes = 4;

    // A code the client knows decides first, even on a 503. A top-level "code" hides /error/code
    // by being there at all, so 7 or null leads to the general sentence for the status. Without a
    // known code the status decides: 401, 403 and 410 have their own sentences and need no
    // readable body. The redirect is not followed, and a 201 is read like a 200.
    const struct {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"409 limit at code", Reply::json(409, R"({"code":"invite_limit_reached"})"),
         std::string(sentences::invite_limit_reached)},
        {"409 used at /error/code", Reply::json(409, R"({"error":{"code":"invite_already_used"}})"),
         std::string(sentences::invite_already_used)},
        {"a numeric code wins over /error/code",
         Reply::json(409, R"({"code":7,"error":{"code":"invite_already_used"}})"),
         std::string(sentences::request_not_accepted)},
        {"a null code wins too", Reply::json(400, R"({"code":null,"error":{"code":"invite_limit_reached"}})"),
         std::string(sentences::request_not_accepted)},
        {"a known code on a 5xx", Reply::json(503, R"({"code":"invite_already_used"})"),
         std::string(sentences::invite_already_used)},
        {"502 HTML", html, std::string(sentences::unsupported_data)},
        {"503 unknown code", Reply::json(503, R"({"code":"maintenance"})"),
         std::string(sentences::service_unreachable)},
        {"400 unknown code", Reply::json(400, R"({"code":"bad"})"),
         std::string(sentences::request_not_accepted)},
        {"404 without a code", Reply::json(404, "[]"), std::string(sentences::request_not_accepted)},
        {"410", Reply::json(410, "not json"), std::string(sentences::code_unavailable)},
        {"401", Reply::json(401, "not json"), std::string(sentences::access_revoked)},
        {"403", Reply::json(403, "{}"), std::string(sentences::access_revoked)},
        {"302", Reply::redirect(302, "https://elsewhere.example/"),
         std::string(sentences::unsupported_data)},
        {"an empty 200", Reply::json(200, ""), std::string(sentences::unsupported_data)},
        {"a 201 value", Reply::json(201, R"({"a":1,"a":2})"), R"(value {"a":1,"a":2})"},
        {"65,536 bytes", Reply::json(200, at_limit), "value 0"},
        {"65,537 bytes", Reply::json(200, at_limit + " "), std::string(sentences::unsupported_data)},
        {"a declared 70,000", declared, std::string(sentences::unsupported_data)},
        {"a body cut short", broken, std::string(sentences::service_unreachable)},
    };
    // Each reply gets its own path, /reply/0, /reply/1 and so on, so no row can be answered by the
    // route of another.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/reply/" + std::to_string(n++);
        service.route("POST", path, c.reply);
        EXPECT_EQ(read(path), c.expected) << c.name;
    }
}

TEST_F(Exchanges, PreviewChecksTheInvitationAndSendsNoAuthorization) {
    // One code for each part: the first stays good, the second becomes used, the third revoked,
    // and the fourth serves the altered replies at the end.
    const auto codes = workspace.enrollment().add_invitations(4);
    const json shown = json::parse(preview(codes[0]));
    EXPECT_EQ(shown["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(shown["role"], "member");
    // Well formed but never issued. It gets the same sentence as the revoked code below, so the
    // user is not told which of the two it was.
    EXPECT_EQ(preview(std::string(kInvitationCodePrefix) + std::string(64, 'c')),
              sentences::code_unavailable);
    workspace.enrollment().set_state(codes[1], "used");
    EXPECT_EQ(preview(codes[1]), sentences::invite_already_used);
    workspace.enrollment().set_state(codes[2], "revoked");
    EXPECT_EQ(preview(codes[2]), sentences::code_unavailable);

    // The count is taken before the two bad codes and compared after them, which proves that they
    // are refused without a request. The trailing space shows that the code is not trimmed first.
    const std::size_t sent = service.requests().size();
    EXPECT_EQ(preview(kSetup), sentences::enter_invitation);
    EXPECT_EQ(preview(codes[3] + " "), sentences::enter_invitation);
    EXPECT_EQ(service.requests().size(), sent);

    workspace.enrollment().override_reply("preview", "extra", json{{"nested", true}});
    EXPECT_EQ(json::parse(preview(codes[3]))["workspace_id"], workspace.workspace_id());
    // Each row spoils one member of an otherwise good reply. The role "owner" is refused here
    // although redeeming a setup code returns it, and the first time is refused for lacking a
    // zone.
    const struct {
        const char* member;
        json value;
    } refused[] = {
        {"role", "owner"}, {"workspace_id", "not-a-uuid"}, {"workspace_name", " "},
        {"workspace_name", std::string(121, 'w')}, {"workspace_name", "a\nb"},
        {"expires_at", "2026-01-01T00:00:00"}, {"expires_at", 7},
    };
    for (const auto& r : refused) {
        workspace.enrollment().override_reply("preview", r.member, r.value);
        EXPECT_EQ(preview(codes[3]), sentences::unsupported_data) << r.member << " " << r.value;
        // The override is withdrawn before the next row, so that each refusal has a single cause.
        workspace.enrollment().override_reply("preview", r.member, std::nullopt);
    }

    for (const json& request : requests()) {
        EXPECT_EQ(request["target"], "/v1/enrollment/preview");
        EXPECT_EQ(request["authorization"], false);
    }
}

TEST_F(Exchanges, RedeemChecksTheResultAndRetriesRecoverTheSameDevice) {
    const auto codes = workspace.enrollment().add_invitations(1);
    const auto setups = workspace.enrollment().add_setup_codes(1);
    const EnrollmentRequest joining{codes[0], "Laptop", kToken, std::nullopt};
    const EnrollmentRequest founding{setups[0], "Desk", kToken, "New team"};

    // Refused by the local checks, so the fake has received nothing when the next line looks.
    EXPECT_EQ(redeem({codes[0], "Laptop", kToken, "Team"}),
              sentences::invitation_selects_workspace);
    EXPECT_TRUE(service.requests().empty());

    // The reply is lost after the service enrolled the device.
    workspace.enrollment().shape_redeem([](Reply& reply) { reply.hold = "never"; });
    // The service has already acted when the client gives up, so the outcome is unknown to the
    // client. The sentence says the connection is unconfirmed and does not claim that the
    // enrollment failed.
    EXPECT_EQ(redeem(joining, 1s), sentences::connection_unconfirmed);
    workspace.enrollment().shape_redeem({});
    // The same code and token are sent again, as a user would after the lost reply, and the
    // service answers with the device it already enrolled.
    const json member = json::parse(redeem(joining));
    EXPECT_EQ(member["role"], "member");
    EXPECT_EQ(member["workspace_id"], workspace.workspace_id());
    // The code and the token identify the retry. A different device name changes nothing, and the
    // whole earlier result comes back.
    EXPECT_EQ(json::parse(redeem({codes[0], "Other name", kToken, std::nullopt})), member);
    // The fake counts effects under the hash of the token. Three redeems have been sent by now,
    // and the count of 1 shows that only one of them enrolled a device.
    const std::string effect = "redeem:" + torvi::crypto::sha256_hex(kToken);
    EXPECT_EQ(workspace.enrollment().effects(effect), 1u);
    // The same invitation with another token is a different device, not a retry, so the code
    // counts as used.
    EXPECT_EQ(redeem({codes[0], "Laptop", std::string(64, '1'), std::nullopt}),
              sentences::invite_already_used);

    const json owner = json::parse(redeem(founding));
    EXPECT_EQ(owner["role"], "owner");
    EXPECT_EQ(owner["workspace_name"], "New team");
    // A setup code founds a workspace of its own, so the id must differ from the one the
    // invitation joins.
    EXPECT_NE(owner["workspace_id"], workspace.workspace_id());

    workspace.enrollment().override_reply("redeem", "unknown", json::array({1, 2}));
    EXPECT_EQ(json::parse(redeem(founding))["role"], "owner");
    const struct {
        const char* member;
        json value;
    } refused[] = {
        {"role", "admin"}, {"workspace_name", ""}, {"workspace_name", std::string(121, 'w')},
        {"user_id", "user-1"}, {"device_id", nullptr}, {"expires_at", 1},
    };
    // The same setup code can be redeemed on every pass because the token stays the same, so each
    // call recovers the first result and only the altered member can cause the refusal.
    for (const auto& r : refused) {
        workspace.enrollment().override_reply("redeem", r.member, r.value);
        EXPECT_EQ(redeem(founding), sentences::unsupported_data) << r.member << " " << r.value;
        workspace.enrollment().override_reply("redeem", r.member, std::nullopt);
    }
    EXPECT_EQ(redeem({std::string(kSetupCodePrefix) + std::string(64, '9'), "Desk", kToken,
                      "Team"}),
              sentences::code_unavailable);

    for (const json& request : requests()) EXPECT_EQ(request["authorization"], false);
    // The first request on record is the joining one whose reply was lost. The invitation with a
    // workspace name, tried before it, never left the client.
    EXPECT_EQ(requests().front()["body"], json::parse(torvi::json::to_text(joining)));
}

TEST_F(Exchanges, TheOriginIsCheckedBeforeAnyClientIsBuilt) {
    // A well-formed URL with a scheme that is not accepted and a text that is no URL get different
    // sentences.
    EXPECT_EQ(EnrollmentClient::create("ftp://example.com").error().sentence(),
              sentences::origin_not_allowed);
    EXPECT_EQ(EnrollmentClient::create("not a url").error().sentence(),
              sentences::invalid_service_url);
    // The origin is kept in normal form: the host in lower case and no slash at the end.
    EXPECT_EQ(EnrollmentClient::create("https://Example.COM/").value().origin(),
              "https://example.com");
    // The origin is good this time, so the failure comes from making the HTTP client with an
    // unreadable root certificate. It comes back as an error value with the sentence for an
    // unreachable service.
    auto settings = http_client();
    settings.tls.extra_roots_pem = {"no certificate here"};
    EXPECT_EQ(EnrollmentClient::create("https://example.com", settings).error().sentence(),
              sentences::service_unreachable);
}

}  // namespace
}  // namespace torvi_client::enrollment::enrollment_test
