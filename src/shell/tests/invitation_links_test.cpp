// The invitation inbox on the recording handle: the link check rule by rule, queueing,
// dismissing, the joining mark, the ready mark set by restore, and the code kept out of every
// event and reply.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/invitation_links/inbox.h"
#include "torvi/shell/invitation_links/link_check.h"
#include "torvi/shell/invitation_links/links.h"
#include "torvi/shell/startup.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/uuid/uuid.h"

namespace torvi::shell::invitation_links::invitation_links_test {
namespace {

using nlohmann::json;
using platform::CommandResult;

// Sixty-four lower-case hex digits, the one length the check accepts. Later cases cut it to 63 or
// stretch it to 65 to reach the code rule, so a change of length here would turn those cases
// around.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A second code of the same shape. It tells apart two invitations from one origin, and
// expect_no_code_anywhere searches for it as well as for kDigits.
const std::string kOtherDigits = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// These four sentences are compared word for word with notices and failure replies, so a change of
// wording in the inbox has to be made here too.
const std::string kRefused =
    "This invitation link is incomplete or unsupported. Ask the workspace owner for a new link.";
const std::string kQueueFull = "Finish reviewing an invitation before opening another link.";
const std::string kNotOpen = "This invitation is no longer open. Open its link again.";
const std::string kJoining = "Wait for this join to finish before closing the invitation.";

std::string link(const std::string& server, const std::string& digits = kDigits) {
    return "torvi://join?server=" + server + "#invite=tvi_inv_" + digits;
}

// A valid link of exactly `size` bytes: the service host grows by labels of at most 63.
std::string link_of_size(std::size_t size) {
    // The bytes left for the host once the fixed parts are counted. With kDigits those parts take
    // 116 bytes, so 2,048 leaves 1,932: thirty labels of 63 with their dots use 1,920, and the
    // last label gets 12. A size below the fixed parts would wrap this unsigned difference.
    std::size_t left = size - link("https://.example").size();
    std::string host;
    // A DNS label holds at most 63 bytes. The loop stops once the rest fits into one label, which
    // the return below puts directly before ".example".
    while (left > 63) {
        // Never leave an empty last label.
        const std::size_t label = left == 64 ? 62 : 63;
        // Each round uses up the label and its dot. With 64 left, a label of 63 would leave
        // nothing and give "..example", while 62 leaves one byte for the last label.
        host += std::string(label, 'a') + '.';
        left -= label + 1;
    }
    return link("https://" + host + std::string(left, 'a') + ".example");
}

// The table follows the order in which the rules apply: length, control, parse, scheme, host,
// credentials, path, query, server, code. The refusal names a single rule, so a link that breaks
// two shows which comes first: 2,049 bytes with the scheme https is refused for its length.
TEST(InvitationLinkCheck, NamesTheFirstRuleThatRefusesALink) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<LinkRule> refused;  // none: accepted
    };
    const std::string good = link("https://example.com");
    // Raw controls are refused before parsing, since URL parsers commonly drop tabs and line
    // feeds. C2 85 is the UTF-8 form of U+0085, so controls beyond ASCII count too. Encoded ones
    // such as %0A are printable in the link and fail only later, once decoded, under the server
    // rule. "%30" would decode to the first digit of kDigits, so its refusal shows that the code
    // has to be written out literally.
    const Case cases[] = {
        {"a plain link", good, std::nullopt},
        {"a path of one slash", "torvi://join/?server=https://example.com#invite=tvi_inv_" + kDigits,
         std::nullopt},
        {"a scheme in capitals", "TORVI://join?server=https://example.com#invite=tvi_inv_" + kDigits,
         std::nullopt},
        {"a service port", link("https://example.com:8443"), std::nullopt},
        {"2,048 bytes", link_of_size(2048), std::nullopt},
        {"2,049 bytes", link_of_size(2049), LinkRule::length},
        {"2,049 bytes with a wrong scheme too", "https" + link_of_size(2049).substr(5),
         LinkRule::length},
        {"a raw line feed in the server value",
         "torvi://join?server=https://exam\nple.com#invite=tvi_inv_" + kDigits, LinkRule::control},
        {"a raw tab at the end", good + "\t", LinkRule::control},
        {"a raw line feed at the start", "\n" + good, LinkRule::control},
        {"a C1 control in the fragment", good + "\xC2\x85", LinkRule::control},
        {"not a URL", "join me", LinkRule::parse},
        {"an empty text", "", LinkRule::parse},
        {"an unclosed IPv6 host", "torvi://[::1?server=https://example.com", LinkRule::parse},
        {"another scheme", "https://join?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::scheme},
        {"no host", "torvi:join?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::host},
        {"an upper-case join", "torvi://JOIN?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::host},
        {"another host", "torvi://join.example?server=https://example.com#invite=tvi_inv_" +
                             kDigits,
         LinkRule::host},
        {"a port on join", "torvi://join:443?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::credentials},
        {"a user name on join",
         "torvi://owner@join?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::credentials},
        {"a password on join", "torvi://:pw@join?server=https://example.com#invite=tvi_inv_" +
                                   kDigits,
         LinkRule::credentials},
        {"a path /x", "torvi://join/x?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::path},
        {"a path //", "torvi://join//?server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::path},
        {"no query", "torvi://join#invite=tvi_inv_" + kDigits, LinkRule::query},
        {"a second pair", link("https://example.com&x=1"), LinkRule::query},
        {"server twice", link("https://example.com&server=https://example.com"), LinkRule::query},
        {"another name", "torvi://join?Server=https://example.com#invite=tvi_inv_" + kDigits,
         LinkRule::query},
        {"a percent-encoded line feed in the server value", link("https://example.com%0A"),
         LinkRule::server},
        {"a percent-encoded tab before the server value", link("%09https://example.com"),
         LinkRule::server},
        {"a plus read as a trailing space", link("https://example.com+"), LinkRule::server},
        {"a trailing slash", link("https://example.com/"), LinkRule::server},
        {"an upper-case host letter", link("https://Example.com"), LinkRule::server},
        {"the default port written out", link("https://example.com:443"), LinkRule::server},
        {"a path on the service", link("https://example.com/team"), LinkRule::server},
        {"http on loopback", link("http://127.0.0.1:8080"), LinkRule::server},
        {"http on localhost", link("http://localhost"), LinkRule::server},
        {"not an origin", link("example.com"), LinkRule::server},
        {"an empty value", link(""), LinkRule::server},
        {"no fragment", "torvi://join?server=https://example.com", LinkRule::code},
        {"an empty fragment", "torvi://join?server=https://example.com#", LinkRule::code},
        {"63 digits", link("https://example.com", kDigits.substr(1)), LinkRule::code},
        {"65 digits", link("https://example.com", kDigits + "0"), LinkRule::code},
        {"one upper-case digit", link("https://example.com", "A" + kDigits.substr(1)),
         LinkRule::code},
        {"a wrong prefix", "torvi://join?server=https://example.com#invite=tvi_setup_" + kDigits,
         LinkRule::code},
        {"another fragment name", "torvi://join?server=https://example.com#code=tvi_inv_" + kDigits,
         LinkRule::code},
        {"a percent-encoded digit", link("https://example.com", "%30" + kDigits.substr(1)),
         LinkRule::code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_link(c.text);
        // A case without a rule has to be accepted. The result is asserted before it is read, and
        // a failed assertion ends the whole test, not just this case.
        if (!c.refused) {
            ASSERT_TRUE(checked) << static_cast<int>(checked.error());
            // The code handed on keeps its "tvi_inv_" prefix; the digits alone would not match.
            EXPECT_EQ(checked->code, "tvi_inv_" + kDigits);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.refused);
        }
    }
    // Proves the helper exact. If it were one byte short, the 2,048 and 2,049 cases would no
    // longer stand on the two sides of the limit.
    EXPECT_EQ(link_of_size(2048).size(), 2048u);
    EXPECT_EQ(check_link(good)->server_url, "https://example.com");
    // A port other than the default stays in the origin. Writing out :443 is refused in the table
    // above, because the canonical form of an https origin leaves it out.
    EXPECT_EQ(check_link(link("https://example.com:8443"))->server_url, "https://example.com:8443");
}

// The server value is decoded before it is compared with its canonical form, so a value escaped
// byte for byte gives the same origin as the plain one.
TEST(InvitationLinkCheck, DecodesAServerValueGivenEntirelyPercentEncoded) {
    const auto checked = check_link(link("%68%74%74%70%73%3A%2F%2F%65%78%61%6D%70%6C%65%2E%63%6F%6D"));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->server_url, "https://example.com");
    // An international host is canonical only in its ASCII form.
    EXPECT_EQ(check_link(link("https://xn--bcher-kva.example"))->server_url,
              "https://xn--bcher-kva.example");
    // %C3%BC decodes to the UTF-8 letter ü. The decoded host differs from its canonical xn-- form,
    // so it is refused and not silently converted.
    EXPECT_EQ(check_link(link("https://b%C3%BCcher.example")).error(), LinkRule::server);
}

// Drives the inbox through the same dispatch for each command and keeps the replies, while the app
// handle records events and log entries. A test can thus compare what was pushed to the page with
// what the page would get by asking.
class InboxCommands : public ::testing::Test {
  protected:
    // Declared before the app, which is built from it. Members are destroyed in reverse order, so
    // the fixture lets go of the app before the runtime ends.
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    std::shared_ptr<shell::testing::RecordingApp> app =
        std::make_shared<shell::testing::RecordingApp>(runtime);

    // Gives each test its own state on a fresh temporary directory, so no queue or mark carries
    // over from one test to the next.
    void SetUp() override { app->set_state(std::make_shared<DesktopState>(directory.path())); }

    // Runs one command to its end and folds both outcomes into one string: the value's text as it
    // is, or the failure's sentence after "failure: ". The reply is kept for
    // expect_no_code_anywhere, so a command sent some other way would escape that search.
    std::string call(const std::string& name, const std::string& arguments) {
        const CommandResult result =
            runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments}));
        const std::string text = result.kind() == CommandResult::Kind::value ? result.text()
                                                                             : "failure: " +
                                                                                   result.text();
        replies.push_back(text);
        return text;
    }

    // A failure reply is not JSON, so parsing it throws and the test fails here instead of
    // comparing a wrong view.
    json view() { return json::parse(call("pending_invitation", "{}")); }

    // Parses the recorded events in the order they were emitted. It also checks the event name, so
    // an event under another name fails whichever test calls this.
    std::vector<json> emitted() const {
        std::vector<json> views;
        for (const auto& event : app->events()) {
            EXPECT_EQ(event.name, "torvi://invitation");
            views.push_back(json::parse(event.json));
        }
        return views;
    }

    // Needs an invitation in front. With an empty queue the value is null, and converting null to
    // a string throws.
    std::string front_id() { return view()["invitation"]["request_id"]; }

    // Neither the digits nor the link ever reach the page.
    void expect_no_code_anywhere() {
        // Searches the raw text and not single fields, so a leak under an unexpected key is found
        // too. It sees only what has been recorded so far, which is why the tests call it last.
        for (const auto& event : app->events()) {
            EXPECT_EQ(event.json.find(kDigits), std::string::npos) << event.json;
            EXPECT_EQ(event.json.find(kOtherDigits), std::string::npos) << event.json;
            EXPECT_EQ(event.json.find("tvi_inv_"), std::string::npos) << event.json;
        }
        // The replies include those of view() and front_id(), since both go through call().
        for (const auto& reply : replies) {
            EXPECT_EQ(reply.find(kDigits), std::string::npos) << reply;
            EXPECT_EQ(reply.find(kOtherDigits), std::string::npos) << reply;
        }
    }

    // Filled by call() and never cleared within a test.
    std::vector<std::string> replies;
};

// The steps build on one another: each stages one link on the queue the earlier ones left, so
// their order is part of the test.
TEST_F(InboxCommands, QueuesLinksInOrderDropsDuplicatesAndCapsTheQueue) {
    struct Step {
        const char* name;
        std::string text;
        std::string front;  // the front's server_url, empty for none
        // Counts the invitations behind the front and not the front itself, so a single open
        // invitation gives 0 and a full queue of four gives 3.
        unsigned queued;
        // The notice standing after the step, which may come from an earlier one: staging a
        // duplicate leaves the old notice in place.
        std::optional<std::string> notice;
    };
    // Origin and code together make an invitation distinct: the same code at b.example and another
    // code at a.example both join the queue. The fifth distinct link is dropped with a notice,
    // while the four already held stay as they are.
    const Step steps[] = {
        {"a refused link", link("https://a.example/"), "", 0, kRefused},
        {"a valid link after a refused one clears the notice", link("https://a.example"),
         "https://a.example", 0, std::nullopt},
        {"a second refusal keeps the queue", "torvi://join", "https://a.example", 0, kRefused},
        {"the same link again: queued once, notice unchanged", link("https://a.example"),
         "https://a.example", 0, kRefused},
        {"the same code under another origin", link("https://b.example"), "https://a.example", 1,
         std::nullopt},
        {"another code under the first origin", link("https://a.example", kOtherDigits),
         "https://a.example", 2, std::nullopt},
        {"a fourth", link("https://c.example"), "https://a.example", 3, std::nullopt},
        {"a fifth distinct link", link("https://d.example"), "https://a.example", 3, kQueueFull},
        {"a queued one again while full changes nothing", link("https://b.example"),
         "https://a.example", 3, kQueueFull},
    };
    std::size_t round = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        stage(*app, step.text);
        ++round;
        const auto views = emitted();
        // Staging a link emits one event and logs one "present", also when the link is refused,
        // repeated or too many. The view() calls below add neither, so both counts stay equal to
        // the round.
        ASSERT_EQ(views.size(), round);
        ASSERT_EQ(app->log().size(), round);
        EXPECT_EQ(app->log().back(), "present");
        const json& shown = views.back();
        // The event carries the full view, the same as a page would get by asking for it at this
        // moment.
        EXPECT_EQ(shown, view());
        if (step.front.empty()) {
            EXPECT_TRUE(shown["invitation"].is_null());
        } else {
            EXPECT_EQ(shown["invitation"]["server_url"], step.front);
        }
        EXPECT_EQ(shown["queued"], step.queued);
        EXPECT_EQ(shown["ready"], false);
        EXPECT_EQ(shown["notice"], step.notice ? json(*step.notice) : json(nullptr));
    }

    // Request ids: new version-4 UUIDs in canonical text, one per queued invitation.
    std::set<std::string> ids;
    std::vector<std::string> origins;
    // Takes the four invitations from the front one by one. A successful dismissal moves the next
    // into its place, so the origins come out in the order they were staged.
    for (int i = 0; i < 4; ++i) {
        const std::string id = front_id();
        const auto parsed = uuid::parse(id);
        ASSERT_TRUE(parsed);
        // Parsing and writing back has to give the same text, which an id in another spelling
        // would not survive.
        EXPECT_EQ(uuid::to_text(*parsed), id);
        // In the 8-4-4-4-12 form, index 14 is the first character of the third group, where a UUID
        // holds its version.
        EXPECT_EQ(id[14], '4');
        ids.insert(id);
        origins.push_back(view()["invitation"]["server_url"]);
        EXPECT_EQ(call("dismiss_invitation", json{{"requestId", id}}.dump()), "null");
    }
    EXPECT_EQ(ids.size(), 4u);
    // d.example is missing: the link that met the full queue was not kept for later.
    EXPECT_EQ(origins, (std::vector<std::string>{"https://a.example", "https://b.example",
                                                 "https://a.example", "https://c.example"}));
    // Dismissing also cleared the queue-full notice, so nothing is left over once the queue is
    // empty.
    EXPECT_EQ(view(), json::parse(R"({"invitation":null,"ready":false,"queued":0,"notice":null})"));
    expect_no_code_anywhere();
}

// Compares serialized text because nlohmann::json sorts object keys when it parses, so a
// comparison of parsed values could not see a changed order.
TEST_F(InboxCommands, ViewsKeepTheirKeyOrder) {
    stage(*app, link("https://a.example"));
    stage(*app, link("https://b.example"));
    const std::string id = front_id();
    EXPECT_EQ(call("pending_invitation", R"({"ignored":1})"),
              R"({"invitation":{"request_id":")" + id +
                  R"(","server_url":"https://a.example"},"ready":false,"queued":1,"notice":null})");
    // Filled by hand and serialized directly, so this view is checked without asking a service.
    const PreviewView preview{.invitation = {id, "https://a.example"},
                              .preview = torvi_client::enrollment::InvitationPreview{
                                  "w", "Team", "member", "2030-01-01T00:00:00Z"},
                              .error = std::nullopt,
                              .recovery = true,
                              .device_name = "Laptop",
                              .current_workspace_id = std::nullopt};
    // Fields without a value are written as null and not left out, so the page finds the same keys
    // each time.
    EXPECT_EQ(torvi::json::to_text(preview),
              R"({"invitation":{"request_id":")" + id +
                  R"(","server_url":"https://a.example"},"preview":{"workspace_id":"w",)"
                  R"("workspace_name":"Team","role":"member","expires_at":"2030-01-01T00:00:00Z"},)"
                  R"("error":null,"recovery":true,"device_name":"Laptop","current_workspace_id":null})");
    // Only staging and a successful dismiss emit.
    EXPECT_EQ(app->events().size(), 2u);
}

// Three valid links and one without a code leave a front, two queued and a refusal notice. That
// notice makes it visible whether a refused dismissal changed the view.
TEST_F(InboxCommands, DismissActsOnlyOnTheFrontAndNeverOnARunningJoin) {
    stage(*app, link("https://a.example"));
    stage(*app, link("https://b.example"));
    stage(*app, link("https://c.example"));
    stage(*app, "torvi://join?server=https://d.example");
    const std::string first = front_id();
    const json before = view();
    ASSERT_EQ(before["notice"], kRefused);

    struct Refusal {
        const char* name;
        std::string arguments;
        std::string sentence;
    };
    // The mark lasts as long as this guard holds it, so the refusals below run while the front is
    // joining.
    auto join = app->inbox().begin_join(first);
    ASSERT_TRUE(join);
    std::string second;
    // The views name only the front's id, so the second one is read from the inbox itself.
    app->inbox().with([&](auto& inbox) { second = inbox.queue[1].request_id; });
    // The first three get the not-open sentence although a join is running, so the id is compared
    // with the front before the mark is looked at. The comparison is by text: the same UUID in
    // capitals does not match.
    const Refusal refusals[] = {
        {"the second invitation", json{{"requestId", second}}.dump(), kNotOpen},
        {"an id in upper case", json{{"requestId", [&] {
                                          std::string upper = first;
                                          for (char& c : upper) c = static_cast<char>(toupper(c));
                                          return upper;
                                      }()}}
                                    .dump(),
         kNotOpen},
        {"an unknown id", R"({"requestId":"not an id"})", kNotOpen},
        {"the front while it joins", json{{"requestId", first}}.dump(), kJoining},
    };
    const std::size_t emitted_before = app->events().size();
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(call("dismiss_invitation", refusal.arguments), "failure: " + refusal.sentence);
        // A refused dismissal leaves the queue and even the standing notice alone, and emits
        // nothing.
        EXPECT_EQ(view(), before);
        EXPECT_EQ(app->events().size(), emitted_before);
    }
    // Joining is bound to the front in the same way as dismissing.
    EXPECT_EQ(app->inbox().begin_join(second).error(), kNotOpen);

    // Without an id only the notice goes.
    EXPECT_EQ(call("dismiss_invitation", "{}"), "null");
    // The running join does not stand in the way of clearing the notice, because no invitation is
    // removed.
    json expected = before;
    expected["notice"] = nullptr;
    EXPECT_EQ(view(), expected);
    EXPECT_EQ(emitted().back(), expected);

    // Once the mark is gone, the same dismissal that was refused above succeeds.
    join->release();
    EXPECT_EQ(call("dismiss_invitation", json{{"requestId", first}}.dump()), "null");
    const json after = emitted().back();
    EXPECT_EQ(after["invitation"]["server_url"], "https://b.example");
    EXPECT_EQ(after["invitation"]["request_id"], second);
    EXPECT_EQ(after["queued"], 1);
    // The id is now out of date, so a repeated dismissal cannot hit the invitation that moved up.
    EXPECT_EQ(call("dismiss_invitation", json{{"requestId", first}}.dump()),
              "failure: " + kNotOpen);
    expect_no_code_anywhere();
}

TEST_F(InboxCommands, AJoiningGuardClearsOnlyItsOwnMark) {
    stage(*app, link("https://a.example"));
    stage(*app, link("https://b.example"));
    const std::string first = front_id();
    std::optional<Joining> earlier;
    {
        auto join = app->inbox().begin_join(first);
        ASSERT_TRUE(join);
        // Moved out of the block so that the guard outlives it and can be destroyed later, at a
        // chosen moment.
        earlier.emplace(std::move(*join));
    }
    // The first join succeeded and removed its invitation; the next one's join has begun.
    app->inbox().with([](auto& inbox) { inbox.queue.pop_front(); });
    const std::string second = front_id();
    auto later = app->inbox().begin_join(second);
    ASSERT_TRUE(later);
    // Ends the first guard while the second invitation is marked. If it cleared whatever mark it
    // found, the dismissal below would go through in the middle of a join.
    earlier.reset();
    EXPECT_EQ(call("dismiss_invitation", json{{"requestId", second}}.dump()),
              "failure: " + kJoining);
    later->release();
    // A second release of the same guard has to do no harm.
    later->release();
    EXPECT_EQ(call("dismiss_invitation", json{{"requestId", second}}.dump()), "null");
    app->inbox().with([](auto& inbox) { EXPECT_FALSE(inbox.joining); });
}

TEST_F(InboxCommands, LinksStagedBeforeRestoreShowNotReadyAndRestoreMarksItReady) {
    stage(*app, link("https://a.example"));
    stage(*app, link("https://b.example"));
    // While the restore still holds the operation lock, its emit has already happened.
    app->hold_emits(true);
    // Spawned and not awaited, because the restore cannot finish while its emit is held and this
    // thread has to look at the lock meanwhile.
    platform::TaskHandle restoring = runtime.spawn(restore(app));
    // Two events come from staging and the third from the restore.
    ASSERT_TRUE(app->wait_for_events(3));
    EXPECT_FALSE(app->state().operation_lock.try_lock());
    app->hold_emits(false);
    EXPECT_EQ(restoring.join_blocking(), platform::TaskOutcome::completed);
    // The guard returned here is a temporary, so the lock is free again at the end of the
    // statement.
    EXPECT_TRUE(app->state().operation_lock.try_lock());

    const auto views = emitted();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["invitation"]["server_url"], "https://a.example");
    EXPECT_EQ(views[0]["ready"], false);
    EXPECT_EQ(views[1]["queued"], 1);
    EXPECT_EQ(views[1]["ready"], false);
    EXPECT_EQ(views[2]["ready"], true);
    // Restoring changes only the ready mark: the front keeps its id and the queue its length.
    EXPECT_EQ(views[2]["invitation"], views[1]["invitation"]);
    EXPECT_EQ(views[2]["queued"], 1);
    expect_no_code_anywhere();
}

}  // namespace
}  // namespace torvi::shell::invitation_links::invitation_links_test
