// The Code review panel in the real window against the fake workspace: checkpoints of two
// repositories published by another member, captured from temporary git repositories; opening
// one, its history and an older page, a newer head arriving with the review event, the cached
// checkpoint while offline, a code comment in the inspector and its discussion card; and a
// member who may not share, on a task with nothing shared.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/json/record.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi_repositories/checkpoints/capture.h"
#include "torvi_repositories/identity.h"

namespace interface_review_panel_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::FakeWorkspace;
using torvi::testing::GitFixture;
using torvi::testing::InterfaceJourneyOptions;

// Both tasks are seeded for every test, but the checkpoint summaries and the code comment carry
// this id alone, so this is the task that has something to review.
const std::string kTask = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807";
// It differs from kTask in the last digit only. No checkpoint names it, which is what makes its
// review panel show the empty state.
const std::string kBareTask = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190808";
// This account publishes the checkpoints, writes the comment and is the assignee of both tasks.
// The signed-in member is therefore someone else on every count.
const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000001";
const std::string kOtherDevice = "7b2e4c1d-0000-4000-8000-000000000002";
const std::string kApi = "a0000000-0000-4000-8000-000000000001";
const std::string kWeb = "a0000000-0000-4000-8000-000000000002";
const std::string kApi1 = "c0000000-0000-4000-8000-000000000001";
const std::string kWeb1 = "c0000000-0000-4000-8000-000000000002";
const std::string kApi2 = "c0000000-0000-4000-8000-000000000003";
const std::string kApi3 = "c0000000-0000-4000-8000-000000000004";
const std::string kComment = "f0000000-0000-4000-8000-000000000001";

struct Repo {
    std::string id;
    std::string key;
    std::string name;
};
// These copy kApi and kWeb, which must stay above them: constants of one file are initialized in
// the order they are written.
const Repo kApiRepo{kApi, "github.com/acme/api", "api"};
const Repo kWebRepo{kWeb, "github.com/acme/web", "web"};

// One published checkpoint: the captured snapshot's value form and the summary the service
// keeps of it.
struct Published {
    json checkpoint;
    json snapshot;
    // Reads the head from the summary, which commit_and_capture() copied from the snapshot, so
    // labels checked against it match what was really committed. It needs a filled summary.
    std::string head() const { return checkpoint["head_revision"]; }
};

// Holds two git repositories and the four checkpoints captured from them. Each test starts with
// three of them published and the window open but not yet connected; reviews(true) adds the
// fourth.
class InterfaceReviewPanel : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        // A skip inside the base SetUp() returns from that function only, so it has to be checked
        // again here before any repository is made.
        if (IsSkipped()) return;
        api_ = git_.repository("api");
        web_ = git_.repository("web");
        // Captures run in publishing order. Each api checkpoint after the first is compared with
        // the one before it, so api1_ must exist before api2_, and api2_ before api3_. The
        // sequence numbers 1 to 4 also order the creation times.
        api1_ = commit_and_capture(api_, kApiRepo, kApi1, 1, "src/app.txt", "one\n", std::nullopt);
        web1_ = commit_and_capture(web_, kWebRepo, kWeb1, 2, "index.html", "<p>hi</p>\n", std::nullopt);
        api2_ = commit_and_capture(api_, kApiRepo, kApi2, 3, "src/app.txt", "one\ntwo\n", api1_);
        // Captured here with the others but left out of the seed. The first test publishes it
        // later as the newer head.
        api3_ = commit_and_capture(api_, kApiRepo, kApi3, 4, "src/app.txt", "one\ntwo\nthree\n", api2_);

        InterfaceJourneyOptions options;
        // seed() reads revisions and file paths out of the captured snapshots, so it can only run
        // once the captures above are done.
        options.workspace = seed();
        // If opening the window fails, SetUp() returns here, before journey is used, and gtest
        // does not run the test body.
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        // Two checkpoints a page, so the first history page leaves an older one.
        journey->workspace().review_page_size(2);
    }

    // Writes one file, commits it and captures the repository as a checkpoint, then builds the
    // summary from that capture, so its revisions and counts agree with the snapshot. The optional
    // previous checkpoint gives the head to compare with and the id to link to; pass nullopt for
    // the first one of a repository.
    Published commit_and_capture(const std::filesystem::path& repository, const Repo& repo,
                                 const std::string& id, int sequence, const std::string& file,
                                 const std::string& bytes, const std::optional<Published>& previous) {
        git_.write(repository, file, bytes);
        git_.commit_all(repository, "change " + std::to_string(sequence));
        const std::string path = repository.string();
        // head() returns a new string, and the capture call takes only a view of it. Keeping the
        // string in a local lets that view stay valid through the call, as does path above.
        const std::optional<std::string> previous_head =
            previous ? std::optional<std::string>(previous->head()) : std::nullopt;
        auto captured = torvi_repositories::checkpoints::capture(
            path, torvi_repositories::identity(torvi_repositories::worktree_kind_word, path), "",
            previous_head ? std::optional<std::string_view>(*previous_head) : std::nullopt);
        // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
        // recorded with ADD_FAILURE() and an empty result goes back.
        if (!captured) {
            ADD_FAILURE() << captured.error().message();
            return {};
        }
        const json snapshot = torvi::json::to_value(*captured);
        int additions = 0;
        int deletions = 0;
        // Counts lines over every hunk of every file in the task comparison. Each test of the kind
        // adds 0 or 1, so a hunk with an addition, a deletion and another addition raises the
        // totals by 2 and 1. A line of another kind counts in neither.
        for (const json& changed : snapshot["task"]["files"])
            for (const json& hunk : changed["hunks"])
                for (const json& line : hunk["lines"]) {
                    additions += line["kind"] == "addition";
                    deletions += line["kind"] == "deletion";
                }
        // The sequence is pasted in as the last digit of the minute, so 3 gives 10:03:00Z and a
        // number above 9 would no longer form a valid time. The first checkpoint of a repository
        // gets a null previous_id; later ones name the checkpoint they follow.
        const json summary = {{"id", id},
                              {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
                              {"task_id", kTask},
                              {"repository_id", repo.id},
                              {"repository_key", repo.key},
                              {"repository_name", repo.name},
                              {"base_revision", snapshot["task"]["base_revision"]},
                              {"head_revision", snapshot["task"]["head_revision"]},
                              {"previous_id", previous ? json(previous->checkpoint["id"]) : json(nullptr)},
                              {"content_hash", std::string(64, '0')},
                              {"created_sequence", sequence},
                              {"created_at", "2026-01-05T10:0" + std::to_string(sequence) + ":00Z"},
                              {"publisher_user_id", kOther},
                              {"publisher_device_id", kOtherDevice},
                              {"file_count", snapshot["task"]["files"].size()},
                              {"additions", additions},
                              {"deletions", deletions}};
        return {summary, snapshot};
    }

    // The part of a task that both the task list and the review data carry. seed() adds a status
    // to its own copies, while reviews() uses it as it is.
    static json review_task(const std::string& id, const std::string& title) {
        return {{"id", id},
                {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
                {"version", 1},
                {"title", title},
                {"assignee_user_id", kOther},
                {"repository_keys", {kApiRepo.key, kWebRepo.key}}};
    }

    // Builds the review side of the workspace. It is used twice: without the newest api checkpoint
    // for the seed, and with it when the first test replaces the review data while the window is
    // open.
    json reviews(bool with_newer) const {
        json checkpoints = json::array();
        // Pointers avoid copying whole snapshots just to loop over them. The list is in publishing
        // order, sequences 1, 2 and 3.
        for (const Published* published : {&api1_, &web1_, &api2_})
            checkpoints.push_back({{"checkpoint", published->checkpoint}, {"snapshot", published->snapshot}});
        if (with_newer) checkpoints.push_back({{"checkpoint", api3_.checkpoint}, {"snapshot", api3_.snapshot}});
        const std::string ws(FakeWorkspace::kWorkspaceId);
        return {{"repositories",
                 {{{"id", kApi}, {"workspace_id", ws}, {"key", kApiRepo.key}, {"name", kApiRepo.name}},
                  {{"id", kWeb}, {"workspace_id", ws}, {"key", kWebRepo.key}, {"name", kWebRepo.name}}}},
                {"checkpoints", std::move(checkpoints)},
                {"tasks", {review_task(kTask, "Ship the parser"), review_task(kBareTask, "Write the notes")}}};
    }

    // The whole starting workspace: a plain member, two tasks assigned to someone else, one open
    // code comment and the three first checkpoints.
    json seed() const {
        const std::string ws(FakeWorkspace::kWorkspaceId);
        json task = review_task(kTask, "Ship the parser");
        task["status"] = "in_progress";
        json bare = review_task(kBareTask, "Write the notes");
        bare["status"] = "todo";
        // An explicit empty array, since a default json value would be null. This task declares no
        // repository in the task list.
        bare["repository_keys"] = json::array();
        // Another member's comment on the first file of the second api checkpoint.
        const json& compared = api2_.snapshot["task"];
        const json anchor = {{"kind", "code"}, {"task_id", kTask}, {"task_version", 1},
                             {"checkpoint_id", kApi2}, {"repository_id", kApi}, {"comparison", "task"},
                             {"base_revision", compared["base_revision"]},
                             {"head_revision", compared["head_revision"]}, {"file_index", 0},
                             {"old_path", compared["files"][0]["old_path"]},
                             {"new_path", compared["files"][0]["new_path"]}, {"side", "new"},
                             {"line_start", 1}, {"line_end", 1}};
        return {{"workspace", {{"workspace_name", "Review team"}, {"role", "member"}, {"cursor", 10},
                               {"review_decision_version", 1}}},
                {"tasks", {task, bare}},
                {"feedback", {{{"id", kComment}, {"workspace_id", ws}, {"task_id", kTask}, {"version", 1},
                               {"body", "Why two lines here?"}, {"author_user_id", kOther},
                               {"created_at", "2026-01-05T11:00:00Z"}, {"created_sequence", 1},
                               {"anchor", anchor}, {"review_status", "open"}}}},
                {"reviews", reviews(false)}};
    }

    // Goes from the task list to the selected Code review tab of one task. The list must be on the
    // page when it is called.
    void open_task(const std::string& title) {
        // dump() turns the title into a quoted and escaped JavaScript string. When no row matches,
        // the optional call does nothing, and the check for the tab below is what fails.
        run("[...document.querySelectorAll('button.task-row')].find((b) => b.textContent.includes(" +
            json(title).dump() + "))?.click();");
        expect_page("!!document.querySelector('#tab-review')");
        click("#tab-review");
        expect_page("document.querySelector('#tab-review').getAttribute('aria-selected') === 'true'");
    }

    // The panel shows revisions by their first eight characters, so expected texts are cut the
    // same way. A shorter string comes back whole.
    static std::string short_of(const std::string& revision) { return revision.substr(0, 8); }

    // The paths below point into repositories this object made. Members are destroyed in reverse
    // order, so being declared first keeps it alive longer than they are.
    GitFixture git_;
    std::filesystem::path api_;
    std::filesystem::path web_;
    Published api1_;
    Published web1_;
    Published api2_;
    Published api3_;
};

// These three are JavaScript expressions, not selectors. Scripts are built by adding to them, and
// the element is looked up anew on each run, so a redrawn panel does not leave a stale reference
// behind.
const std::string kPanel = "document.querySelector('#panel-review')";
const std::string kGroup = "document.querySelector('#panel-review [role=group][aria-label=\"Selected checkpoint\"]')";
const std::string kHistory = "document.querySelector('#panel-review select[aria-label=\"Checkpoint history\"]')";

// One long path in which each step needs the one before: the api head is opened, its history
// grows, a newer head replaces it as the selection, and that last selection is what must survive
// going offline.
TEST_F(InterfaceReviewPanel, CheckpointsHistoryANewerHeadOfflineAndTheInspector) {
    ASSERT_TRUE(journey->connect_as());
    expect_page("document.querySelectorAll('button.task-row').length === 2");
    open_task("Ship the parser");

    // The heads of both repositories; a member who is neither owner nor assignee has no sharing button.
    expect_page("[...document.querySelectorAll('#panel-review .checkpoint-head')].length === 2");
    // The labels are sorted, so the order of the two heads on the page is not part of the check.
    // The api entry must carry the head of kApi2; kApi1 has been followed by it and is no head any
    // more.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review .checkpoint-head')].map((b) => b.getAttribute('aria-label')).sort()"),
              json::array({"Open api checkpoint " + short_of(api2_.head()), "Open web checkpoint " + short_of(web1_.head())}));
    EXPECT_EQ(page("!!" + kPanel + ".querySelector('section[aria-labelledby=repository-checkpoints-heading] h3')"), true);
    // Absence proves something only once the panel has drawn its content, which the check for two
    // heads above makes sure of. The pattern covers both wordings of the sharing button.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review button')].some((b) => "
                   "/Set up code review|Code sharing settings/.test(b.textContent))"), false);

    // Opening the api head: the immutable checkpoint loads, then its base and head show.
    run("window.__seenLoading = false;"
        "new MutationObserver(() => { if (document.querySelector('#panel-review').textContent.includes("
        "'Loading immutable checkpoint…')) window.__seenLoading = true; })"
        ".observe(document.querySelector('#panel-review'), { childList: true, subtree: true, characterData: true });");
    run("[...document.querySelectorAll('#panel-review .checkpoint-head')].find((b) => b.getAttribute('aria-label')"
        ".startsWith('Open api'))?.click();");
    // Expects the shortened base and head joined by an arrow. Finding this text means the loading
    // step is over.
    expect_page(kGroup + "?.textContent.includes(" + json(short_of(api2_.checkpoint["base_revision"]) + " → " + short_of(api2_.head())).dump() + ")");
    // The loading text may come and go between two looks at the page, so a check for it could miss
    // it. The observer was attached before the click and left this flag behind.
    EXPECT_EQ(page("window.__seenLoading"), true);
    // The plain word holds as long as the selection is the newest checkpoint of its repository. It
    // is compared again further down, after a newer one has arrived.
    EXPECT_EQ(page(kGroup + ".querySelector('.section-eyebrow').textContent"), "Checkpoint");

    // The history lists this repository's checkpoints of the first page; an older page adds one.
    EXPECT_EQ(page("[..." + kHistory + ".options].map((o) => o.value)"), json::array({kApi2}));
    // The publisher appears as the first eight characters of the account id, here "Account
    // 7b2e4c1d".
    EXPECT_EQ(page(kHistory + ".options[0].textContent.endsWith('Account " + kOther.substr(0, 8) + "')"), true);
    // With two checkpoints a page, the first page held sequences 3 and 2, that is kApi2 and kWeb1.
    // Only kApi1 is left for the older page.
    run("[...document.querySelectorAll('#panel-review button')].find((b) => b.textContent === 'Load older checkpoints')?.click();");
    // Joining the option values checks count and order together: the newest comes first and the
    // older page is added after it.
    expect_page("[..." + kHistory + ".options].map((o) => o.value).join() === " + json(kApi2 + "," + kApi1).dump());

    // The other member's comment on the open file shows in the inspector.
    expect_page("document.querySelector('aside[aria-label=\"Review feedback\"] h2')?.textContent === 'Code feedback'");
    // The text comes from the seeded feedback, whose anchor is on the file now open.
    EXPECT_EQ(page("document.querySelector('aside[aria-label=\"Review feedback\"] .card-body')?.textContent"), "Why two lines here?");
    journey->expect_controls_named();

    // A newer head is published and the review event arrives.
    journey->workspace().seed_reviews(reviews(true));
    // The new review data is in place before the event goes out, so a window that reads again on
    // hearing it finds kApi3 there.
    journey->workspace().emit("review.changed", {{"task_id", kTask}, {"checkpoint_id", kApi3}});
    expect_page(kPanel + ".textContent.includes('Newer checkpoint available. Your selection and comments stay on this original revision.')");
    // The selection has not moved. Only its label changes, because it is no longer the newest.
    EXPECT_EQ(page(kGroup + ".querySelector('.section-eyebrow').textContent"), "Original checkpoint");
    click("#panel-review .newer-checkpoint button");
    // Content and keyboard focus are tested in one expression, so both must hold at the same
    // moment: the group shows the new head and has the focus.
    expect_page(kGroup + "?.textContent.includes(" + json(short_of(api3_.head())).dump() + ") && document.activeElement === " + kGroup);
    EXPECT_EQ(page(kPanel + ".textContent.includes('Newer checkpoint available')"), false);

    // The service goes away: the cached checkpoint stays, with the offline notice.
    journey->workspace().refuse_stream(503);
    // The refusal was set first, so a window that tries to reconnect as soon as the stream closes
    // is already turned away.
    journey->workspace().stream_close();
    expect_page(kPanel + ".textContent.includes('Cached code review. This device is offline; comments and code publication wait for a connection.')");
    // kApi3 was opened while the service still answered, so its content is at hand. The notice
    // must stand beside the checkpoint, not replace it.
    EXPECT_EQ(page(kGroup + "?.textContent.includes(" + json(short_of(api3_.head())).dump() + ")"), true);
    journey->workspace().refuse_stream(0);
}

// Follows a comment from the code inspector to its card in the discussion, then goes back to the
// list and opens the task without checkpoints, all in one connected window.
TEST_F(InterfaceReviewPanel, TheInspectorOpensTheDiscussionAndANonSharerSeesNothingShared) {
    ASSERT_TRUE(journey->connect_as());
    expect_page("document.querySelectorAll('button.task-row').length === 2");
    open_task("Ship the parser");
    expect_page("[...document.querySelectorAll('#panel-review .checkpoint-head')].length === 2");
    run("[...document.querySelectorAll('#panel-review .checkpoint-head')].find((b) => b.getAttribute('aria-label')"
        ".startsWith('Open api'))?.click();");
    expect_page("document.querySelector('aside[aria-label=\"Review feedback\"] h2')?.textContent === 'Code feedback'");
    run("[...document.querySelectorAll('aside[aria-label=\"Review feedback\"] button')].find((b) => "
        "b.textContent.trim() === 'Open task discussion')?.click();");
    // The jump must do two things at once: select the Discussion tab and put the focus on the very
    // card that carries this comment's id, not merely somewhere in the panel.
    expect_page("document.querySelector('#tab-discussion').getAttribute('aria-selected') === 'true' && "
                "document.activeElement === document.querySelector('#panel-discussion [data-feedback-id=\"" + kComment + "\"]')");

    run("document.querySelector('.back-link')?.click();");
    expect_page("document.querySelectorAll('button.task-row').length === 2");
    // Every published checkpoint belongs to the other task, so this panel has nothing to list.
    open_task("Write the notes");
    expect_page(kPanel + ".textContent.includes('No code has been shared for this task. The task owner or assignee must "
                "share committed changes before code review can begin.')");
    EXPECT_EQ(page(kPanel + ".querySelector('.review-empty h3')?.textContent"), "No code shared yet");
    // A member who is neither owner nor assignee gets no sharing button in the empty state either;
    // the panel only explains who has to share.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review button')].some((b) => "
                   "/Set up code review|Code sharing settings/.test(b.textContent))"), false);
    journey->expect_controls_named();
}

}  // namespace
}  // namespace interface_review_panel_test
