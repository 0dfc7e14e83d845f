// The workspace model behind the fake service: its routes, its events and
// snapshot in step, its knobs and faults, and the program that serves a seed file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "image_feedback.h"
#include "sequence_clock.h"
#include "torvi/testing/fake_workspace.h"

// POSIX has the program declare this itself. Program::SetUp hands it to posix_spawn, so the
// spawned service runs with the same environment as the test.
extern char** environ;

namespace torvi::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::HttpClient;
using platform::HttpRequest;
using platform::Task;

// What one request came to. A status of -1 means no reply arrived at all, which is how the tests
// recognise a dropped connection; it can't be confused with a real HTTP status.
struct Answer {
    int status = 0;
    std::string body;
    // Parses with exceptions turned off: a body that is not JSON gives a discarded value, so a
    // comparison in a test fails instead of a parse error being thrown out of it.
    json value() const { return json::parse(body, nullptr, false); }
};

// The fixture under most tests: a model seeded at cursor 3 with one task, served in this process
// and reached over real HTTP. Tests change the model by calling workspace directly and read the
// result through send, or the other way round, so both sides are checked against each other.
// Subclasses point send at another server by overriding origin.
class Model : public ::testing::Test {
  protected:
    // Blocks until the exchange is over, so calls from one thread reach the service in the order
    // written. Without a token it uses the one of the fixture's own workspace, also when origin is
    // overridden; a test against another server passes the token it means.
    Answer send(std::string method, const std::string& path,
                std::optional<std::string> token = std::nullopt, std::string body = "",
                std::vector<platform::HttpHeader> headers = {}) {
        HttpRequest request;
        request.method = std::move(method);
        request.url = origin() + path;
        request.body = std::move(body);
        request.headers = std::move(headers);
        request.headers.push_back({"Authorization", "Bearer " + token.value_or(workspace.token())});
        // The lambda captures nothing and takes the client and the request by value. Parameters of
        // a coroutine are kept in its frame, so both stay alive across each co_await.
        return runtime.block_on([](HttpClient c, HttpRequest r) -> Task<Answer> {
            auto reply = co_await c.send(std::move(r));
            if (!reply) co_return Answer{-1, {}};
            auto read = co_await reply->read_body(16 << 20);
            co_return Answer{reply->status(), std::move(read.bytes)};
        }(client, std::move(request)));
    }
    Answer snapshot() { return send("GET", workspace.path("snapshot")); }

    // Virtual so that the inherited send, snapshot and everything built on them can talk to a
    // different server without being rewritten.
    virtual std::string origin() const { return service.origin(); }

    static HttpClient make_client() {
        platform::HttpClientSettings settings;
        // The service is reached over plain http on the loopback address, which this setting lets
        // the client do.
        settings.allow_plain_loopback = true;
        auto client = HttpClient::create(settings);
        // This runs in a member initializer, where a fatal gtest assertion can't be used, so a
        // client that can't be made ends the process.
        if (!client) std::abort();
        return std::move(*client);
    }

    // Declaration order matters from here down: members are built top to bottom and destroyed in
    // reverse. The runtime therefore outlives the client, and the service is there before the
    // workspace that takes it and goes after it.
    platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    HttpClient client = make_client();
    FakeService service;
    // The seed's cursor of 3 is the base for the numbers in the tests: the first change made by a
    // test is event 4. The workspace_id on the task is the same id the identity test expects back.
    FakeWorkspace workspace{service, json::parse(R"({
        "workspace": {"role": "owner", "workspace_name": "Design", "task_lifecycle_version": 1,
                      "group_connection_version": 1, "cursor": 3},
        "tasks": [{"id": "00000000-0000-4000-8000-000000000001",
                   "workspace_id": "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60", "title": "Seeded"}]
    })")};
};

TEST_F(Model, AnswersTheIdentityAndTheSnapshotOnlyToItsToken) {
    const Answer identity = send("GET", workspace.path("identity"));
    ASSERT_EQ(identity.status, 200);
    // The whole object is compared, so an extra member in the reply fails as well as a wrong one.
    // Of these values the seed gives just the role and the name; the three ids are the model's own
    // defaults.
    EXPECT_EQ(identity.value(), json::parse(R"({"workspace_id":"0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
        "user_id":"6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
        "device_id":"c4d5e6f7-0819-4a2b-8c3d-4e5f60718293","role":"owner",
        "workspace_name":"Design"})"));
    EXPECT_EQ(send("GET", workspace.path("snapshot"), "another-token").status, 401);
    EXPECT_EQ(send("GET", workspace.path("identity"), "another-token").status, 401);

    // A further device of another member answers its own identity with the workspace's name.
    const json device = workspace.add_device("5e2d1c0b-9a87-4654-8321-0fedcba98765");
    // The further device proves itself with the token returned by add_device. Its role is "member"
    // although the seed's own device is an owner, so the role belongs to the caller and not to the
    // workspace.
    const Answer further = send("GET", workspace.path("identity"), device["token"].get<std::string>());
    ASSERT_EQ(further.status, 200);
    EXPECT_EQ(further.value(), (json{{"workspace_id", workspace.workspace_id()},
                                     {"user_id", "5e2d1c0b-9a87-4654-8321-0fedcba98765"},
                                     {"device_id", device["device_id"]},
                                     {"role", "member"},
                                     {"workspace_name", "Design"}}));
    EXPECT_EQ(send("GET", workspace.path("snapshot"), device["token"].get<std::string>()).status, 200);

    const json state = snapshot().value();
    EXPECT_EQ(state["cursor"], 3);
    EXPECT_EQ(state["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(state["task_lifecycle_version"], 1);
    EXPECT_EQ(state["review_decision_version"], 0);  // a missing number is 0
    EXPECT_EQ(state["tasks"][0]["title"], "Seeded");
    // Each list must be an array even when the seed says nothing about it, so a reader of the
    // snapshot can loop over it without first testing for null.
    for (const std::string& list : FakeWorkspace::row_lists())
        EXPECT_TRUE(state[list].is_array()) << list;
}

TEST_F(Model, EveryChangeIsTheNextEventAndTheSnapshotSumsThemUp) {
    // Five changes follow, which take the cursor from the seed's 3 to 8. The order is fixed by the
    // checks below: the feedback is the third change, so its created_sequence must be 3 + 3 = 6.
    const json created = workspace.add_task({{"title", "Write"}, {"status", "todo"}});
    const std::string task_id = created["data"]["task_id"];
    const json updated = workspace.update_task(task_id, {{"status", "done"}});
    // The second argument is the delivery made along with the comment. It travels in the same
    // event but ends up as a row of its own in the snapshot's deliveries, not inside the feedback
    // row.
    const json feedback = workspace.add_feedback(
        {{"task_id", task_id}, {"body", "Looks good"}},
        {{"delivery_id", "00000000-0000-4000-8000-0000000000d1"}, {"state", "queued"}});
    // Names the delivery created just above, so the snapshot must still hold one delivery row, its
    // state moved from "queued" to "provided", and not a second row.
    const json provided = workspace.emit(
        "delivery.provided", {{"delivery_id", "00000000-0000-4000-8000-0000000000d1"},
                              {"state", "provided"}});
    const json released = workspace.emit("release.changed", {{"plan_version", 2}});

    // The cursor given is exclusive: after 3 come events 4 to 8, and after 7 just event 8.
    const std::vector<json> events = workspace.events_after(3);
    ASSERT_EQ(events.size(), 5u);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& event = events[i];
        EXPECT_EQ(event["cursor"], 4 + static_cast<int>(i));
        EXPECT_EQ(event["schema_version"], 1);
        EXPECT_EQ(event["workspace_id"], workspace.workspace_id());
        EXPECT_EQ(event["actor"]["user_id"], workspace.user_id());
        EXPECT_TRUE(event["occurred_at"].is_string());
        ids.push_back(event["event_id"]);
    }
    // A set drops duplicates, so five distinct entries mean that no event_id was used twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
    EXPECT_EQ(events[0]["type"], "task.created");
    EXPECT_EQ(events[1]["type"], "task.updated");
    EXPECT_EQ(events[2]["type"], "feedback.created");
    EXPECT_EQ(events[3], provided);
    EXPECT_EQ(workspace.events_after(7).size(), 1u);

    const json state = snapshot().value();
    EXPECT_EQ(state["cursor"], 8);
    ASSERT_EQ(state["tasks"].size(), 2u);
    // Looked up by id rather than by position, since the seeded task shares the list. If nothing
    // matched, task would stay null and the checks below would fail.
    json task;
    for (const json& row : state["tasks"])
        if (row["id"] == task_id) task = row;
    EXPECT_EQ(task["status"], "done");
    EXPECT_EQ(task["title"], "Write");
    EXPECT_EQ(task["workspace_id"], workspace.workspace_id());
    // The event calls the id task_id, the row calls it id. The row must not carry the event's name
    // along when the one is turned into the other.
    EXPECT_FALSE(task.contains("task_id"));
    ASSERT_EQ(state["feedback"].size(), 1u);
    EXPECT_EQ(state["feedback"][0]["author_user_id"], workspace.user_id());
    EXPECT_EQ(state["feedback"][0]["created_sequence"], 6);
    EXPECT_EQ(state["feedback"][0]["created_at"], feedback["occurred_at"]);
    EXPECT_FALSE(state["feedback"][0].contains("delivery"));
    ASSERT_EQ(state["deliveries"].size(), 1u);
    EXPECT_EQ(state["deliveries"][0]["state"], "provided");
    EXPECT_EQ(state["deliveries"][0]["delivery_id"], "00000000-0000-4000-8000-0000000000d1");
    // The route and the direct call must give the same snapshot, which is what lets other tests
    // read state() without a request.
    EXPECT_EQ(state, workspace.state());
    (void)updated;
    (void)released;
}

TEST_F(Model, ServesAnOlderCursorAndOverriddenMembers) {
    workspace.add_task({{"title", "One"}});
    workspace.add_task({{"title", "Two"}});
    // The two additions are events 4 and 5. A snapshot at 4 has seen the first and not the second,
    // so it holds the seeded task and "One": two rows, while the model itself already has three.
    workspace.serve_cursor(4);
    json state = snapshot().value();
    EXPECT_EQ(state["cursor"], 4);
    EXPECT_EQ(state["tasks"].size(), 2u);
    // With no value the served cursor follows the model again, and the third task shows.
    workspace.serve_cursor(std::nullopt);
    EXPECT_EQ(snapshot().value()["tasks"].size(), 3u);

    // Parsed from text to get a floating-point 5. The JSON library treats 5.0 and 5 as equal, so a
    // comparison of values could not tell them apart; that is why the check below searches the raw
    // body.
    workspace.override_snapshot("cursor", json::parse("5.0"));
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so a
    // reader that narrows the value would see a different one.
    workspace.override_snapshot("task_planning_version", json(std::uint64_t{4294967296}));
    // An override without a value removes the member from the snapshot, which is not the same as
    // serving it as null.
    workspace.override_snapshot("group_feedback", std::nullopt);
    const Answer answer = snapshot();
    EXPECT_NE(answer.body.find("\"cursor\":5.0"), std::string::npos) << answer.body;
    state = answer.value();
    EXPECT_EQ(state["task_planning_version"], 4294967296u);
    EXPECT_FALSE(state.contains("group_feedback"));
    workspace.clear_overrides();
    EXPECT_EQ(snapshot().value()["cursor"], 5);
}

// As the service, a snapshot holds at most 100 rows of a list, the most recently changed, in
// the list's order; the rest stay in the model, and events go on growing the list.
TEST(ModelBound, ASnapshotHoldsTheHundredMostRecentlyChangedRowsOfEachList) {
    const std::string workspace_id = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    // Makes ids that sort as text in the order of their numbers, because the number is padded with
    // zeros to 12 digits: 3 ends in 000000000003. The buffer is 36 characters plus the closing
    // zero.
    const auto id = [](int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    json seed = {{"workspace", {{"cursor", 1}}}, {"tasks", json::array()}};
    for (int n = 1; n <= 150; ++n)
        seed["tasks"].push_back(
            {{"id", id(n)}, {"workspace_id", workspace_id}, {"title", "Seeded"}});
    FakeService service;
    FakeWorkspace workspace(service, seed);
    // Changed after the seed: two of the first rows, a new one, and one again later.
    workspace.update_task(id(3), {{"title", "Changed"}});
    // Row 140 lies beyond the first hundred, so it gets into the snapshot solely by having been
    // changed. Rows 2 and 3 would be there in either case and show that a changed row is not
    // counted twice.
    workspace.update_task(id(140), {{"title", "Changed"}});
    const std::string added = workspace.add_task({{"title", "Added"}})["data"]["task_id"];
    workspace.update_task(id(2), {{"title", "Changed"}});

    // There are 151 rows in the model now. Four were changed after the seed (2, 3, 140 and the new
    // one), which leaves 96 places for rows nobody touched.
    const json rows = workspace.state()["tasks"];
    ASSERT_EQ(rows.size(), 100u);
    std::set<std::string> held;
    for (const json& row : rows) held.insert(row["id"].get<std::string>());
    for (const std::string& changed : {id(2), id(3), id(140), added})
        EXPECT_TRUE(held.contains(changed)) << changed;
    // The other 96: the seed's rows in their order.
    for (int n = 1; n <= 98; ++n)
        if (n != 2 && n != 3) {
            // 1 to 98 without 2 and 3 makes exactly the 96 remaining places, so row 99 is the
            // first one left out.
            EXPECT_TRUE(held.contains(id(n))) << n;
        }
    EXPECT_FALSE(held.contains(id(99)));
    // Recent change decides which rows are in, not where they stand: row 2 was changed last and
    // still comes near the front, in id order.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const json& a, const json& b) {
        return a["id"].get<std::string>() < b["id"].get<std::string>();
    }));
    // The seed's cursor of 1 plus the four changes. Leaving rows out of a snapshot neither adds
    // nor removes events.
    EXPECT_EQ(workspace.cursor(), 5);
    // A list of 100 is served whole; the other lists are bounded alike.
    FakeService small_service;
    // Starts a second model from the hundred rows just served. They must come back unchanged,
    // which tests the bound at exactly 100 and the round trip of a row through a seed.
    FakeWorkspace small(small_service,
                        json{{"workspace", {{"cursor", 1}}},
                             {"tasks", json(std::vector<json>(rows.begin(), rows.end()))}});
    EXPECT_EQ(small.state()["tasks"], rows);
    for (int n = 0; n < 101; ++n)
        workspace.add_feedback({{"task_id", added}, {"body", "Note"}}, nullptr);
    // One more comment than the bound was added, so exactly one is left out here.
    EXPECT_EQ(workspace.state()["feedback"].size(), 100u);
}

TEST_F(Model, FaultsAnswerInsteadForTheirTimes) {
    Reply conflict = Reply::json(409, R"({"code":"stale"})");
    // The fault is used up after two answers, whoever asks. The second request below carries a
    // wrong token and still gets 409 and not 401, so faults are answered before the token is
    // looked at.
    workspace.fault("GET", "snapshot", conflict, 2);
    // Without a count the fault stays until clear_faults, hence the same 503 twice. Afterwards the
    // path gives 404, because feedback is posted under a task and not at this path.
    workspace.fault("POST", "feedback", Reply::json(503, "{}"));
    EXPECT_EQ(snapshot().status, 409);
    EXPECT_EQ(send("GET", workspace.path("snapshot"), "another-token").status, 409);
    EXPECT_EQ(snapshot().status, 200);
    EXPECT_EQ(send("POST", workspace.path("feedback")).status, 503);
    EXPECT_EQ(send("POST", workspace.path("feedback")).status, 503);
    workspace.clear_faults();
    EXPECT_EQ(send("POST", workspace.path("feedback")).status, 404);
}

TEST_F(Model, TheStateRouteListsTheRowsAndEveryRequest) {
    send("POST", workspace.path("feedback"), std::nullopt, R"({"body":"hi"})",
         {{"Idempotency-Key", "k-1"}});
    // Neither JSON nor sent with a key: the request must not add a task, but it must still be
    // recorded, with its text as it came and a null key.
    send("POST", workspace.path("tasks"), std::nullopt, "not json");
    const Answer answer = send("GET", "/_fake/state");
    ASSERT_EQ(answer.status, 200);
    const json state = answer.value();
    EXPECT_EQ(state["tasks"].size(), 1u);
    EXPECT_EQ(state["feedback"], json::array());
    // Two, not three: the request for the state itself is not listed, so looking does not disturb
    // what is looked at.
    ASSERT_EQ(state["requests"].size(), 2u);
    // The record says that an authorization header was there, as a true value, and doesn't repeat
    // its token. A body that parses as JSON is kept as a value, not as text.
    EXPECT_EQ(state["requests"][0],
              json({{"method", "POST"},
                    {"target", workspace.path("feedback")},
                    {"idempotency_key", "k-1"},
                    {"body", {{"body", "hi"}}},
                    {"authorization", true}}));
    EXPECT_EQ(state["requests"][1]["idempotency_key"], nullptr);
    EXPECT_EQ(state["requests"][1]["body"], "not json");
}

// An image upload frame carries raw bytes, which JSON text cannot hold.
TEST_F(Model, TheStateRouteRecordsABodyThatIsNotUtf8AsBase64) {
    // The length has to be given. The last byte is zero, and a string built from the bare literal
    // would stop before it and hold 9 bytes instead of 10.
    const std::string frame("\x89PNG\r\n\x1a\n\xff\x00", 10);
    send("POST", workspace.path("tasks"), std::nullopt, frame);
    // Text outside ASCII but valid UTF-8: it stays a plain string in the record, so the base64
    // form depends on the encoding being invalid and not merely on high bytes.
    send("POST", workspace.path("tasks"), std::nullopt, "caf\xc3\xa9");
    const Answer answer = send("GET", "/_fake/state");
    ASSERT_EQ(answer.status, 200);
    const json requests = answer.value()["requests"];
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], json({{"base64", "iVBORw0KGgr/AA=="}, {"length", 10}}));
    EXPECT_EQ(requests[1]["body"], "caf\xc3\xa9");
}

// A task of version 7 to comment on, and its feedback route.
class Writes : public Model {
  protected:
    static constexpr const char* kTask = "00000000-0000-4000-8000-0000000000a7";
    // Adding the task is itself a change, so tests of this fixture start one event later than the
    // seed: at cursor 4, with two tasks.
    Writes() { workspace.add_task({{"task_id", kTask}, {"title", "Seven"}, {"version", 7}}); }

    // The anchor names the task a second time, beside the path, together with the version the
    // author was looking at. Passing a different task or version than the stored one gives the
    // refused cases below.
    static std::string comment(const std::string& task, int version, const std::string& body) {
        return json{{"anchor", {{"kind", "task"}, {"task_id", task}, {"task_version", version}}},
                    {"body", body}}
            .dump();
    }
    // The segment goes into the URL exactly as given, so a caller that needs percent encoding does
    // it beforehand. An empty key sends no Idempotency-Key header at all, which is not the same as
    // an empty one.
    Answer post(const std::string& task_segment, std::string body,
                std::optional<std::string> key) {
        std::vector<platform::HttpHeader> headers;
        if (key) headers.push_back({"Idempotency-Key", *key});
        return send("POST", workspace.path("tasks/" + task_segment + "/feedback"), std::nullopt,
                    std::move(body), std::move(headers));
    }
    // Read over HTTP and returned by value; a test that keeps a reference to a row has to keep the
    // list in a variable first.
    json feedback() { return snapshot().value()["feedback"]; }
};

TEST_F(Writes, AFeedbackWriteAppliesOncePerKeyAndReplaysItsReply) {
    const std::string body = comment(kTask, 7, "Looks right");
    const Answer created = post(kTask, body, "key-1");
    ASSERT_EQ(created.status, 201);
    const json feedback_id = created.value()["feedback_id"];
    ASSERT_TRUE(feedback_id.is_string());
    EXPECT_EQ(created.value(), json({{"feedback_id", feedback_id}}));
    const json rows = feedback();
    ASSERT_EQ(rows.size(), 1u);
    const json& row = rows[0];
    EXPECT_EQ(row["id"], feedback_id);
    EXPECT_EQ(row["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(row["task_id"], kTask);
    EXPECT_EQ(row["version"], 1);
    EXPECT_EQ(row["author_user_id"], workspace.user_id());
    EXPECT_EQ(row["body"], "Looks right");
    EXPECT_EQ(row["anchor"], json::parse(body)["anchor"]);
    EXPECT_EQ(row["review_status"], "open");
    // The comment was the last change, so its sequence is the model's current cursor, and asking
    // for events after one less gives its event as the first.
    EXPECT_EQ(row["created_sequence"], workspace.cursor());
    EXPECT_TRUE(row["created_at"].is_string());
    EXPECT_EQ(workspace.events_after(workspace.cursor() - 1)[0]["type"], "feedback.created");

    // The same key and body: the stored reply, nothing applied again.
    const Answer replayed = post(kTask, body, "key-1");
    EXPECT_EQ(replayed.status, 201);
    // The bodies are compared as text. A second write would have made a new feedback_id, so equal
    // text shows that the stored reply was sent again.
    EXPECT_EQ(replayed.body, created.body);
    EXPECT_EQ(feedback().size(), 1u);
    // Counts how often work was applied under the key, not how often the key was sent: two
    // requests so far, one effect.
    EXPECT_EQ(workspace.effects("key-1"), 1u);

    struct Refusal {
        const char* name;
        std::string segment;
        std::string body;
        std::optional<std::string> key;
        int status;
        const char* code;
    };
    // Each case is wrong in one respect, so its code points to one check. The first reuses key-1,
    // which has already been applied, with another body; the keyed cases after it use new keys, so
    // the stored reply can't get in the way.
    const Refusal refusals[] = {
        {"the key with another body", kTask, comment(kTask, 7, "Other"), "key-1", 409,
         "idempotency_key_reused"},
        {"no key", kTask, body, std::nullopt, 400, "idempotency_key_required"},
        {"an unknown task", "00000000-0000-4000-8000-0000000000ff",
         comment("00000000-0000-4000-8000-0000000000ff", 7, "x"), "key-2", 404, "task_not_found"},
        {"another version", kTask, comment(kTask, 6, "x"), "key-3", 409, "stale_task_version"},
        {"another shape", kTask, R"({"body":"x"})", "key-4", 422, "invalid_command"},
        {"an anchor on another task", kTask,
         comment("00000000-0000-4000-8000-0000000000ff", 7, "x"), "key-5", 422,
         "invalid_command"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const Answer answer = post(r.segment, r.body, r.key);
        EXPECT_EQ(answer.status, r.status);
        EXPECT_EQ(answer.value(), json({{"code", r.code}}));
        // key-1 is left out because it rightly has its one effect from the start of the test. The
        // other keys must have none, since a refusal applies nothing.
        if (r.key && *r.key != "key-1") {
            EXPECT_EQ(workspace.effects(*r.key), 0u);
        }
    }
    // A refused request stored nothing: the same key may still apply.
    workspace.update_task(kTask, {{"version", 6}});
    EXPECT_EQ(post(kTask, comment(kTask, 6, "x"), "key-3").status, 201);
    EXPECT_EQ(feedback().size(), 2u);
    // The keys of refused requests don't appear at all, not even with a count of 0.
    EXPECT_EQ(send("GET", "/_fake/state").value()["effects"], json({{"key-1", 1}, {"key-3", 1}}));
}

TEST_F(Writes, ABracedTaskIdArrivesPercentEncodedAndIsFoundAsStored) {
    const std::string braced = "{00000000-0000-4000-8000-0000000000b1}";
    workspace.add_task({{"task_id", braced}, {"version", 1}});
    // %7B and %7D are the braces. The path has to be decoded before the task is looked up, and the
    // anchor in the body carries the braces as they are, so both must lead to the same stored id.
    const Answer created =
        post("%7B00000000-0000-4000-8000-0000000000b1%7D", comment(braced, 1, "Hi"), "key-b");
    EXPECT_EQ(created.status, 201) << created.body;
}

TEST_F(Writes, FaultsAroundTheWorkDropHoldOrChangeTheReplyOfAnAppliedWrite) {
    const std::string body = comment(kTask, 7, "Once");
    // fault_after works on the finished reply: the write has been applied by the time the
    // connection is dropped. The star stands for the task id in the path, and the fault is good
    // for one request.
    workspace.fault_after("POST", "tasks/*/feedback",
                          [](Reply reply) {
                              reply.drop = true;
                              return reply;
                          },
                          1);
    // The caller sees no reply, yet the effect is there. Sending the same key again then gets the
    // 201 that was lost, and the count stays at 1, which is the case idempotency keys exist for.
    EXPECT_EQ(post(kTask, body, "key-d").status, -1);
    EXPECT_EQ(workspace.effects("key-d"), 1u);
    EXPECT_EQ(post(kTask, body, "key-d").status, 201);
    EXPECT_EQ(workspace.effects("key-d"), 1u);

    // The same kind of fault with the task's id spelled out instead of the star. It changes the
    // reply on its way out and not the stored one, so the second request gets the real
    // feedback_id.
    workspace.fault_after("POST", "tasks/" + std::string(kTask) + "/feedback",
                          [](Reply reply) {
                              reply.body = "{}";
                              return reply;
                          },
                          1);
    EXPECT_EQ(post(kTask, comment(kTask, 7, "Lied"), "key-l").body, "{}");
    EXPECT_TRUE(post(kTask, comment(kTask, 7, "Lied"), "key-l").value()["feedback_id"].is_string());
    EXPECT_EQ(workspace.effects("key-l"), 1u);

    // hold_before stops the request ahead of its work, the opposite of fault_after. That is why
    // the effect count is 0 while it is held and 1 once it has been released.
    workspace.hold_before("POST", "tasks/*/feedback", "before", 1);
    Answer held;
    // send blocks until the reply comes, so the held request needs a thread of its own. Meanwhile
    // this thread uses direct calls on the service and the model, and it reads the reply after
    // join, when the other thread no longer writes it.
    std::thread caller([&] { held = post(kTask, comment(kTask, 7, "Held"), "key-h"); });
    ASSERT_TRUE(service.wait_for_held("before", 1, 20s));
    EXPECT_EQ(workspace.effects("key-h"), 0u);
    service.release("before");
    caller.join();
    EXPECT_EQ(held.status, 201);
    EXPECT_EQ(workspace.effects("key-h"), 1u);
    // One row for each of the three bodies "Once", "Lied" and "Held", although five requests were
    // sent.
    EXPECT_EQ(feedback().size(), 3u);
}

TEST_F(Writes, ATaskWriteChecksItsMembersLikeTheServiceAndAddsOneTaskPerKey) {
    const std::string user = workspace.user_id();
    auto post_task = [&](const json& body, const std::string& key) {
        return send("POST", workspace.path("tasks"), std::nullopt, body.dump(),
                    {{"Idempotency-Key", key}});
    };
    const json plain = {{"assignee_user_id", user}, {"title", "Plain"}};
    struct Case {
        json body;
        const char* code;
    };
    // Each case differs from the accepted body in one respect, and the code tells which check
    // refused it. The title case uses a lone blank, so a title has to hold more than white space.
    const Case refused[] = {
        {json::array(), "invalid_command"},
        {{{"assignee_user_id", user}, {"title", " "}}, "invalid_task_title"},
        {{{"assignee_user_id", user}, {"title", "T"}, {"description", 5}},
         "invalid_task_description"},
        {{{"title", "T"}}, "invalid_assignee"},
        {{{"assignee_user_id", user}, {"title", "T"}, {"group", {{"release_id", 1}}}},
         "invalid_task_group"},
        // The seed's task_planning_version is 0: only plain tasks for the user.
        {{{"assignee_user_id", user}, {"title", "T"}, {"description", "More"}}, "invalid_command"},
        {{{"assignee_user_id", "00000000-0000-4000-8000-000000000005"}, {"title", "T"}},
         "invalid_command"},
    };
    int n = 0;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body.dump());
        // A new key for each case, so that none of them can be answered as a reuse of an earlier
        // key with another body.
        const Answer answer = post_task(c.body, "task-key-" + std::to_string(++n));
        EXPECT_EQ(answer.status, 422);
        EXPECT_EQ(answer.value(), json({{"code", c.code}}));
    }
    const Answer created = post_task(plain, "task-key-ok");
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(post_task(plain, "task-key-ok").body, created.body);
    EXPECT_EQ(workspace.effects("task-key-ok"), 1u);
    json task;
    const json state = snapshot().value();
    for (const json& row : state["tasks"])
        if (row["id"] == created.value()["task_id"]) task = row;
    EXPECT_EQ(task["title"], "Plain");
    EXPECT_EQ(task["version"], 1);
    EXPECT_EQ(task["status"], "todo");
    EXPECT_EQ(task["assignee_user_id"], user);
    EXPECT_EQ(task["acceptance_criteria"], "");
    EXPECT_EQ(task["description"], "");
    // contains has to come first: on a value that is not const, operator[] adds a missing member
    // as null, and the check for null alone would then pass for a task without blocked_reason.
    EXPECT_TRUE(task.contains("blocked_reason") && task["blocked_reason"].is_null());
}

TEST_F(Model, AReleaseChangedElsewhereIsAnEventAndTheListCountsItsPlannedTasks) {
    const std::string done = workspace.add_task({{"title", "Done"}, {"status", "done"}})["data"]["task_id"];
    const std::string blocked =
        workspace.add_task({{"title", "Blocked"}, {"status", "blocked"}})["data"]["task_id"];
    // Importing makes plan version 1 with both tasks in it. The update then expects 1 and makes 2,
    // after which a second update that still expects 1 is stale.
    const json created = workspace.release_command_elsewhere(
        {{"kind", "import_plan"}, {"source_namespace", "torvi/manual"}, {"source_key", "k1"},
         {"name", "Launch"}, {"purpose", ""}, {"task_ids", {done, blocked}}});
    ASSERT_EQ(created["action"], "created");
    const json moved = workspace.release_command_elsewhere(
        {{"kind", "update_plan"}, {"release_id", created["release_id"]}, {"expected_version", 1},
         {"name", "Launch"}, {"purpose", ""},
         {"changes", {{{"task_id", blocked}, {"disposition", "deferred"}, {"reason", ""}}}}});
    EXPECT_EQ(moved["plan_version"], 2);
    EXPECT_EQ(workspace.release_command_elsewhere({{"kind", "update_plan"}, {"release_id", created["release_id"]},
                                                   {"expected_version", 1}, {"name", "x"}, {"purpose", ""},
                                                   {"changes", json::array()}}),
              json({{"code", "stale_plan_version"}}));

    std::vector<json> changed;
    for (const json& event : workspace.events_after(3))
        if (event["type"] == "release.changed") changed.push_back(event["data"]);
    // Two events for three commands: the refused one must leave no trace in the log. The events
    // carry the id and the version and not the plan itself.
    EXPECT_EQ(changed, (std::vector<json>{{{"release_id", created["release_id"]}, {"plan_version", 1}},
                                          {{"release_id", created["release_id"]}, {"plan_version", 2}}}));

    const Answer list = send("POST", workspace.path("releases/query"), std::nullopt,
                             R"({"kind":"list","before":null,"watermark":null})");
    ASSERT_EQ(list.status, 200) << list.body;
    const json item = list.value()["items"][0];
    // A command issued "elsewhere" has to look like another member's work, so the creator must not
    // be the fixture's own user.
    EXPECT_NE(item["creator_user_id"], workspace.user_id());
    // The blocked task was deferred in version 2, so it is no longer planned and isn't counted
    // under blocked either. What remains is the one done task.
    EXPECT_EQ(item["progress"], json({{"planned", 1}, {"todo", 0}, {"in_progress", 0}, {"in_review", 0},
                                      {"blocked", 0}, {"done", 1}}));
}

TEST_F(Writes, ATaskCreatedInAGroupIsPlannedInItsNextVersionAndAnnounced) {
    // The seed leaves this at 0, where a task write with a group would be turned down before the
    // group is looked at.
    workspace.set("task_planning_version", 1);
    const json imported = workspace.release_command_elsewhere(
        {{"kind", "import_plan"}, {"source_namespace", "torvi/manual"}, {"source_key", "g"},
         {"name", "Launch"}, {"purpose", ""}, {"task_ids", {kTask}}});
    const std::string release = imported["release_id"];
    auto post_task = [&](const json& group, const std::string& key) {
        return send("POST", workspace.path("tasks"), std::nullopt,
                    json{{"assignee_user_id", workspace.user_id()}, {"group", group},
                         {"title", "Placed"}}
                        .dump(),
                    {{"Idempotency-Key", key}});
    };
    struct Case {
        json group;
        const char* code;
    };
    const Case refused[] = {
        {{{"expected_version", 1}, {"release_id", "00000000-0000-4000-8000-00000000dead"}},
         "task_create_group_missing"},
        {{{"expected_version", 2}, {"release_id", release}}, "task_create_group_changed"},
    };
    // The list is counted before and after the refused cases, because a check of the group made
    // after the task was stored would leave a task without its place in the plan.
    const std::size_t tasks_before = workspace.state()["tasks"].size();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.group.dump());
        const Answer answer = post_task(c.group, std::string("refused-") + c.code);
        EXPECT_EQ(answer.status, 422);
        EXPECT_EQ(answer.value(), json({{"code", c.code}}));
    }
    EXPECT_EQ(workspace.state()["tasks"].size(), tasks_before) << "a refused task is not made";

    // Taken here so that the later look at the log starts after the import and sees just what this
    // one write caused.
    const std::int64_t cursor = workspace.cursor();
    const Answer created = post_task({{"expected_version", 1}, {"release_id", release}}, "placed");
    ASSERT_EQ(created.status, 201) << created.body;
    const json task_id = created.value()["task_id"];
    const json plans = workspace.releases()[0]["plans"];
    // The old plan stays and a new version is appended: version 1 at index 0 with kTask, version 2
    // at index 1 with the new task as its last link.
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1]["version"], 2);
    EXPECT_EQ(plans[1]["links"].back(), json({{"task_id", task_id}, {"task_version", 1},
                                              {"disposition", "planned"}, {"reason", ""}}));
    std::vector<std::string> types;
    for (const json& event : workspace.events_after(cursor)) types.push_back(event["type"]);
    // The order counts: a reader that follows the log knows the task before it learns of the plan
    // version that links to it.
    EXPECT_EQ(types, (std::vector<std::string>{"task.created", "release.changed"}));
    EXPECT_EQ(workspace.events_after(cursor).back()["data"],
              json({{"release_id", release}, {"plan_version", 2}}));
    // The group's detail lists the new task.
    const Answer detail = send("POST", workspace.path("releases/query"), std::nullopt,
                               json{{"kind", "detail"}, {"release_id", release}}.dump());
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_EQ(detail.value()["tasks"].back()["id"], task_id);
    EXPECT_EQ(detail.value()["tasks"].back()["title"], "Placed");
}

// A seed of the wrong shape is refused by the constructor with std::invalid_argument. Values are
// not converted: the cursor "3" is refused for being text, and an unknown fault or clock word is
// an error and not ignored. The refused attempts share one service.
TEST(ModelSeed, RefusesSeedsOfTheWrongShape) {
    FakeService service;
    for (const char* seed :
         {R"([])", R"({"workspace": []})", R"({"workspace": {"workspace_id": 5}})",
          R"({"workspace": {"cursor": "3"}})", R"({"tasks": {}})",
          R"({"faults": [{"path": "snapshot", "fault": "explode"}]})", R"({"clock": "sometimes"})"})
        EXPECT_THROW(FakeWorkspace(service, json::parse(seed)), std::invalid_argument) << seed;
}

// The program started by hand with a seed file: its origin first, then one
// line per request.
TEST_F(Model, AGroupBindingAttachedLaterIsInTheSnapshotAndTakesMessagesAtItsGeneration) {
    const std::string group = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
    const std::string binding = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";
    // The caller gives no active flag, and the row checked below has it set to true.
    const json event = workspace.attach_group_binding(
        {{"id", binding}, {"group_id", group}, {"session_id", "7c6d5e4f-3a21-4c1d-8e9f-0a1b2c3d4e5f"},
         {"generation", 1}, {"worktree_ids", {"w1"}}});
    EXPECT_EQ(event["type"], "group.binding.changed");
    EXPECT_EQ(event["data"]["deliveries"], json::array());
    const json rows = snapshot().value()["group_bindings"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], binding);
    EXPECT_EQ(rows[0]["group_id"], group);
    EXPECT_EQ(rows[0]["active"], true);
    EXPECT_EQ(rows[0]["worktree_ids"], json({"w1"}));

    // Sends a message that names the binding and the generation the sender believes in, and
    // returns the status. The key differs per call, so each call is a write of its own.
    const auto post = [&](const std::string& key, int generation) {
        return send("POST", workspace.path("groups/feedback"), std::nullopt,
                    json{{"group_id", group}, {"plan_version", 1}, {"binding_id", binding},
                         {"binding_generation", generation}, {"body", "Hello"}}.dump(),
                    {{"Idempotency-Key", key}}).status;
    };
    EXPECT_EQ(post("m-1", 1), 201);
    // Raises the generation from 1 to 2. A message that still says 1 is then out of date and gets
    // 409, one that says 2 is taken, and so two messages are stored out of three sent.
    workspace.bump_group_binding(binding);
    EXPECT_EQ(post("m-2", 1), 409);
    EXPECT_EQ(post("m-3", 2), 201);
    EXPECT_EQ(workspace.group_feedback().size(), 2u);
}

// A device joined by an invitation code of the workspace's own member and a device of another
// member, beside the seed's own: every write that stamps an identity names the caller's.
class Callers : public Model {
  protected:
    static constexpr const char* kTask = "00000000-0000-4000-8000-0000000000a1";
    static constexpr const char* kSeededBinding = "00000000-0000-4000-8000-0000000000b1";
    static constexpr const char* kRepository = "00000000-0000-4000-8000-0000000000c1";

    // Sends the inherited requests to the model of this fixture. The base's own service and
    // workspace still exist beside it, but requests no longer reach them.
    std::string origin() const override { return joined_service.origin(); }

    // One task at version 2 with a comment, a binding at generation 1 and a declared repository:
    // the starting numbers the helpers below rely on. In these initializers the extra pair of
    // braces around a row makes the list an array of one object.
    static json seed() {
        const std::string ws(FakeWorkspace::kWorkspaceId);
        return {{"workspace", {{"role", "owner"}, {"review_decision_version", 1}, {"cursor", 5}}},
                {"tasks",
                 {{{"id", kTask},
                   {"workspace_id", ws},
                   {"version", 2},
                   {"title", "Joined"},
                   {"assignee_user_id", std::string(FakeWorkspace::kUserId)},
                   {"repository_keys", {"example/app"}}}}},
                {"feedback",
                 {{{"id", "00000000-0000-4000-8000-0000000000f1"},
                   {"workspace_id", ws},
                   {"task_id", kTask},
                   {"version", 1},
                   {"body", "Earlier"}}}},
                {"bindings",
                 {{{"id", kSeededBinding},
                   {"workspace_id", ws},
                   {"task_id", kTask},
                   {"session_id", "00000000-0000-4000-8000-0000000000e1"},
                   {"generation", 1},
                   {"active", true}}}},
                {"reviews",
                 {{"repositories",
                   {{{"id", kRepository},
                     {"workspace_id", ws},
                     {"key", "example/app"},
                     {"name", "App"}}}}}}};
    }

    // Redeems a new invitation of the workspace's own member with `token`: the device's reply.
    json join(const std::string& token) {
        // The redeemed device_token is the same text as the bearer token, so the caller chooses
        // the token and can use it for later writes once this has succeeded.
        const std::string code = model.enrollment().add_invitations(1, true).front();
        const Answer redeemed =
            send("POST", "/v1/enrollment/redeem", token,
                 json{{"code", code}, {"device_name", "Joined"}, {"device_token", token}}.dump());
        EXPECT_EQ(redeemed.status, 200) << redeemed.body;
        return redeemed.value();
    }

    // The token has no default here, because the one in send comes from the base fixture's
    // workspace and not from model.
    Answer write(const std::string& token, const std::string& path, const json& body,
                 const std::string& key) {
        return send("POST", model.path(path), token, body.dump(), {{"Idempotency-Key", key}});
    }

    // A Claude Code session of the device with `token`, then its binding to kTask.
    std::pair<Answer, Answer> register_and_bind(const std::string& token) {
        // The session has to be registered first, because the binding names the id from its reply.
        // The expected generation is the seeded binding's 1, so a binding made this way comes out
        // at generation 2.
        const Answer session =
            write(token, "sessions", {{"provider", "claude_code"}, {"worktree_ids", {"w1"}}}, "s");
        const Answer bound = write(token, std::string("tasks/") + kTask + "/bindings",
                                   {{"session_id", session.value()["session_id"]},
                                    {"worktree_ids", {"w1"}},
                                    {"expected_generation", 1}},
                                   "b");
        return {session, bound};
    }

    // A checkpoint of kRepository on top of the current head, with the key.
    Answer publish(const std::string& token, const std::string& key) {
        // The newest checkpoint is the last in the list, and the new one must name it as its
        // predecessor; with none published yet that is null. Reading it from the model at each
        // call lets a test publish several times without keeping track.
        const json checkpoints = model.reviews()["checkpoints"];
        const json previous =
            checkpoints.empty() ? json(nullptr) : checkpoints.back()["checkpoint"]["id"];
        return write(token, "reviews/commands",
                     {{"kind", "publish"},
                      {"task_id", kTask},
                      {"repository_id", kRepository},
                      {"expected_previous", previous},
                      {"snapshot",
                       {{"task",
                         {{"base_revision", std::string(40, '1')},
                          {"head_revision", std::string(40, '2')},
                          {"files", json::array()}}},
                        {"previous", nullptr}}}},
                     key);
    }

    // An image comment of one image as the client frames it.
    static std::string image_frame(const std::string& body,
                                   const json& origin = {{"kind", "manual"}}) {
        const std::string image = "not really a png";
        const json header = {{"task_id", kTask},
                             {"task_version", 2},
                             {"body", body},
                             {"origin", origin},
                             {"images",
                              {{{"id", "00000000-0000-4000-8000-0000000000d1"},
                                {"sha256", sha256_of(image)},
                                {"byte_length", image.size()}}}}};
        const std::string text = header.dump();
        std::string frame = "TORIMG01";
        // Writes the length with its highest byte first: a header of 300 bytes, 0x012C, gives 00
        // 00 01 2C. The mask keeps one byte per step.
        for (int shift = 24; shift >= 0; shift -= 8)
            frame += static_cast<char>((text.size() >> shift) & 0xFF);
        return frame + text + image;
    }

    FakeService joined_service;
    FakeWorkspace model{joined_service, seed()};
};

TEST_F(Callers, EveryWriteThatStampsAnIdentityNamesTheCallersOwnMemberAndDevice) {
    const std::string invited_token(64, 'a');
    const json invited = join(invited_token);
    ASSERT_EQ(invited["user_id"], model.user_id());
    // Same user, new device. This caller can therefore be told from the seed's own by the device
    // alone, while the second caller differs in both; a write stamped with the workspace's default
    // identity fails for either.
    ASSERT_NE(invited["device_id"], model.device_id());
    const json other = model.add_device("5e2d1c0b-9a87-4654-8321-0fedcba98765");
    struct Caller {
        const char* who;
        std::string token;
        json user_id;
        json device_id;
    };
    const Caller callers[] = {
        {"a device joined by invitation", invited_token, invited["user_id"], invited["device_id"]},
        {"another member's device", other["token"], other["user_id"], other["device_id"]},
    };
    // The generation of the task's binding, carried from one caller to the next: the first binds
    // over 1 and gets 2, the second binds over 2 and gets 3.
    std::int64_t generation = 1;
    int n = 0;
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.who);
        const std::string key = "caller-" + std::to_string(++n) + "-";
        const json who = {{"user_id", caller.user_id}, {"device_id", caller.device_id}};

        // An image comment: its receipt's origin, and the row's.
        const Answer image =
            send("POST", model.path(std::string("tasks/") + kTask + "/image-feedback"),
                 caller.token, image_frame("With a picture"),
                 {{"Idempotency-Key", key + "image"},
                  {"Content-Type", "application/vnd.torvi.image-feedback"}});
        ASSERT_EQ(image.status, 201) << image.body;
        EXPECT_EQ(image.value()["image_origin"], json({{"user_id", caller.user_id},
                                                       {"device_id", caller.device_id},
                                                       {"kind", "manual"}}));
        // Kept in a variable because operator[] returns a reference into it. Looping straight over
        // model.state()["feedback"] would, before C++23, destroy the temporary while its rows are
        // still being read.
        const json state = model.state();
        for (const json& row : state["feedback"])
            if (row["id"] == image.value()["feedback_id"]) {
                EXPECT_EQ(row["image_origin"], image.value()["image_origin"]);
                EXPECT_EQ(row["author_user_id"], caller.user_id);
            }

        // A review request, a checkpoint and a decision: each record's actor or publisher.
        const Answer requested = write(caller.token, "reviews/commands",
                                       {{"kind", "request_review"},
                                        {"task_id", kTask},
                                        {"task_version", 2},
                                        {"repository_scope", json::array()},
                                        {"unresolved_repository_keys", json::array()},
                                        {"expected_heads", json::array()}},
                                       key + "request");
        ASSERT_EQ(requested.status, 201) << requested.body;
        const Answer published = publish(caller.token, key + "publish");
        ASSERT_EQ(published.status, 201) << published.body;
        // The decision has to quote the id and the coverage hash from the reply to the request.
        // Each caller decides on a new request, so there is no earlier decision to name.
        const Answer decided = write(caller.token, "reviews/commands",
                                     {{"kind", "decide_review"},
                                      {"request_id", requested.value()["request_id"]},
                                      {"coverage_hash", requested.value()["coverage_hash"]},
                                      {"decision", "approve"},
                                      {"note", ""},
                                      {"expected_previous_decision", nullptr}},
                                     key + "decide");
        ASSERT_EQ(decided.status, 201) << decided.body;
        const json reviews = model.reviews();
        // back() is the record just made, since new ones are appended. Requests and checkpoints
        // are wrapped in an object of their own, while a decision stands directly in its list.
        const json& request = reviews["requests"].back()["request"];
        EXPECT_EQ(json({{"user_id", request["actor_user_id"]},
                        {"device_id", request["actor_device_id"]}}),
                  who);
        const json& checkpoint = reviews["checkpoints"].back()["checkpoint"];
        EXPECT_EQ(json({{"user_id", checkpoint["publisher_user_id"]},
                        {"device_id", checkpoint["publisher_device_id"]}}),
                  who);
        const json& decision = reviews["decisions"].back();
        EXPECT_EQ(json({{"user_id", decision["actor_user_id"]},
                        {"device_id", decision["actor_device_id"]}}),
                  who);

        // An agent session bound over the task's current binding, then shown: its device, and
        // that of every delivery of the task's feedback to it. The task's binding keeps its id,
        // its new generation in place of the old one.
        const Answer session =
            write(caller.token, "sessions", {{"provider", "claude_code"}, {"worktree_ids", {"w1"}}},
                  key + "session");
        ASSERT_EQ(session.status, 201) << session.body;
        const Answer bound = write(caller.token, std::string("tasks/") + kTask + "/bindings",
                                   {{"session_id", session.value()["session_id"]},
                                    {"worktree_ids", {"w1"}},
                                    {"expected_generation", generation}},
                                   key + "bind");
        ASSERT_EQ(bound.status, 201) << bound.body;
        EXPECT_EQ(bound.value()["binding_id"], kSeededBinding);
        // The increment happens inside the check, and from here on generation is the new value.
        // gtest evaluates the argument once, so it goes up by exactly one per caller.
        EXPECT_EQ(bound.value()["generation"], ++generation);
        // Linking on requests is off in this test, so the registration and the binding are
        // announced when the link is asked for, and the reply holds the events that this made.
        const json events = send("POST", "/_fake/link").value()["events"];
        std::size_t deliveries = 0;
        bool registered = false;
        for (const json& event : events) {
            const json& data = event["data"];
            if (event["type"] == "session.registered") {
                EXPECT_EQ(data["device_id"], caller.device_id);
                registered = true;
            }
            if (event["type"] != "binding.changed") continue;
            EXPECT_EQ(data["generation"], generation);
            for (const json& delivery : data["deliveries"]) {
                EXPECT_EQ(delivery["device_id"], caller.device_id);
                ++deliveries;
            }
        }
        EXPECT_TRUE(registered) << events.dump();
        // Guards the loop above: without any delivery its checks on the device would never have
        // run. The seeded comment gives the first caller's session something to receive.
        EXPECT_GE(deliveries, 1u) << events.dump();
        const json after = model.state();
        std::vector<json> rows;
        for (const json& row : after["bindings"])
            if (row["task_id"] == kTask)
                rows.push_back({row["id"], row["generation"], row["session_id"]});
        // Compares all rows of the task at once, so a second binding left beside the first would
        // fail here as well as a wrong id, generation or session.
        EXPECT_EQ(rows,
                  (std::vector<json>{{kSeededBinding, generation, session.value()["session_id"]}}));
    }
}

// While linking on requests, the connector's own writes are shown at once: no "/_fake/link".
TEST_F(Callers, LinkingOnRequestsShowsASessionAndItsBindingAsTheyAreMade) {
    // Has to be switched on before the session is registered, because from then on the writes
    // themselves do the linking.
    model.link_agents_on_requests(true);
    const std::string token(64, 'b');
    const json joined = join(token);
    const auto [session, bound] = register_and_bind(token);
    ASSERT_EQ(session.status, 201) << session.body;
    ASSERT_EQ(bound.status, 201) << bound.body;
    const json state = model.state();
    json shown_session;
    for (const json& row : state["sessions"])
        if (row["id"] == session.value()["session_id"]) shown_session = row;
    EXPECT_EQ(shown_session.value("device_id", json()), joined["device_id"])
        << state["sessions"].dump();
    json binding;
    for (const json& row : state["bindings"])
        if (row["id"] == bound.value()["binding_id"]) binding = row;
    EXPECT_EQ(binding.value("generation", json()), 2) << state["bindings"].dump();
    EXPECT_EQ(binding.value("session_id", json()), session.value()["session_id"]);
    // Nothing is left for an explicit link to announce, so the writes had already shown all of it,
    // and asking again doesn't repeat events.
    EXPECT_EQ(send("POST", "/_fake/link").value()["events"], json::array());
}

// As the demo runs it: a teammate's comment posted after the hook linked a session is delivered
// to that session at once, and a comment the session's agent posted is never delivered back to
// it, however often the connection is linked again.
TEST_F(Callers, LinkingOnRequestsDeliversATeammatesCommentAndNeverTheAgentsOwn) {
    model.link_agents_on_requests(true);
    const std::string token(64, 'b');
    (void)join(token);
    const auto [session, bound] = register_and_bind(token);
    ASSERT_EQ(session.status, 201) << session.body;
    ASSERT_EQ(bound.status, 201) << bound.body;
    const json binding = bound.value()["binding_id"];
    auto deliveries_of = [&](const json& feedback_id) {
        json found = json::array();
        const json state = model.state();
        // value is used since the row is const: reading an absent key through the const operator[]
        // is undefined, whereas value gives null, which is equal to neither of the ids looked for.
        for (const json& row : state["deliveries"])
            if (row.value("feedback_id", json()) == feedback_id &&
                row.value("binding_id", json()) == binding)
                found.push_back(row);
        return found;
    };

    const json teammate = model.add_device("5e2d1c0b-9a87-4654-8321-0fedcba98765");
    struct Comment {
        const char* what;
        std::string path;
        std::string body;
        std::string content_type;
    };
    const Comment comments[] = {
        {"a comment", std::string("tasks/") + kTask + "/feedback",
         json{{"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 2}}},
              {"body", "Teammate"}}
             .dump(),
         "application/json"},
        {"an image comment", std::string("tasks/") + kTask + "/image-feedback",
         image_frame("Teammate's picture"), "application/vnd.torvi.image-feedback"},
    };
    json first;
    int n = 0;
    for (const Comment& comment : comments) {
        SCOPED_TRACE(comment.what);
        const Answer posted = send("POST", model.path(comment.path), teammate["token"], comment.body,
                                   {{"Idempotency-Key", "teammate-" + std::to_string(++n)},
                                    {"Content-Type", comment.content_type}});
        ASSERT_EQ(posted.status, 201) << posted.body;
        const json delivered = deliveries_of(posted.value()["feedback_id"]);
        ASSERT_EQ(delivered.size(), 1u) << model.state()["deliveries"].dump();
        EXPECT_EQ(delivered[0]["state"], "queued");
        EXPECT_EQ(delivered[0]["session_id"], session.value()["session_id"]);
        // Keeps the delivery of the plain comment. The receipt further down needs its id for the
        // path and its versions for the body.
        if (first.is_null()) first = delivered[0];
    }

    // The agent's own image comment, on the same connection, then a receipt that links again.
    const Answer own =
        send("POST", model.path(std::string("tasks/") + kTask + "/image-feedback"), token,
             image_frame("The agent's screenshot",
                         {{"kind", "agent"}, {"binding_id", binding}, {"binding_generation", 2}}),
             {{"Idempotency-Key", "own"}, {"Content-Type", "application/vnd.torvi.image-feedback"}});
    ASSERT_EQ(own.status, 201) << own.body;
    const Answer receipt =
        write(token, "deliveries/" + first["id"].get<std::string>() + "/receipts",
              {{"state", "provided"},
               {"feedback_id", first["feedback_id"]},
               {"feedback_version", first["feedback_version"]},
               {"binding_generation", first["binding_generation"]}},
              "r");
    ASSERT_EQ(receipt.status, 200) << receipt.body;
    (void)send("POST", "/_fake/link");
    // By now there have been three occasions to link: the agent's own post, the receipt and the
    // explicit call. None may have queued the comment for its own session.
    EXPECT_EQ(deliveries_of(own.value()["feedback_id"]), json::array())
        << model.state()["deliveries"].dump();
}

// The model stamps what it is sent with the real clock, so that a new item is dated after the
// seed's; the fixed clock dates the item at sequence N N seconds or minutes into 2026.
TEST_F(Callers, EveryStampComesFromTheRealClockUnlessTheFixedOneIsAskedFor) {
    // The bounds are compared with the stamps as text, so both must have the same layout with the
    // year first. They are inclusive, because a stamp may fall in the same second as a bound.
    const auto now = [] {
        return utc_text(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    };
    int n = 0;
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed" : "real");
        model.fixed_clock(fixed);
        // The number keeps the two rounds apart, both in the idempotency keys and in the release's
        // source_key; each round has to create a new release and not meet the first one again.
        const std::string key = "stamp-" + std::to_string(++n) + "-";
        const std::string before = now();
        const Answer commented =
            write(model.token(), std::string("tasks/") + kTask + "/feedback",
                  {{"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 2}}},
                   {"body", key}},
                  key + "comment");
        ASSERT_EQ(commented.status, 201) << commented.body;
        const Answer published = publish(model.token(), key + "publish");
        ASSERT_EQ(published.status, 201) << published.body;
        const json release = model.release_command_elsewhere(
            {{"kind", "import_plan"}, {"source_namespace", "torvi/manual"}, {"source_key", key},
             {"name", "Launch"}, {"purpose", ""}, {"task_ids", {kTask}}});
        ASSERT_EQ(release["action"], "created") << release.dump();
        const std::string after = now();

        std::vector<std::pair<std::string, json>> stamps;
        const json state = model.state();
        for (const json& row : state["feedback"])
            if (row["id"] == commented.value()["feedback_id"])
                stamps.emplace_back("the comment", row["created_at"]);
        for (const json& event : model.events_after(0))
            if (event["type"] == "feedback.created" &&
                event["data"]["feedback_id"] == commented.value()["feedback_id"])
                stamps.emplace_back("its event", event["occurred_at"]);
        stamps.emplace_back("the checkpoint",
                            model.reviews()["checkpoints"].back()["checkpoint"]["created_at"]);
        const json releases = model.releases();
        for (const json& row : releases)
            if (row["id"] == release["release_id"]) stamps.emplace_back("the release", row["created_at"]);
        // One stamp each for the comment, its event, the checkpoint and the release. Fewer would
        // mean that a lookup found nothing, and the loop would then pass without having checked
        // it.
        ASSERT_EQ(stamps.size(), 4u);
        for (const auto& [what, stamp] : stamps) {
            ASSERT_TRUE(stamp.is_string()) << what;
            const std::string text = stamp.get<std::string>();
            if (fixed) {
                // The sequence numbers here are small, so the date stays the first of January:
                // even at a minute each it would take 1440 to reach the next day.
                EXPECT_TRUE(text.starts_with("2026-01-01T")) << what << ": " << text;
            } else {
                EXPECT_LE(before, text) << what;
                EXPECT_LE(text, after) << what;
            }
        }
    }
}

TEST_F(Callers, ATaskWithoutReviewFactsOrRequestsIsAnsweredWithEmptyValidReplies) {
    // Added without repository_keys. The reply below must still carry the member, as an empty
    // array, so a reader needn't tell a missing list from an empty one.
    const std::string plain =
        model.add_task({{"title", "Never reviewed"},
                        {"version", 1},
                        {"assignee_user_id", model.user_id()}})["data"]["task_id"];
    auto query = [&](const json& body) {
        return send("POST", model.path("reviews/query"), model.token(), body.dump());
    };
    const Answer requests = query({{"kind", "requests"}, {"task_id", plain}});
    ASSERT_EQ(requests.status, 200) << requests.body;
    EXPECT_EQ(requests.value()["items"], json::array());
    EXPECT_TRUE(requests.value()["next_before"].is_null());
    const Answer heads = query({{"kind", "heads"}, {"task_id", plain}});
    ASSERT_EQ(heads.status, 200) << heads.body;
    EXPECT_EQ(heads.value()["items"], json::array());
    EXPECT_EQ(heads.value()["task"], json({{"id", plain},
                                           {"workspace_id", model.workspace_id()},
                                           {"version", 1},
                                           {"title", "Never reviewed"},
                                           {"assignee_user_id", model.user_id()},
                                           {"repository_keys", json::array()}}));
    // A task of the workspace declares its own keys; an unknown one is still not found.
    EXPECT_EQ(query({{"kind", "heads"}, {"task_id", kTask}}).value()["task"]["repository_keys"],
              json({"example/app"}));
    EXPECT_EQ(
        query({{"kind", "heads"}, {"task_id", "00000000-0000-4000-8000-00000000dead"}}).status,
        404);
}

TEST_F(Callers, AnInvitationExpiresADayAfterItIsMade) {
    const std::string code = model.enrollment().add_invitations(1).front();
    const Answer listed = send("GET", model.path("invites"));
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json invite = listed.value()["invites"].back();
    // Reads the time up to the seconds and leaves whatever follows unread. timegm takes the parts
    // as UTC; mktime would apply the local time zone, which could shift the difference by an hour
    // across a clock change.
    auto seconds = [](const json& text) {
        std::tm parts{};
        std::istringstream in(text.get<std::string>());
        in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
        return timegm(&parts);
    };
    EXPECT_EQ(seconds(invite["expires_at"]) - seconds(invite["created_at"]), 24 * 60 * 60)
        << invite.dump();
    const Answer preview =
        send("POST", "/v1/enrollment/preview", std::nullopt, json{{"code", code}}.dump());
    // The preview and the owner's list must quote the same moment, so the expiry belongs to the
    // invitation and isn't worked out anew for each reply.
    EXPECT_EQ(preview.value()["expires_at"], invite["expires_at"]);
}

// Runs the real program as a child process on a seed file and sends the inherited requests to it.
// The base's workspace isn't the one being served; tests use it to build paths, which works
// because the seed file names no workspace_id of its own and both sides fall back to the same
// default.
class Program : public Model {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "torvi-workspace-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a string it may write to; the
        // finished path is read from the same variable afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        const std::filesystem::path seed = directory / "workspace.json";
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete on disk before the program is started.
        std::ofstream(seed) << R"({"workspace": {"token": "seeded-token", "cursor": 9},
            "faults": [{"method": "GET", "path": "identity", "fault": "status",
                        "status": 503, "body": {"code": "busy"}, "times": 1},
                       {"method": "GET", "path": "snapshot", "fault": "drop", "times": 1}]})";
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Makes the pipe's write end the child's standard output. The actions run in the child in
        // the order they were added, so the copy is made before the read end is closed there.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        const std::string program = TORVI_FAKE_SERVICE_PROGRAM;
        const std::string seed_path = seed.string();
        // posix_spawn takes pointers to non-const characters and a null pointer at the end. The
        // strings behind them are named variables that live until the call is over.
        char* arguments[] = {const_cast<char*>(program.c_str()),
                             const_cast<char*>("--workspace"),
                             const_cast<char*>(seed_path.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end: while it is open, reading would not
        // report the end of the output when the child exits, and line() would sit out its whole
        // wait.
        close(pipe_ends[1]);
        output = pipe_ends[0];
        // The program prints its origin first, so this waits until the address is known. If no
        // line comes the origin is empty, which the first check of the test reports.
        program_origin = line();
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed half way, hence the -1 in the members. The
        // test for a positive id matters: kill with -1 would signal every process this user may
        // signal.
        if (child > 0) {
            kill(child, SIGTERM);
            int status = 0;
            // Waits for the child to end and collects its status, so it doesn't stay behind as a
            // zombie and no longer writes when the directory is removed.
            waitpid(child, &status, 0);
        }
        if (output >= 0) close(output);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string origin() const override { return program_origin; }

    // The next line of its output; empty when none came within 20 seconds.
    std::string line() {
        while (true) {
            // One read may bring several lines or a part of one. What follows the first newline
            // stays in pending, and the next call uses it up before it waits for more.
            if (auto end = pending.find('\n'); end != std::string::npos) {
                std::string text = pending.substr(0, end);
                pending.erase(0, end + 1);
                return text;
            }
            pollfd ready{output, POLLIN, 0};
            // The 20000 milliseconds apply to each wait, so they start again after every piece
            // that arrives without completing a line.
            if (poll(&ready, 1, 20000) <= 0) return {};
            char buffer[512];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            // 0 is the end of the output, which comes when the child has exited, and a negative
            // number is an error. Either way an unfinished last line is not returned.
            if (n <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path directory;
    pid_t child = -1;
    int output = -1;
    std::string pending;
    std::string program_origin;
};

TEST_F(Program, ServesTheSeedFileAndPrintsEachRequest) {
    ASSERT_TRUE(program_origin.starts_with("http://127.0.0.1:")) << program_origin;
    const std::string identity = workspace.path("identity");
    // The fault in the seed is good for one request, so the first call gets its status and body
    // and the second the real identity. The token is the one in the seed file, which the program
    // must have taken over.
    const Answer busy = send("GET", identity, "seeded-token");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"code":"busy"})");
    EXPECT_EQ(send("GET", identity, "seeded-token").status, 200);
    EXPECT_EQ(send("GET", workspace.path("snapshot"), "seeded-token").status, -1);  // dropped
    // The drop is used up by the request before, and the cursor is the seed file's 9 and not the 3
    // of the base fixture, so this reply comes from the child.
    EXPECT_EQ(send("GET", workspace.path("snapshot"), "seeded-token").value()["cursor"], 9);
    EXPECT_EQ(send("GET", "/_fake/state").value()["effects"], json::object());
    EXPECT_EQ(send("GET", identity, "another-token").status, 401);
    // SetUp has already taken the line with the origin, so the next one belongs to the first
    // request. It is printed although a fault answered that request, with the path as sent and the
    // length of its empty body.
    EXPECT_EQ(line(), "GET " + identity + " (0 body bytes)");
}

}  // namespace
}  // namespace torvi::testing
