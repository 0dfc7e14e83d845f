// The diff of a published checkpoint in the real window against the fake workspace: a
// checkpoint captured from a temporary repository with an added, a deleted, a renamed and a
// modified file; selecting lines by pointer and keyboard, posting code comments, a comment whose
// reply is lost and its retry, a task edited elsewhere, a posted comment's anchor in the
// discussion, and the original code of a comment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/json/record.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/webdriver.h"
#include "torvi_repositories/checkpoints/capture.h"
#include "torvi_repositories/identity.h"

namespace interface_diff_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::FakeWorkspace;
using torvi::testing::GitFixture;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

const std::string kTask = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807";
const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000001";
const std::string kOtherDevice = "7b2e4c1d-0000-4000-8000-000000000002";
const std::string kApi = "a0000000-0000-4000-8000-000000000001";
const std::string kCheckpoint = "c0000000-0000-4000-8000-000000000001";
const std::string kComment = "f0000000-0000-4000-8000-000000000001";
const std::string kKey = "github.com/acme/api";

std::string numbered(int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += "line " + std::to_string(n) + "\n";
    return text;
}

class InterfaceDiff : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        const std::filesystem::path api = git_.repository("api");
        git_.write(api, "src/lines.txt", numbered(1, 30));
        git_.write(api, "old.txt", "going away\n");
        git_.write(api, "notes.txt", "kept notes\nacross a rename\n");
        git_.commit_all(api, "base");
        const auto base = capture(api, "HEAD");
        ASSERT_TRUE(base);
        const std::string base_revision = (*base)["task"]["head_revision"];

        // Line 12 becomes five new lines (new 12–16) and line 28 one (new 32): two hunks, with
        // a gap on both sides between them.
        git_.write(api, "src/lines.txt",
                   numbered(1, 11) + "new a\nnew b\nnew c\nnew d\nnew e\n" + numbered(13, 27) +
                       "changed 28\n" + numbered(29, 30));
        git_.write(api, "added.txt", "fresh\n");
        git_.git(api, "rm -q old.txt");
        git_.git(api, "mv notes.txt renamed.txt");
        git_.commit_all(api, "change");
        const auto captured = capture(api, base_revision);
        ASSERT_TRUE(captured);
        snapshot_ = *captured;
        const json& files = snapshot_["task"]["files"];
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i]["new_path"] == "src/lines.txt") lines_index_ = static_cast<int>(i);
        ASSERT_GE(lines_index_, 0);

        InterfaceJourneyOptions options;
        options.workspace = seed(1);
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    std::optional<json> capture(const std::filesystem::path& repository, const std::string& base) {
        const std::string path = repository.string();
        auto captured = torvi_repositories::checkpoints::capture(
            path, torvi_repositories::identity(torvi_repositories::worktree_kind_word, path), base,
            std::nullopt);
        if (!captured) {
            ADD_FAILURE() << captured.error().message();
            return std::nullopt;
        }
        return torvi::json::to_value(*captured);
    }

    json summary() const {
        int additions = 0;
        int deletions = 0;
        for (const json& changed : snapshot_["task"]["files"])
            for (const json& hunk : changed["hunks"])
                for (const json& line : hunk["lines"]) {
                    additions += line["kind"] == "addition";
                    deletions += line["kind"] == "deletion";
                }
        return {{"id", kCheckpoint},
                {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
                {"task_id", kTask},
                {"repository_id", kApi},
                {"repository_key", kKey},
                {"repository_name", "api"},
                {"base_revision", snapshot_["task"]["base_revision"]},
                {"head_revision", snapshot_["task"]["head_revision"]},
                {"previous_id", nullptr},
                {"content_hash", std::string(64, '0')},
                {"created_sequence", 1},
                {"created_at", "2026-01-05T10:01:00Z"},
                {"publisher_user_id", kOther},
                {"publisher_device_id", kOtherDevice},
                {"file_count", snapshot_["task"]["files"].size()},
                {"additions", additions},
                {"deletions", deletions}};
    }

    json reviews(int task_version) const {
        const std::string ws(FakeWorkspace::kWorkspaceId);
        return {{"repositories", {{{"id", kApi}, {"workspace_id", ws}, {"key", kKey}, {"name", "api"}}}},
                {"checkpoints", {{{"checkpoint", summary()}, {"snapshot", snapshot_}}}},
                {"tasks", {{{"id", kTask}, {"workspace_id", ws}, {"version", task_version},
                            {"title", "Ship the parser"}, {"assignee_user_id", kOther},
                            {"repository_keys", {kKey}}}}}};
    }

    json seed(int task_version) const {
        const std::string ws(FakeWorkspace::kWorkspaceId);
        const json& compared = snapshot_["task"];
        const json& file = compared["files"][lines_index_];
        // Another member's comment on new lines 13–14 of the modified file.
        const json anchor = {{"kind", "code"}, {"task_id", kTask}, {"task_version", 1},
                             {"checkpoint_id", kCheckpoint}, {"repository_id", kApi},
                             {"comparison", "task"}, {"base_revision", compared["base_revision"]},
                             {"head_revision", compared["head_revision"]}, {"file_index", lines_index_},
                             {"old_path", file["old_path"]}, {"new_path", file["new_path"]},
                             {"side", "new"}, {"line_start", 13}, {"line_end", 14}};
        return {{"workspace", {{"workspace_name", "Review team"}, {"role", "member"}, {"cursor", 10},
                               {"review_decision_version", 1}}},
                {"tasks", {{{"id", kTask}, {"workspace_id", ws}, {"version", task_version},
                            {"title", "Ship the parser"}, {"status", "in_progress"},
                            {"assignee_user_id", kOther}, {"repository_keys", {kKey}}}}},
                {"feedback", {{{"id", kComment}, {"workspace_id", ws}, {"task_id", kTask}, {"version", 1},
                               {"body", "Why five lines here?"}, {"author_user_id", kOther},
                               {"created_at", "2026-01-05T11:00:00Z"}, {"created_sequence", 1},
                               {"anchor", anchor}, {"review_status", "open"}}}},
                {"reviews", reviews(task_version)}};
    }

    static std::string line(const std::string& name) {
        return "[...document.querySelectorAll('#panel-review button.line-number')].find((b) => "
               "b.getAttribute('aria-label') === " + json(name).dump() + ")";
    }

    // A line-number button, scrolled inside the diff so the pointer can reach it.
    torvi::testing::WebElement line_element(const std::string& name) {
        journey->bring_into_reach(line(name));
        auto found = journey->named("#panel-review button.line-number", name);
        EXPECT_TRUE(found) << name;
        return found ? *found : torvi::testing::WebElement{};
    }

    void click_line(const std::string& name, bool shift = false) {
        const auto element = line_element(name);
        if (!shift) {
            ASSERT_TRUE(journey->driver().click(element)) << name;
            return;
        }
        keys_to_page(Actions().key_down(keys::shift).pointer_move(0, 0, element).pointer_down().pointer_up()
                         .key_up(keys::shift));
    }

    void click_named(const std::string& name) {
        InterfaceFixture::click_named("#panel-review button", name);
    }

    void open_diff() {
        ASSERT_TRUE(journey->connect_as());
        expect_page("document.querySelectorAll('button.task-row').length === 1");
        run("document.querySelector('button.task-row')?.click();");
        expect_page("!!document.querySelector('#tab-review')");
        auto tab = journey->driver().find_element("#tab-review");
        ASSERT_TRUE(tab);
        ASSERT_TRUE(journey->driver().click(*tab));
        expect_page("!!document.querySelector('#panel-review .checkpoint-head')");
        run("document.querySelector('#panel-review .checkpoint-head').click();");
        expect_page("!!document.querySelector('#panel-review ul[aria-label=\"Changed files\"]')");
        run("[...document.querySelectorAll('#panel-review .diff-file')].find((b) => "
            "b.textContent.includes('src/lines.txt'))?.click();");
        expect_page("!!" + line("New line 12"));
    }

    std::vector<json> comments_sent() {
        std::vector<json> sent;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/reviews/commands")) {
                json body = json::parse(request.body, nullptr, false);
                if (!body.is_object() || body.value("kind", "") != "comment") continue;
                body["idempotency_key"] = request.header("Idempotency-Key").value_or("");
                sent.push_back(std::move(body));
            }
        return sent;
    }

    // The draft shows as submitted before its request reaches the service, so a
    // journey waits for the service to have the comments it is about to read.
    std::vector<json> comments_sent(std::size_t at_least) {
        auto sent = comments_sent();
        for (int look = 0; look < 300 && sent.size() < at_least; ++look) {
            std::this_thread::sleep_for(100ms);
            sent = comments_sent();
        }
        return sent;
    }

    std::string head_short() const { return snapshot_["task"]["head_revision"].get<std::string>().substr(0, 8); }

    GitFixture git_;
    json snapshot_;
    int lines_index_ = -1;
};

const std::string kComposer = "document.querySelector('#panel-review .code-composer')";
const std::string kArea = "document.querySelector('#panel-review textarea[placeholder=\"What needs attention in this range?\"]')";
const std::string kLive = "document.querySelector('#panel-review .diff-region [aria-live=polite]')";

TEST_F(InterfaceDiff, SelectingLinesAndPostingCodeComments) {
    open_diff();
    // The file's heading and the other files' states.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review .diff-file')].map((b) => b.textContent.trim()).sort()"),
              json::array({"added.txt added", "old.txt deleted", "renamed.txt renamed", "src/lines.txt modified"}));
    EXPECT_EQ(page("document.querySelectorAll('#panel-review .hunk-header').length"), 2);
    EXPECT_EQ(page(kLive + ".textContent"), "No code range selected.");

    // A click opens the composer on one line; Shift+ArrowDown extends it three times.
    click_line("New line 12");
    expect_page(kComposer + "?.textContent.includes('New lines 12 · " + head_short() + "')");
    run("(" + line("New line 12") + ").focus();");
    for (int i = 0; i < 3; ++i) keys_to_page(Actions().press(keys::arrow_down, {keys::shift}));
    expect_page(kComposer + ".textContent.includes('New lines 12–15 · " + head_short() + "')");
    expect_page(kLive + ".textContent === 'Selected new-side lines 12 to 15.'");
    EXPECT_EQ(page("document.activeElement === " + line("New line 15")), true);
    // The nearest line with an old number is the context line after the additions.
    keys_to_page(Actions().press(keys::arrow_left));
    expect_page("document.activeElement === " + line("Old line 13"));

    // Shift-clicking across the gap between the hunks refuses and keeps the range.
    click_line("New line 30", true);
    expect_page("document.querySelector('#panel-review [role=alert]')?.textContent === "
                "'Choose up to 200 contiguous published lines on the same side.'");
    EXPECT_EQ(page(kLive + ".textContent"), "Selected new-side lines 12 to 15.");

    // Ctrl+Enter posts the range; the draft empties and the text area has focus again.
    auto area = journey->driver().find_element("#panel-review .code-composer textarea");
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().click(*area));
    ASSERT_TRUE(journey->driver().send_keys(*area, "Split this block"));
    // The byte count follows the text a frame after the key that changed it.
    expect_page(kComposer + ".textContent.includes('Team feedback · 16 / 4096 bytes')");
    journey->at_window_sizes([&](const std::string& size) {
        run(kArea + ".scrollIntoView({ block: 'center' });");
        journey->screenshot("line-comment-composer-" + size);
    });
    keys_to_page(Actions().press(keys::enter, {keys::control}));
    expect_page(kArea + "?.value === '' && document.activeElement === " + kArea);
    auto sent = comments_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["side"], "new");
    EXPECT_EQ(sent[0]["line_start"], 12);
    EXPECT_EQ(sent[0]["line_end"], 15);
    EXPECT_EQ(sent[0]["task_version"], 1);
    EXPECT_EQ(sent[0]["body"], "Split this block");
    EXPECT_EQ(sent[0]["checkpoint_id"], kCheckpoint);
    EXPECT_EQ(sent[0]["file_index"], lines_index_);
    const std::string first_key = sent[0]["idempotency_key"];
    EXPECT_EQ(first_key.size(), 36u);
    EXPECT_EQ(journey->workspace().effects(first_key), 1u);

    // The next comment applies but its reply is lost: the draft stays submitted.
    journey->workspace().fault_after("POST", "reviews/commands",
                                     [](torvi::testing::Reply) {
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    ASSERT_TRUE(journey->driver().send_keys(*area, "Name it better"));
    keys_to_page(Actions().press(keys::enter, {keys::control}));
    expect_page("document.querySelector('#panel-review').textContent.includes("
                "'This comment has a saved submission. Reconcile or retry its original operation before editing.')");
    expect_page("[...document.querySelectorAll('#panel-review button')].some((b) => b.textContent === 'Reconcile saved submissions')");
    EXPECT_EQ(page(kArea + ".disabled"), true);
    sent = comments_sent(2);
    ASSERT_EQ(sent.size(), 2u);
    const std::string second_key = sent[1]["idempotency_key"];
    EXPECT_NE(second_key, first_key);
    // The service records a request before it applies it.
    for (int look = 0; look < 100 && journey->workspace().effects(second_key) == 0; ++look)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journey->workspace().effects(second_key), 1u);

    // Its retry from the saved operations confirms it under the same id, applied once.
    expect_page("!!document.querySelector('#panel-review section[aria-label=\"Saved review operations\"] button')");
    run("[...document.querySelectorAll('#panel-review section[aria-label=\"Saved review operations\"] button')]"
        ".find((b) => b.textContent === 'Retry saved operation')?.click();");
    expect_page(kArea + "?.value === '' && !" + kArea + ".disabled");
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review button')].some((b) => b.textContent === 'Reconcile saved submissions')"), false);
    EXPECT_EQ(journey->workspace().effects(second_key), 1u);
    for (const json& body : comments_sent())
        EXPECT_TRUE(body["idempotency_key"] == first_key || body["idempotency_key"] == second_key);

    // Another device edits the task: posting waits for the current task version.
    journey->workspace().seed_reviews(reviews(2));
    journey->workspace().update_task(kTask, {{"version", 2}, {"title", "Ship the parser today"}});
    expect_page("document.querySelector('#panel-review').textContent.includes("
                "'Task context changed. The exact code range is retained.')");
    ASSERT_TRUE(journey->driver().send_keys(*area, "After the edit"));
    expect_page("[...document.querySelectorAll('#panel-review button')].find((b) => b.textContent === 'Post code comment')?.disabled === true");
    click_named("Use current task version");
    expect_page("[...document.querySelectorAll('#panel-review button')].find((b) => b.textContent === 'Post code comment')?.disabled === false");
    click_named("Post code comment");
    expect_page(kArea + "?.value === ''");
    sent = comments_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["task_version"], 2);
    EXPECT_EQ(sent.back()["body"], "After the edit");
    journey->expect_controls_named();
}

// A line chosen while the diff ends at the bottom of the pane opens its composer out of sight
// below: the composer is brought into view, text area and Post button whole, with the chosen line
// still in sight and focused. At both sizes, the pane placed each time so the composer is out of
// view when the line is clicked.
TEST_F(InterfaceDiff, TheComposerOfAChosenLineIsBroughtIntoView) {
    open_diff();
    // The scrolling pane around the diff, and whether an element is wholly inside what it shows
    // and is what a hit test at its middle finds.
    const std::string pane = "(() => { for (let e = document.querySelector('#panel-review .diff-region').parentElement;"
                             " e; e = e.parentElement) { const o = getComputedStyle(e).overflowY;"
                             " if ((o === 'auto' || o === 'scroll') && e.scrollHeight > e.clientHeight) return e; } return null; })()";
    const auto in_sight = [&](const std::string& element) {
        return "(() => { const e = " + element + "; const p = " + pane + "; if (!e || !p) return 'missing';"
               " const b = e.getBoundingClientRect(); const v = p.getBoundingClientRect();"
               " if (b.top < v.top - 0.5 || b.bottom > v.bottom + 0.5) return `${b.top}..${b.bottom} outside ${v.top}..${v.bottom}`;"
               " const hit = document.elementFromPoint(b.left + Math.min(b.width / 2, 20), b.top + b.height / 2);"
               " return e.contains(hit) ? '' : 'covered'; })()";
    };
    const std::string post = "[...document.querySelectorAll('#panel-review .code-composer button')]"
                             ".find((b) => b.textContent === 'Post code comment')";
    journey->at_window_sizes([&](const std::string& size) {
        // The diff scrolled to its end, its last lines just above the pane's end, the composer
        // below it.
        run("(() => { const p = " + pane + "; const r = document.querySelector('#panel-review .diff-region');"
            " r.scrollTop = r.scrollHeight; const l = " + line("New line 32") + ";"
            " p.scrollTop += l.getBoundingClientRect().bottom - (p.getBoundingClientRect().bottom - 40); })();");
        EXPECT_EQ(page(in_sight(line("New line 32"))), "");
        const std::string composer_before = page("!" + kComposer + " ? 'none' : " + in_sight(kComposer)).dump();
        EXPECT_NE(composer_before, "\"\"") << "the composer was in view before the click";
        auto element = journey->named("#panel-review button.line-number", "New line 32");
        ASSERT_TRUE(element) << element.error();
        ASSERT_TRUE(journey->driver().click(*element));
        expect_page(kComposer + "?.textContent.includes('New lines 32 · " + head_short() + "')");
        expect_page(in_sight(kComposer + ".querySelector('textarea')") + " === ''");
        EXPECT_EQ(page(in_sight(post)), "");
        EXPECT_EQ(page(in_sight(line("New line 32"))), "");
        EXPECT_EQ(page("document.activeElement === " + line("New line 32")), true);
        EXPECT_EQ(journey->frame_scroll_faults(), "");
        journey->screenshot("line-composer-in-view-" + size);
    });
}

TEST_F(InterfaceDiff, APostedCodeCommentNamesItsFileLinesAndRevision) {
    open_diff();
    click_line("New line 12");
    click_line("New line 13", true);
    expect_page(kComposer + "?.textContent.includes('New lines 12–13 · " + head_short() + "')");
    auto area = journey->driver().find_element("#panel-review .code-composer textarea");
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().click(*area));
    ASSERT_TRUE(journey->driver().send_keys(*area, "Two lines are enough"));
    keys_to_page(Actions().press(keys::enter, {keys::control}));
    expect_page(kArea + "?.value === ''");

    // In the discussion its anchor reads as one line of the parts it has, path first.
    run("document.querySelector('#tab-discussion').click();");
    const std::string anchor =
        "[...document.querySelectorAll('#panel-discussion article')].find((card) => "
        "card.textContent.includes('Two lines are enough'))?.querySelector('.code-anchor')";
    expect_page("!!" + anchor);
    EXPECT_EQ(page(anchor + ".textContent"),
              "src/lines.txt · new lines 12–13 · All task changes · " + head_short() + " · Open original code");
    run(anchor + ".click();");
    expect_page("document.querySelector('#tab-review').getAttribute('aria-selected') === 'true' && "
                "document.activeElement === " + line("New line 12"));
}

TEST_F(InterfaceDiff, TheOriginalCodeOfACommentAndOneTabStop) {
    open_diff();
    // Tab from the file list lands on exactly one line button.
    run("[...document.querySelectorAll('#panel-review .diff-file')].find((b) => "
        "b.textContent.includes('src/lines.txt'))?.focus();");
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review button.line-number')].filter((b) => b.tabIndex === 0).length"), 1);
    const auto labels = journey->tab_sequence(1);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0], "Old line 9");
    EXPECT_EQ(page("document.activeElement?.classList.contains('line-number')"), true);
    journey->expect_controls_named();
    // The keyboard help shows above the lines while one has keyboard focus, and goes with it.
    // The engine shows keyboard focus only while the window is active, which another window on
    // the display may keep it from being: the help follows what the engine shows.
    const std::string help = "getComputedStyle(document.querySelector('#panel-review .diff-help')).position";
    const std::string follows = "(" + help + " === 'sticky') === document.activeElement.matches(':focus-visible')";
    expect_page(follows);
    keys_to_page(Actions().press(keys::arrow_down));
    expect_page("document.activeElement === " + line("Old line 10") + " && " + follows);
    journey->at_window_sizes([&](const std::string& size) {
        expect_page(follows);
        journey->screenshot("diff-keyboard-" + size);
        // The feedback beside the lines fits its column: its anchor line wraps there.
        EXPECT_EQ(page("(() => { const a = document.querySelector('.review-inspector');"
                       " return !!a && a.scrollWidth <= a.clientWidth; })()"), true);
    });
    run("document.activeElement.blur();");
    expect_page(help + " === 'absolute'");

    // From the discussion, the comment's original code opens with focus on its first line.
    run("document.querySelector('#tab-discussion').click();");
    expect_page("[...document.querySelectorAll('#panel-discussion button')].some((b) => "
                "b.textContent.includes('Open original code'))");
    run("[...document.querySelectorAll('#panel-discussion button')].find((b) => "
        "b.textContent.includes('Open original code')).click();");
    expect_page("document.querySelector('#tab-review').getAttribute('aria-selected') === 'true' && "
                "document.activeElement === " + line("New line 13"));
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review .diff-line.original-range')].length"), 2);
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review button.line-number')].filter((b) => b.tabIndex === 0)"
                   ".map((b) => b.getAttribute('aria-label'))"),
              json::array({"New line 13"}));
}

}  // namespace
}  // namespace interface_diff_test
