// The fake run by hand, as a user tries Torvi with it: a fixed port that a restart keeps, the
// invitation it mints and prints, and the route that shows an agent connection coming up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/review_seed.h"

// Tries the fake both as a separate program and inside the test process. Program starts the
// executable and reads its output by lines, while Client sends requests and turns each reply into
// a status and parsed JSON. The in-process tests seed a FakeWorkspace on a FakeService, act
// through its HTTP routes, and compare the replies with what the workspace object reports. Calls
// to the link route depend on order, as each one returns only the events since the call before.
extern char** environ;

namespace fake_service_tool_test {
namespace {

using nlohmann::json;
using torvi::platform::HttpClient;
using torvi::platform::HttpRequest;
using torvi::platform::Task;
using torvi::testing::FakeService;
using torvi::testing::FakeWorkspace;
using torvi::testing::ReviewSeed;

// A `status` of -1 with a null `value` means that no reply came. A body that is not JSON leaves
// `value` in the library's discarded state.
struct Answer {
    int status = 0;
    json value;
};

class Client {
  public:
    // A null `body` sends none, which is why GET calls pass nullptr to get to the headers. The
    // call blocks until the reply has been read.
    Answer send(const std::string& method, const std::string& url, const json& body = nullptr,
                std::vector<torvi::platform::HttpHeader> headers = {}) {
        HttpRequest request;
        request.method = method;
        request.url = url;
        if (!body.is_null()) request.body = body.dump();
        request.headers = std::move(headers);
        return runtime.block_on([](HttpClient c, HttpRequest r) -> Task<Answer> {
            auto reply = co_await c.send(std::move(r));
            if (!reply) co_return Answer{-1, nullptr};
            auto read = co_await reply->read_body(1 << 20);
            // The `false` turns parse exceptions off, so a body that is not JSON still gives an
            // Answer with its status.
            co_return Answer{reply->status(), json::parse(read.bytes, nullptr, false)};
        }(client, std::move(request)));
    }

  private:
    static HttpClient make() {
        torvi::platform::HttpClientSettings settings;
        settings.allow_plain_loopback = true;
        auto made = HttpClient::create(settings);
        if (!made) std::abort();
        return std::move(*made);
    }
    // Declared before the client so that it is built first and destroyed last.
    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    HttpClient client = make();
};

// A loopback port free a moment ago.
std::uint16_t free_port() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in `address` is still zero, which asks the kernel to pick an unused one;
    // getsockname then reads back which it was.
    bind(listener, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    // Closed before the number is returned, because the program under test has to bind the port
    // itself.
    close(listener);
    return ntohs(address.sin_port);
}

// The program with its arguments, its standard output read line by line.
class Program {
  public:
    explicit Program(std::vector<std::string> arguments) {
        // The program's path becomes argv[0]. The insertion must come before the pointers are
        // taken, as it moves the strings that argv points into.
        arguments.insert(arguments.begin(), TORVI_FAKE_SERVICE_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int ends[2];
        if (pipe(ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end; the read end is of use only to
        // this process.
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        // A failed spawn leaves the child's id unspecified, so it is set to -1, which stop() takes
        // as nothing to signal.
        if (posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ) != 0) child_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // While this process held a write end, the pipe would never report its end. line() would
        // then wait out its 20 seconds for a program that had already exited.
        close(ends[1]);
        output_ = ends[0];
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit status once stopped by SIGTERM.
    int stop() {
        // Stays -1 when there is no child, either because the spawn failed or because stop() was
        // called before. The destructor may therefore follow an explicit stop().
        int status = -1;
        // The guard matters: kill() with -1 would signal every process this user may signal.
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, &status, 0);
            // The id is free for reuse once waited for, so it is forgotten at once and a second
            // stop() cannot hit another process.
            child_ = -1;
        }
        if (output_ >= 0) close(output_);
        output_ = -1;
        return status;
    }

    // The next line; empty when none came within 20 seconds.
    std::string line() {
        for (;;) {
            // One read may bring several lines or part of one. After reading "a\nb" this returns
            // "a" and keeps "b" until its newline arrives.
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            pollfd ready{output_, POLLIN, 0};
            // The 20 seconds apply to each wait for more bytes, so a line that arrives in pieces
            // can take longer in all.
            if (output_ < 0 || poll(&ready, 1, 20000) <= 0) return {};
            char buffer[512];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            // End of output also gives an empty line, at once. That is how the tests see a program
            // that exits without printing, and a last piece without a newline is not returned.
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t child_ = -1;
    int output_ = -1;
    std::string pending_;
};

TEST(FakeServiceTool, ListensOnTheAskedPortAfterARestartAndPrintsAnInviteOfItsOwnMember) {
    const std::filesystem::path seed =
        std::filesystem::path(::testing::TempDir()) / "fake-service-tool-seed.json";
    // The temporary stream is destroyed at the end of this statement, so the seed is flushed and
    // closed before the program opens it.
    std::ofstream(seed) << R"({"workspace": {"role": "owner", "workspace_name": "Demo"}})";
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    Client client;
    std::string code;
    {
        Program program({"--port", std::to_string(port), "--workspace", seed.string(), "--invite"});
        const std::string first = program.line();
        ASSERT_TRUE(first.starts_with(origin + " tvi_inv_")) << first;
        // Skips the origin and the one space after it, leaving only the code.
        code = first.substr(origin.size() + 1);
        // 8 is the length of "tvi_inv_"; 64 characters follow it.
        EXPECT_EQ(code.size(), 8u + 64u) << code;

        // The device chooses its own token when it redeems the code, and the identity request
        // below then signs in with it.
        const std::string token(64, 'a');
        const Answer redeemed = client.send(
            "POST", origin + "/v1/enrollment/redeem",
            {{"code", code}, {"device_name", "Try"}, {"device_token", token}});
        ASSERT_EQ(redeemed.status, 200);
        // The seed's own member, with its role: the demo's tasks and rights are this device's.
        EXPECT_EQ(redeemed.value["user_id"], FakeWorkspace::kUserId);
        EXPECT_EQ(redeemed.value["role"], "owner");
        // The member is the seed's, but redeeming the code makes a new device.
        EXPECT_NE(redeemed.value["device_id"], FakeWorkspace::kDeviceId);
        const Answer identity =
            client.send("GET", origin + "/v1/workspaces/" + std::string(FakeWorkspace::kWorkspaceId) +
                                   "/identity",
                        nullptr, {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(identity.value["user_id"], FakeWorkspace::kUserId);
        // The low seven bits of a wait status hold the signal that ended the process. 0 means that
        // the program handled SIGTERM and exited by itself. The -1 of a program that never started
        // gives 127 and fails too.
        EXPECT_EQ(program.stop() & 0x7f, 0);
    }
    // The same port and seed, now without "--invite": the first line is the origin alone.
    Program again({"--port", std::to_string(port), "--workspace", seed.string()});
    EXPECT_EQ(again.line(), origin);
    // The code redeemed in the first run is of no use after the restart.
    EXPECT_EQ(client.send("POST", origin + "/v1/enrollment/preview", {{"code", code}}).status, 410);

    // A port taken by another listener is said, not served elsewhere.
    Program taken({"--port", std::to_string(port)});
    // `again` is still running and holds the port, so this program ends with nothing on its
    // standard output.
    EXPECT_EQ(taken.line(), "");
    // 0 and 65536 lie just outside the range 1 to 65535, "80a" has a character after its digits,
    // and the last is empty.
    for (const char* bad : {"0", "65536", "80a", ""}) {
        Program refused({"--port", bad});
        EXPECT_EQ(refused.line(), "") << bad;
    }
}

TEST(FakeServiceTool, TheLinkRouteShowsASessionItsBindingAndTheDeliveriesOfItsTaskOnce) {
    FakeService service;
    const std::string task = "00000000-0000-4000-8000-000000000001";
    FakeWorkspace workspace(service, {{"workspace", {{"task_lifecycle_version", 1}}},
                                      {"tasks", {{{"id", task},
                                                  {"workspace_id", FakeWorkspace::kWorkspaceId},
                                                  {"title", "Bound"},
                                                  {"version", 1},
                                                  {"assignee_user_id", FakeWorkspace::kUserId}}}}});
    workspace.add_feedback({{"task_id", task}, {"version", 1}, {"body", "First"}});
    Client client;
    const std::string origin = service.origin();
    // Incremented before each use, so between posts it holds the number of the key last sent. The
    // replay further down relies on this to repeat that key.
    int key = 0;
    auto post = [&](const std::string& path, const json& body) {
        return client.send("POST", origin + workspace.path(path), body,
                           {{"Authorization", "Bearer " + workspace.token()},
                            {"Idempotency-Key", "key-" + std::to_string(++key)}});
    };
    auto link = [&] { return client.send("POST", origin + "/_fake/link").value["events"]; };
    // The feedback added above brings no event here, as no session or binding exists yet.
    EXPECT_EQ(link(), json::array());

    const json session =
        post("sessions", {{"provider", "claude_code"}, {"worktree_ids", {"w1"}},
                          {"capabilities", {{"context", true}}}}).value["session_id"];
    // An expected generation of 0 goes with a task that has no binding yet; the new binding then
    // shows generation 1.
    const Answer bound = post("tasks/" + task + "/bindings",
                              {{"session_id", session}, {"worktree_ids", {"w1"}},
                               {"expected_generation", 0}});
    ASSERT_EQ(bound.status, 201);
    const json binding = bound.value["binding_id"];

    const json first = link();
    // The earlier feedback gets no event of its own: its delivery comes inside the binding's
    // event.
    ASSERT_EQ(first.size(), 2u) << first.dump();
    EXPECT_EQ(first[0]["type"], "session.registered");
    EXPECT_EQ(first[0]["data"]["session_id"], session);
    EXPECT_EQ(first[0]["data"]["device_id"], workspace.device_id());
    EXPECT_EQ(first[1]["type"], "binding.changed");
    const json& shown = first[1]["data"];
    EXPECT_EQ(shown["binding_id"], binding);
    EXPECT_EQ(shown["task_id"], task);
    EXPECT_EQ(shown["generation"], 1);
    EXPECT_EQ(shown["active"], true);
    EXPECT_EQ(shown["worktree_ids"], json({"w1"}));
    ASSERT_EQ(shown["deliveries"].size(), 1u);
    const json delivery = shown["deliveries"][0];
    EXPECT_EQ(delivery["state"], "queued");
    EXPECT_EQ(delivery["device_id"], workspace.device_id());
    EXPECT_EQ(delivery["binding_generation"], 1);
    EXPECT_EQ(delivery["feedback_version"], 1);
    // The two events were handed out by the call before, so nothing is left.
    EXPECT_EQ(link(), json::array());

    // Feedback added since gets its own delivery; a receipt is shown as the delivery's state.
    ASSERT_EQ(post("tasks/" + task + "/feedback",
                   {{"anchor", {{"kind", "task"}, {"task_id", task}, {"task_version", 1}}},
                    {"body", "Second"}}).status,
              201);
    // With the binding in place, new feedback comes as one event that carries its delivery, unlike
    // the first, which was listed under the binding.
    const json later = link();
    ASSERT_EQ(later.size(), 1u) << later.dump();
    EXPECT_EQ(later[0]["type"], "feedback.updated");
    EXPECT_EQ(later[0]["data"]["body"], "Second");
    EXPECT_EQ(later[0]["data"]["delivery"]["binding_id"], binding);
    // A copy of the first feedback's id: only this delivery is acknowledged, and the second must
    // stay queued through all the checks below.
    const std::string delivery_id = delivery["delivery_id"];
    ASSERT_EQ(post("deliveries/" + delivery_id + "/receipts",
                   {{"state", "acknowledged"}, {"feedback_id", delivery["feedback_id"]},
                    {"feedback_version", 1}, {"binding_generation", 1}}).status,
              200);
    const json receipt = link();
    ASSERT_EQ(receipt.size(), 1u) << receipt.dump();
    EXPECT_EQ(receipt[0]["type"], "delivery.acknowledged");
    // The same receipt again under its key is a replay: applied once.
    ASSERT_EQ(client.send("POST", origin + workspace.path("deliveries/" + delivery_id + "/receipts"),
                          {{"state", "acknowledged"}, {"feedback_id", delivery["feedback_id"]},
                           {"feedback_version", 1}, {"binding_generation", 1}},
                          {{"Authorization", "Bearer " + workspace.token()},
                           {"Idempotency-Key", "key-" + std::to_string(key)}})
                  .status,
              200);
    // The replay was sent without post(), which would have taken a fresh key. It answers 200 again
    // but adds neither an event nor a second receipt.
    EXPECT_EQ(link(), json::array());
    const json held = client.send("GET", origin + "/_fake/state").value;
    const json receipts = held.value("receipts", json::array());
    ASSERT_EQ(receipts.size(), 1u) << receipts.dump();
    EXPECT_EQ(receipts[0]["delivery_id"], delivery_id);
    EXPECT_EQ(receipts[0]["body"]["state"], "acknowledged");
    const json rows = held.value("deliveries", json::array());
    ASSERT_EQ(rows.size(), 2u);
    for (const json& row : rows)
        EXPECT_EQ(row["state"], row["id"] == delivery_id ? "acknowledged" : "queued")
            << row.dump();

    // The snapshot sums the events up as a client reduces them.
    const json state = workspace.state();
    // The snapshot's rows carry their identifier as "id", where the link events use names such as
    // "binding_id".
    ASSERT_EQ(state["sessions"].size(), 1u);
    EXPECT_EQ(state["sessions"][0]["device_id"], workspace.device_id());
    ASSERT_EQ(state["bindings"].size(), 1u);
    EXPECT_EQ(state["bindings"][0]["id"], binding);
    ASSERT_EQ(state["deliveries"].size(), 2u);
    for (const json& row : state["deliveries"])
        EXPECT_EQ(row["state"], row["id"] == delivery_id ? "acknowledged" : "queued") << row.dump();
}


TEST(FakeServiceTool, ACheckpointsCountsAreSummedFromItsSnapshotWhenSeededAndWhenPublished) {
    json seed = ReviewSeed::seed();
    json& summary = seed["reviews"]["checkpoints"][0]["checkpoint"];
    // With the counts removed from the seed, the values read back below have to come from the
    // snapshot's lines.
    for (const char* name : {"file_count", "additions", "deletions"}) summary.erase(name);
    json& file = seed["reviews"]["checkpoints"][0]["snapshot"]["task"]["files"][0];
    // One context line, one deletion and two additions.
    file["hunks"][0]["lines"] = {{{"kind", "context"}, {"text", "kept"}},
                                 {{"kind", "deletion"}, {"text", "old"}},
                                 {{"kind", "addition"}, {"text", "new"}},
                                 {{"kind", "addition"}, {"text", "newer"}}};
    // Appends a copy of the first file. Growing the array may move its elements, so `file` must
    // not be used after this.
    seed["reviews"]["checkpoints"][0]["snapshot"]["task"]["files"].push_back(file);
    FakeService service;
    FakeWorkspace workspace(service, seed);
    const json seeded = workspace.reviews()["checkpoints"][0]["checkpoint"];
    // Two equal files give 2 x 2 = 4 additions and 2 x 1 = 2 deletions; the context lines count as
    // neither.
    EXPECT_EQ(seeded["file_count"], 2);
    EXPECT_EQ(seeded["additions"], 4);
    EXPECT_EQ(seeded["deletions"], 2);

    // A checkpoint published through the commands: one added file of one line.
    Client client;
    const Answer published =
        client.send("POST", service.origin() + workspace.path("reviews/commands"),
                    ReviewSeed::publish(),
                    {{"Authorization", "Bearer " + workspace.token()}, {"Idempotency-Key", "p-1"}});
    ASSERT_LT(published.status, 300) << published.value.dump();
    const json checkpoints = workspace.reviews()["checkpoints"];
    ASSERT_EQ(checkpoints.size(), 2u);
    // The published checkpoint comes after the seeded one, and its counts cover its own snapshot
    // only.
    EXPECT_EQ(checkpoints[1]["checkpoint"]["file_count"], 1);
    EXPECT_EQ(checkpoints[1]["checkpoint"]["additions"], 1);
    EXPECT_EQ(checkpoints[1]["checkpoint"]["deletions"], 0);
}

TEST(FakeServiceTool, SeededReleasesHaveTheirPlanVersionsAndCommentsByTheirAuthors) {
    const std::string teammate = "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9";
    const std::string task = "00000000-0000-4000-8000-000000000001";
    const std::string other = "00000000-0000-4000-8000-000000000002";
    json rows = json::array();
    for (const std::string& id : {task, other})
        rows.push_back({{"id", id}, {"workspace_id", FakeWorkspace::kWorkspaceId}, {"version", 1},
                        {"status", "done"}, {"title", "T"}});
    // "invitations" is a count, while "releases" gives each release its first content, then its
    // later plans, then its comments. The second comment names its author and the first does not.
    const json seed = {
        {"tasks", rows},
        {"invitations", 2},
        {"releases",
         {{{"source_key", "launch"}, {"name", "Launch"}, {"task_ids", {task}}, {"creator_user_id", teammate},
           {"plans", {{{"name", "Launch 2"}, {"changes", {{{"task_id", other}, {"disposition", "planned"}, {"reason", ""}}}}}}},
           {"comments", {{{"body", "Ready"}}, {{"author_user_id", teammate}, {"body", "Thanks"}}}}}}}};
    FakeService service;
    FakeWorkspace workspace(service, seed);
    const json releases = workspace.releases();
    ASSERT_EQ(releases.size(), 1u) << releases.dump();
    const json& release = releases[0];
    EXPECT_EQ(release["creator_user_id"], teammate);
    // The release starts at version 1 with one task, and its one later plan makes version 2. That
    // plan also renames it and adds the other task, hence the new name and a task count of 2.
    EXPECT_EQ(release["plan_version"], 2);
    EXPECT_EQ(release["name"], "Launch 2");
    EXPECT_EQ(release["task_count"], 2);
    ASSERT_EQ(release["comments"].size(), 2u);
    // A comment seeded without an author is given to the workspace's own user, not to the
    // release's creator.
    EXPECT_EQ(release["comments"][0]["author_user_id"], FakeWorkspace::kUserId);
    EXPECT_EQ(release["comments"][1]["author_user_id"], teammate);
    // Seeded comments belong to the plan reached after the later plans were applied.
    EXPECT_EQ(release["comments"][1]["plan_version"], 2);
    EXPECT_EQ(workspace.enrollment().invitations(), 2u);

    // A release the service would refuse (its source again with other content) is a seed of the
    // wrong shape.
    json refused = seed;
    // The source key is the one already used, but the name and tasks differ, so it cannot pass for
    // a repeat of the first release.
    refused["releases"].push_back({{"source_key", "launch"}, {"name", "Other"}, {"task_ids", {other}}});
    EXPECT_THROW(FakeWorkspace(service, refused), std::invalid_argument);
}

// The demo workspace of scripts/try fills every screen: the team, tasks of every status with
// briefs, discussions with images and deliveries, two groups with later plans and comments, a
// review request over a checkpoint of several files with decisions, a resolved thread, and an
// invitation; and the model serves it (images, members, reviews, releases).
TEST(FakeServiceTool, TheDemoWorkspaceFillsEveryScreen) {
    std::ifstream file(TORVI_DEMO_WORKSPACE);
    const json seed = json::parse(file);
    FakeService service;
    FakeWorkspace workspace(service, seed);
    Client client;
    const auto get = [&](const std::string& path) {
        return client.send("GET", service.origin() + workspace.path(path), nullptr,
                           {{"Authorization", "Bearer " + workspace.token()}});
    };

    const json members = get("members").value["members"];
    EXPECT_EQ(members.size(), 4u);
    const json snapshot = get("snapshot").value;
    const json& tasks = snapshot["tasks"];
    EXPECT_GE(tasks.size(), 25u);
    std::set<std::string> statuses;
    std::set<std::string> assignees;
    for (const json& task : tasks) {
        statuses.insert(task.value("status", ""));
        assignees.insert(task.value("assignee_user_id", ""));
        // A missing description reads as empty, so it fails here like a blank one.
        EXPECT_FALSE(task.value("description", "").empty()) << task.dump();
        if (task["status"] == "blocked") {
            EXPECT_TRUE(task["blocked_reason"].is_string()) << task.dump();
        }
    }
    // Compared as a whole set: a status that no task has fails, and so does one outside these
    // five.
    EXPECT_EQ(statuses, (std::set<std::string>{"todo", "in_progress", "in_review", "blocked", "done"}));
    // As many as the members above. A task without the assignee key would add the empty string as
    // an entry.
    EXPECT_EQ(assignees.size(), 4u);

    std::size_t images = 0;
    bool resolved = false;
    for (const json& row : snapshot["feedback"]) {
        resolved = resolved || row["review_status"] == "resolved";
        for (const json& image : row.value("attachments", json::array())) {
            ++images;
            // The path asks for version 1 of the feedback, so the demo's images must be served
            // under that version.
            const Answer served = get("tasks/" + row["task_id"].get<std::string>() + "/feedback/" +
                                      row["id"].get<std::string>() + "/versions/1/images/" +
                                      image["id"].get<std::string>());
            EXPECT_EQ(served.status, 200) << image.dump();
        }
    }
    EXPECT_GE(images, 2u);
    EXPECT_TRUE(resolved);
    std::set<std::string> delivered;
    for (const json& row : snapshot["deliveries"]) delivered.insert(row.value("state", ""));
    EXPECT_TRUE(delivered.contains("queued") && delivered.contains("acknowledged"));
    EXPECT_EQ(snapshot["bindings"].size(), 1u);
    EXPECT_EQ(snapshot["sessions"].size(), 1u);

    const json releases = workspace.releases();
    ASSERT_EQ(releases.size(), 2u);
    bool later_plan = false;
    bool own_group = false;
    for (const json& release : releases) {
        // One release with a plan beyond its first is enough, and so is one made by the
        // workspace's own user. Comments are required of both releases.
        later_plan = later_plan || release["plan_version"].get<int>() > 1;
        own_group = own_group || release["creator_user_id"] == workspace.user_id();
        EXPECT_FALSE(release["comments"].empty()) << release["name"];
    }
    EXPECT_TRUE(later_plan);
    EXPECT_TRUE(own_group);

    const json reviews = workspace.reviews();
    ASSERT_EQ(reviews["checkpoints"].size(), 1u);
    const json& checkpoint = reviews["checkpoints"][0];
    EXPECT_GE(checkpoint["checkpoint"]["file_count"].get<int>(), 3);
    ASSERT_EQ(reviews["requests"].size(), 1u);
    const json& request = reviews["requests"][0]["request"];
    // The matching hash ties the request to the one checkpoint in the demo, so the two must change
    // together in the seed.
    EXPECT_EQ(request["repository_scope"][0]["content_hash"], checkpoint["checkpoint"]["content_hash"]);
    EXPECT_GE(reviews["decisions"].size(), 2u);
    EXPECT_FALSE(reviews["resolutions"].empty());
    // A query, unlike the publish command in the earlier test, is sent without an idempotency key.
    const Answer queried = client.send(
        "POST", service.origin() + workspace.path("reviews/query"),
        {{"kind", "request"}, {"request_id", request["id"]}},
        {{"Authorization", "Bearer " + workspace.token()}});
    EXPECT_EQ(queried.status, 200) << queried.value.dump();

    const Answer invites = get("invites");
    ASSERT_EQ(invites.value["invites"].size(), 1u);
    EXPECT_EQ(invites.value["invites"][0]["state"], "active");
}

}  // namespace
}  // namespace fake_service_tool_test
