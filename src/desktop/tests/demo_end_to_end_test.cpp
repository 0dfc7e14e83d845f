// The demo workspace as scripts/try serves it, used through the window's own commands: the demo's
// seed in the fake (linking the agent connector's writes at once, as the program's
// --link-agents does), its repositories made by scripts/try-repositories and opened as the
// project folder, and a device joined by an invitation code by torvi-try-join, not the seed's
// own. An image comment ends shared with nothing pending; a checkpoint of the demo repository
// is previewed and published on top of the demo's own, a line comment is posted on it and the
// demo's review request accepted; a task without review requests reads as an empty review; a
// to-do added on a group's board shows in that group; and agent connections link on two demo
// tasks, one of them the "In review" task that the demo already holds a binding of.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/crypto/base64.h"
#include "torvi/testing/agent_side.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/noise_png.h"
#include "torvi/testing/temp_directory.h"

#include "interface_fixture.h"

namespace demo_end_to_end_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::shell;

// The demo's "In review" task with its checkpoint and review request, and a task in progress,
// both the demo member's own.
const std::string kInReview = "fbe2cd98-173c-493e-abd7-acb92b53e755";
const std::string kInProgress = "cd43723f-4711-4598-86fc-11bbe4881a73";
const std::string kSkylineApp = "83d80315-9419-4308-9bf0-0dc47d10cd14";
const std::string kDemoCheckpoint = "390ce95f-86f9-4ba3-b9e1-84374a429d1c";
const std::string kDemoRequest = "eaa055c8-e260-428e-b26d-f551cee1681d";

// A task of the demo member's own that no one has commented on yet.
const std::string kUncommented = "0a82fabd-208a-4562-b103-bd977d71199d";

// Now as the service writes its times (UTC, to the second), which compare as text.
std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A word for the shell (the name `quoted` would meet std::quoted by argument lookup).
std::string sh(const std::string& text) {
    return torvi::testing::quoted(text);
}

json demo_seed() {
    std::ifstream file(TORVI_DEMO_WORKSPACE);
    return json::parse(file);
}

std::string output_of(const std::string& command, const fs::path& file) {
    shell(command + " > " + sh(file.string()));
    std::string text = torvi::testing::read_file(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class DemoEndToEnd : public interface_fixture::InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = demo_seed();
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        journey->workspace().link_agents_on_requests(true);

        // As scripts/try: the repositories, then the join with a minted code and the project
        // folder, then the window restored from what the join kept.
        projects = scratch.path() / "projects";
        shell("bash " + sh(TORVI_SOURCE_DIR "/scripts/try-repositories") + " " +
              sh(projects.string()));
        const std::string code = journey->workspace().enrollment().add_invitations(1, true).front();
        shell("HOME=" + sh(journey->session().home().string()) + " " + sh(TORVI_TRY_JOIN) + " " +
              sh(journey->service().origin()) + " " + sh(code) + " " + sh(projects.string()) +
              " > /dev/null");
        auto restarted = journey->restart();
        ASSERT_TRUE(restarted) << restarted.error();
        json state;
        for (int i = 0; i < 600; ++i) {
            state = journey->session()
                        .invoke("get_state", json::object())
                        .value("value", json::object());
            if (state.value("connection", "") == "online") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(state.value("connection", ""), "online") << state.dump();
        profile = {{"server_url", state["server_url"]},
                   {"workspace_id", state["workspace_id"]},
                   {"user_id", state["user_id"]},
                   {"device_id", state["device_id"]}};
        ASSERT_EQ(profile["user_id"], journey->workspace().user_id());
        ASSERT_NE(profile["device_id"], journey->workspace().device_id())
            << "not the seed's own device";

        const json repositories = value("get_repositories", json::object());
        for (const json& entry :
             repositories.value("/discovery/repositories"_json_pointer, json::array()))
            worktrees[entry.value("name", "")] = entry.value("worktree_id", "");
        ASSERT_TRUE(worktrees.contains("app") && worktrees.contains("sync-service"))
            << repositories.dump();
    }

    // The command's value, with a failure naming it when it answered an error.
    json value(const std::string& command, const json& arguments) {
        const json answer = journey->session().invoke(command, arguments);
        EXPECT_TRUE(answer.contains("value")) << command << ": " << answer.dump();
        return answer.value("value", json());
    }

    // The row of the fake's `list` whose `member` is `value`, or null.
    json service_row(const std::string& list, const std::string& member, const json& value) {
        const json state = journey->workspace().state();
        for (const json& row : state[list])
            if (row.value(member, json()) == value) return row;
        return nullptr;
    }

    // The launch's claude-plugin folder of the connection `id`.
    fs::path plugin_of(const std::string& id) {
        for (const auto& entry :
             fs::recursive_directory_iterator(journey->session().home() / ".local/share"))
            if (entry.path().filename() == "claude-plugin" &&
                entry.path().parent_path().filename() == id)
                return entry.path();
        return {};
    }

    // A new connection of a Claude Code session to `task` in the app worktree: its id.
    std::string prepare_connection(const std::string& task) {
        const json prepared = value(
            "prepare_agent_connection",
            with_profile(
                {{"taskId", task}, {"provider", "claude"}, {"worktreeIds", {worktrees["app"]}}}));
        for (const json& connection : prepared.value("connections", json::array()))
            if (connection.value("task_id", "") == task &&
                connection.value("state", "") == "awaiting_session")
                return connection.value("id", "");
        ADD_FAILURE() << prepared.dump();
        return {};
    }

    // The connection's row once it reads `state`, else its last row.
    json connection_when(const std::string& id, const std::string& state) {
        return wait_for(
            [&] {
                for (const json& row : value("get_agent_connections", json::object())
                                           .value("connections", json::array()))
                    if (row.value("id", "") == id) return row;
                return json();
            },
            [&](const json& row) { return row.is_object() && row.value("state", "") == state; });
    }

    // The window's view once `done` accepts it, else its last one.
    json view_when(const std::function<bool(const json&)>& done) {
        return wait_for(
            [&] {
                return journey->session().invoke("get_state", json::object()).value("value", json());
            },
            done);
    }

    json with_profile(json arguments) const {
        arguments["profile"] = profile;
        return arguments;
    }

    // The first value of `read` that `done` accepts within 30 seconds, else the last one.
    json wait_for(const std::function<json()>& read, const std::function<bool(const json&)>& done) {
        json last;
        for (int i = 0; i < 600; ++i) {
            last = read();
            if (done(last)) return last;
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    // Clicks the element that `element` finds once it is shown: found and clicked in one
    // evaluation, as a panel may render it anew between two.
    void click_when_shown(const std::string& element) {
        expect_page("(() => { const e = " + element + "; e?.click(); return !!e; })()");
    }

    // The task's page, on one of its tabs.
    void open_task(const std::string& title, const std::string& tab) {
        run("document.querySelector('.destination[aria-label=\"Tasks\"]')?.click();");
        const std::string row =
            "[...document.querySelectorAll('button.task-row')].find((b) => "
            "b.querySelector('.task-row-title')?.textContent === " +
            json(title).dump() + ")";
        click_when_shown(row);
        expect_page("document.querySelector('.task-title')?.textContent === " + json(title).dump());
        run("document.querySelector('#tab-" + tab + "').click();");
        expect_page("document.querySelector('#tab-" + tab +
                    "').getAttribute('aria-selected') === 'true'");
    }

    // Screenshots at both window sizes, `element` scrolled into view first.
    void look(const std::string& name, const std::string& element) {
        journey->at_window_sizes([&](const std::string& size) {
            run("(" + element + ")?.scrollIntoView({ block: 'center' });");
            journey->screenshot(name + "-" + size);
        });
    }

    torvi::testing::TempDirectory scratch;
    fs::path projects;
    json profile;
    std::map<std::string, std::string> worktrees;
};

TEST_F(DemoEndToEnd, AnImageCommentOnADemoTaskEndsSharedWithNothingPending) {
    const json task = {{"taskId", kInProgress}};
    const json staged = value(
        "stage_feedback_image",
        with_profile({{"taskId", kInProgress},
                      {"bytes", torvi::crypto::base64_encode(torvi::testing::noise_png(24, 16))},
                      {"caption", "The banner over the forecast"}}));
    ASSERT_TRUE(staged.contains("id")) << staged.dump();
    const json published = value("publish_image_comment",
                                 with_profile({{"taskId", kInProgress},
                                               {"taskVersion", 2},
                                               {"body", "The offline banner hides the first hour."},
                                               {"stageIds", {staged["id"]}}}));
    EXPECT_EQ(published.value("state", ""), "confirmed") << published.dump();

    // Nothing waits to be shared, and the service holds the comment once, from this device.
    const json operations = value("image_operations", with_profile(task));
    for (const json& operation : operations.is_array() ? operations : json::array())
        EXPECT_EQ(operation.value("state", ""), "confirmed") << operations.dump();
    std::size_t held = 0;
    const json state = journey->workspace().state();
    for (const json& row : state["feedback"]) {
        if (row.value("body", "") != "The offline banner hides the first hour.") continue;
        ++held;
        EXPECT_EQ(row["image_origin"]["device_id"], profile["device_id"]) << row.dump();
    }
    EXPECT_EQ(held, 1u);

    // The discussion shows it once, shared, with no card asking to share it again.
    open_task("Keep edits made offline and send them on reconnect", "discussion");
    const std::string panel = "document.querySelector('#panel-discussion')";
    expect_page(panel + "?.textContent.includes('The offline banner hides the first hour.') && " +
                panel + ".querySelectorAll('img').length > 0");
    EXPECT_EQ(page(panel + ".textContent.includes('Waiting to share')"), false);
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-discussion button')].some((b) => "
                   "b.textContent.includes('Retry image comment'))"),
              false);
    look(
        "demo-image-comment",
        "[...document.querySelectorAll('#panel-discussion *')].find((e) => "
        "e.children.length === 0 && e.textContent === 'The offline banner hides the first hour.')");
}

TEST_F(DemoEndToEnd, ACheckpointOfTheDemoRepositoryIsPublishedCommentedAndItsRequestAccepted) {
    const fs::path app = projects / "app";
    const std::string base =
        output_of("git -C " + sh(app.string()) + " rev-parse HEAD~1", scratch.path() / "base");
    const std::string head =
        output_of("git -C " + sh(app.string()) + " rev-parse HEAD", scratch.path() / "head");
    const json demo = journey->workspace().reviews()["checkpoints"][0]["checkpoint"];
    ASSERT_EQ(demo["id"], kDemoCheckpoint);
    // The demo's checkpoint names this repository's own commits.
    EXPECT_EQ(demo["base_revision"], base);
    EXPECT_EQ(demo["head_revision"], head);
    // Its counts are those of Git's own diff of the two, file by file.
    std::map<std::string, std::pair<int, int>> counted;
    const json seeded = journey->workspace().reviews()["checkpoints"][0]["snapshot"];
    for (const json& file : seeded["task"]["files"]) {
        auto& [added, deleted] =
            counted[file["new_path"].is_string() ? file["new_path"] : file["old_path"]];
        for (const json& hunk : file["hunks"])
            for (const json& line : hunk["lines"]) {
                added += line["kind"] == "addition";
                deleted += line["kind"] == "deletion";
            }
    }
    std::map<std::string, std::pair<int, int>> git;
    std::istringstream numstat(output_of("git -C " + sh(app.string()) + " diff --numstat " + base +
                                             " " + head,
                                         scratch.path() / "numstat"));
    int added = 0;
    int deleted = 0;
    std::string path;
    while (numstat >> added >> deleted >> path) git[path] = {added, deleted};
    EXPECT_EQ(counted, git);
    int total_added = 0;
    int total_deleted = 0;
    for (const auto& [file, lines] : git) {
        total_added += lines.first;
        total_deleted += lines.second;
    }
    EXPECT_EQ(demo["file_count"], git.size());
    EXPECT_EQ(demo["additions"], total_added);
    EXPECT_EQ(demo["deletions"], total_deleted);
    const std::string started = utc_now();

    const json source = {{"taskId", kInReview},
                         {"worktreeId", worktrees["app"]},
                         {"baseRevision", base},
                         {"repositoryId", kSkylineApp}};
    const json previewed = value("preview_checkpoint", with_profile(source));
    ASSERT_TRUE(previewed.contains("identity_fingerprint")) << previewed.dump();
    const json saved =
        value("save_review_source",
              with_profile({{"taskId", kInReview},
                            {"repositoryId", kSkylineApp},
                            {"worktreeId", worktrees["app"]},
                            {"baseRevision", base},
                            {"mode", "manual"},
                            {"enabled", true},
                            {"expectedIdentity", previewed["identity_fingerprint"]}}));
    ASSERT_TRUE(saved.contains("id")) << saved.dump();

    // A commit on top of the demo's checkpoint, published as its successor.
    shell("cd " + sh(app.string()) +
          " && printf '\\n// Conflicts are shown, never dropped.\\n' >> src/sync/merge.ts && "
          "git -c user.name=Mira -c user.email=mira@skyline.example commit -q -am 'Say what a "
          "conflict keeps'");
    const std::string next =
        output_of("git -C " + sh(app.string()) + " rev-parse HEAD", scratch.path() / "next");
    (void)value("publish_checkpoint", with_profile({{"sourceId", saved["id"]}}));
    const json checkpoints = journey->workspace().reviews()["checkpoints"];
    ASSERT_EQ(checkpoints.size(), 2u) << checkpoints.dump();
    const json& published = checkpoints[1]["checkpoint"];
    EXPECT_EQ(published["head_revision"], next);
    EXPECT_EQ(published["previous_id"], kDemoCheckpoint);
    EXPECT_EQ(published["publisher_device_id"], profile["device_id"]);
    // Dated as it was made, after the demo's own.
    EXPECT_LE(started, published.value("created_at", "")) << published.dump();
    EXPECT_LE(published.value("created_at", ""), utc_now()) << published.dump();

    // A line comment on a new line of the merge module, and the demo's request accepted.
    std::size_t merge_module = 0;
    const json files = checkpoints[1]["snapshot"]["task"]["files"];
    while (merge_module < files.size() && files[merge_module]["new_path"] != "src/sync/merge.ts")
        ++merge_module;
    ASSERT_LT(merge_module, files.size()) << files.dump();
    const json commented =
        value("mutate_review", with_profile({{"request",
                                              {{"kind", "comment"},
                                               {"task_id", kInReview},
                                               {"task_version", 2},
                                               {"checkpoint_id", published["id"]},
                                               {"comparison", "task"},
                                               {"file_index", merge_module},
                                               {"side", "new"},
                                               {"line_start", 13},
                                               {"line_end", 13},
                                               {"body", "Name the clock's tie-break here."}}}}));
    EXPECT_NE(commented.value("state", ""), "failed") << commented.dump();
    json comment;
    const json state = journey->workspace().state();
    for (const json& row : state["feedback"])
        if (row.value("body", "") == "Name the clock's tie-break here.") comment = row;
    ASSERT_TRUE(comment.is_object()) << commented.dump();
    EXPECT_EQ(comment["anchor"]["kind"], "code");
    EXPECT_EQ(comment["anchor"]["checkpoint_id"], published["id"]);
    EXPECT_EQ(comment["author_user_id"], profile["user_id"]);

    // The request is read first, as its panel reads it before a decision is offered.
    const json request =
        value("review_query",
              with_profile({{"query", {{"kind", "request"}, {"request_id", kDemoRequest}}}}));
    EXPECT_TRUE(request.is_object()) << request.dump();
    const json accepted =
        value("mutate_review", with_profile({{"request",
                                              {{"kind", "decide_review"},
                                               {"request_id", kDemoRequest},
                                               {"coverage_hash", std::string(64, 'c')},
                                               {"expected_previous_decision", nullptr},
                                               {"decision", "approve"},
                                               {"note", nullptr}}}}));
    EXPECT_NE(accepted.value("state", ""), "failed") << accepted.dump();
    const json decision = journey->workspace().reviews()["decisions"].back();
    EXPECT_EQ(decision["decision"], "approve") << decision.dump();
    EXPECT_EQ(decision["actor_device_id"], profile["device_id"]);

    // The new checkpoint's diff with the comment beside its line.
    open_task("Sync conflicts lose the newest edit", "review");
    const std::string open_checkpoint =
        "[...document.querySelectorAll('#panel-review button')].find((b) => "
        "b.getAttribute('aria-label') === 'Open Skyline App checkpoint " +
        next.substr(0, 8) + "')";
    // The request's view first, which leads to the current changes.
    expect_page("(() => { const open = " + open_checkpoint +
                "; if (open) { open.click(); return true; } "
                "[...document.querySelectorAll('#panel-review button')].find((b) => "
                "b.textContent === 'Review current changes')?.click(); return false; })()");
    const std::string merge_file =
        "[...document.querySelectorAll('#panel-review .diff-file')].find((b) => "
        "b.textContent.includes('src/sync/merge.ts'))";
    click_when_shown(merge_file);
    expect_page(merge_file + "?.getAttribute('aria-pressed') === 'true'");
    expect_page(
        "document.querySelector('#panel-review')?.textContent.includes(\"Name the clock's "
        "tie-break here.\")");
    expect_page(
        "document.querySelector('.review-inspector')?.textContent.includes(\"Name the clock's "
        "tie-break here.\")");
    look("demo-review-diff", "document.querySelector('#panel-review .diff-view')");
    // The feedback column stands at the top of the panel, beside the request.
    look("demo-review-comment", "document.querySelector('.review-inspector')");
}

// A demo task that no one asked to review reads as an empty review, which its tab shows as such.
TEST_F(DemoEndToEnd, ATaskWithoutReviewRequestsReadsAsAnEmptyReview) {
    for (const char* kind : {"requests", "heads", "task"}) {
        SCOPED_TRACE(kind);
        const json answer = value(
            "review_query", with_profile({{"query", {{"kind", kind}, {"task_id", kInProgress}}}}));
        ASSERT_TRUE(answer.is_object());
        EXPECT_TRUE(answer.value("error", json()).is_null()) << answer.dump();
        EXPECT_EQ(answer.value("/data/items"_json_pointer, json()), json::array()) << answer.dump();
    }
    open_task("Keep edits made offline and send them on reconnect", "review");
    const std::string panel = "document.querySelector('#panel-review')";
    expect_page(panel + "?.textContent.includes('Code review')");
    for (const char* refusal :
         {"The code review request was rejected.", "Shared checkpoints unavailable"})
        EXPECT_EQ(page(panel + ".textContent.includes(" + json(refusal).dump() + ")"), false)
            << refusal;
}

// A to-do added on the "Offline mode" board joins that group: its To do column and its list
// show it, and the service's group holds the link in its next plan version.
TEST_F(DemoEndToEnd, AToDoAddedOnAGroupsBoardShowsInThatColumnAndTheGroupsList) {
    const std::string title = "Show when the radar was last refreshed";
    const std::string group_row = "[...document.querySelectorAll('button.group-row')].find((b) => "
                                  "b.querySelector('.group-row-name')?.textContent === 'Offline mode')";
    expect_page("(() => { const row = " + group_row + "; if (row) { row.click(); return true; }"
                "document.querySelector('.destination[aria-label=\"Features & releases\"]')?.click();"
                "return false; })()");
    expect_page("document.querySelector('.group-title')?.textContent === 'Offline mode' && "
                "document.querySelectorAll('.board-card').length > 0");
    const std::string add = "document.querySelector('button[aria-label=\"Add a to-do\"]')";
    expect_page("!!" + add + " && !" + add + ".disabled");
    run(add + ".click();");
    expect_page("document.activeElement?.placeholder === 'What needs doing?'");
    run("const field = document.activeElement; field.value = " + json(title).dump() + ";"
        "field.dispatchEvent(new Event('input', { bubbles: true })); field.form.requestSubmit();");
    expect_page("document.querySelector('.task-board [aria-live]')?.textContent === " +
                json(title + " added to To do.").dump());

    const std::string card = "document.querySelector('.board-card[aria-label=" + json(title).dump() + "]')";
    expect_page(card + "?.closest('.board-column')?.dataset.status === 'todo'");
    look("demo-group-quick-add", card);

    run("[...document.querySelectorAll('[role=group] button')].find((b) => b.textContent === 'List').click();");
    expect_page("[...document.querySelectorAll('.group-task-rows > li')].some((row) => "
                "row.textContent.includes(" + json(title).dump() + "))");

    const json task = service_row("tasks", "title", title);
    ASSERT_TRUE(task.is_object());
    json links;
    for (const json& release : journey->workspace().releases())
        if (release.value("name", "") == "Offline mode") links = release["plans"].back()["links"];
    bool linked = false;
    for (const json& link : links)
        linked = linked || (link.value("task_id", "") == task["id"] &&
                            link.value("disposition", "") == "planned");
    EXPECT_TRUE(linked) << links.dump();
}

TEST_F(DemoEndToEnd, AnAgentConnectionLinksOnTheInReviewTaskAndAnother) {
    const fs::path app = fs::canonical(projects / "app");
    int n = 0;
    for (const std::string& task : {kInReview, kInProgress}) {
        SCOPED_TRACE(task);
        const std::string id = prepare_connection(task);
        ASSERT_FALSE(id.empty());

        // The launch's hook, as Claude Code runs it when the session starts.
        const fs::path plugin = plugin_of(id);
        ASSERT_FALSE(plugin.empty()) << "no launch files of " << id;
        const json hooks = json::parse(torvi::testing::read_file(plugin / "hooks/hooks.json"));
        const std::string hook = hooks["hooks"]["SessionStart"][0]["hooks"][0]["command"];
        const fs::path input = scratch.path() / ("hook-" + std::to_string(++n));
        torvi::testing::write_file(
            input, json{{"hook_event_name", "SessionStart"},
                        {"session_id", "11111111-2222-4333-8444-00000000000" + std::to_string(n)},
                        {"cwd", app.string()},
                        {"transcript_path", (app / ".transcript.jsonl").string()}}
                           .dump() +
                       "\n");
        shell("cd " + sh(app.string()) + " && HOME=" + sh(journey->session().home().string()) +
              " ASAN_OPTIONS=detect_leaks=0 sh -c " + sh(hook) + " < " + sh(input.string()) +
              " > /dev/null");

        const json connection = connection_when(id, "linked");
        EXPECT_EQ(connection.value("state", ""), "linked") << connection.dump();
    }

    open_task("Sync conflicts lose the newest edit", "overview");
    expect_page("document.querySelector('.agent-panel')?.textContent.includes('Session linked')");
    look("demo-agent-linked", "document.querySelector('.agent-panel')");
}

// The agent's side as Claude Code runs it: a teammate's comment posted in the window after the
// hook linked the session reaches the session's next prompt with nothing done by hand; the
// comment the agent then posts itself does not come back to it; both are dated today.
TEST_F(DemoEndToEnd, ATeammatesCommentReachesTheLinkedAgentAndItsOwnCommentDoesNot) {
    const std::string started = utc_now();
    const fs::path app = fs::canonical(projects / "app");
    const std::string id = prepare_connection(kUncommented);
    ASSERT_FALSE(id.empty());
    const fs::path plugin = plugin_of(id);
    ASSERT_FALSE(plugin.empty()) << "no launch files of " << id;
    auto agent = torvi::testing::AgentSide::start(plugin, "11111111-2222-4333-8444-000000000009",
                                                  app, std::chrono::steady_clock::now() + 5min);
    ASSERT_TRUE(agent) << agent.error();
    (void)agent->hook("SessionStart");
    const json linked = connection_when(id, "linked");
    ASSERT_EQ(linked.value("state", ""), "linked") << linked.dump();

    // A teammate's comment, from the window.
    const std::string said = "Time the first sync after a cold start too.";
    (void)value("add_feedback", with_profile({{"taskId", kUncommented}, {"body", said}}));
    const json teammate = wait_for([&] { return service_row("feedback", "body", said); },
                                   [](const json& row) { return row.is_object(); });
    ASSERT_TRUE(teammate.is_object()) << "the comment never reached the service";
    const json shown = view_when([&](const json& view) {
        for (const json& row : view.value("deliveries", json::array()))
            if (row.value("feedback_id", json()) == teammate["id"]) return true;
        return false;
    });
    // The hook gives up after its 250 ms budget, which a loaded machine can overrun; the offer
    // then comes back at a later prompt, once its lease has run out.
    std::optional<std::string> notice;
    const auto prompts_until = std::chrono::steady_clock::now() + 40s;
    while (!notice && std::chrono::steady_clock::now() < prompts_until) {
        notice = agent->hook("UserPromptSubmit");
        if (!notice) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(notice.has_value()) << "no delivery reached the agent: "
                                    << shown.value("deliveries", json()).dump();
    EXPECT_TRUE(notice->starts_with("Torvi teammate feedback")) << *notice;
    EXPECT_NE(notice->find(said), std::string::npos) << *notice;
    const auto offer = torvi::testing::offer_in(*notice);
    ASSERT_TRUE(offer.has_value()) << *notice;
    EXPECT_EQ(offer->feedback_id, teammate["id"]);
    const auto acknowledged = agent->call("acknowledge_feedback",
                                          {{"delivery_id", offer->delivery_id},
                                           {"feedback_id", offer->feedback_id},
                                           {"feedback_version", offer->feedback_version}});
    ASSERT_TRUE(acknowledged) << acknowledged.error();

    // The agent's own image comment, through its MCP tools.
    const fs::path shot = app / "cold-start.png";
    torvi::testing::write_file(shot, torvi::testing::noise_png(32, 20));
    const auto staged = agent->call("stage_image", {{"path", shot.string()}, {"caption", "Timings"}});
    ASSERT_TRUE(staged) << staged.error();
    const std::string answered = "Cold start sync now takes 1.2 s; screenshot attached.";
    const auto posted = agent->call("post_image_comment",
                                    {{"body", answered},
                                     {"stage_ids", {staged->value("stage_id", "")}},
                                     {"operation_id", "3f0c2b9e-7d41-4a5c-9e8f-1a2b3c4d5e6f"}});
    ASSERT_TRUE(posted) << posted.error();
    const json own = wait_for([&] { return service_row("feedback", "body", answered); },
                              [](const json& row) { return row.is_object(); });
    ASSERT_TRUE(own.is_object()) << posted->dump();
    EXPECT_EQ(own.value("/image_origin/kind"_json_pointer, json()), "agent") << own.dump();

    // Once the window holds all the service did after the acknowledgement and the comment, the
    // next prompt brings the agent nothing.
    const json receipt = wait_for(
        [&] { return service_row("deliveries", "id", json(offer->delivery_id)); },
        [](const json& row) { return row.is_object() && row.value("state", "") == "acknowledged"; });
    EXPECT_EQ(receipt.value("state", ""), "acknowledged") << receipt.dump();
    const std::int64_t cursor = journey->workspace().cursor();
    const json caught_up = view_when(
        [&](const json& view) { return view.value("cursor", std::int64_t{0}) >= cursor; });
    ASSERT_GE(caught_up.value("cursor", std::int64_t{0}), cursor);
    const std::optional<std::string> echoed = agent->hook("UserPromptSubmit");
    EXPECT_FALSE(echoed.has_value()) << *echoed;
    agent->stop();

    // Each new item is dated as it was made: today, after the seed's.
    const std::string ended = utc_now();
    for (const json& row : {service_row("feedback", "id", teammate["id"]),
                            service_row("feedback", "id", own["id"])}) {
        const std::string at = row.value("created_at", "");
        EXPECT_LE(started, at) << row.dump();
        EXPECT_LE(at, ended) << row.dump();
    }

    open_task("Measure sync time per device", "discussion");
    const std::string panel = "document.querySelector('#panel-discussion')";
    expect_page(panel + "?.textContent.includes(" + json(answered).dump() + ")");
    look("demo-agent-discussion",
         "[...document.querySelectorAll('#panel-discussion *')].find((e) => "
         "e.children.length === 0 && e.textContent === " + json(said).dump() + ")");
}

}  // namespace
}  // namespace demo_end_to_end_test
